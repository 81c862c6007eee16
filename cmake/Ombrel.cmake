# Shared helpers for the project's targets.

function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # gcc, which builds the normal tree, has no warning for an unused private field: clang's would
    # break the sanitizer tree alone over code that the normal build accepts.
    target_compile_options(${target} PRIVATE -Wno-unused-private-field)
  endif()
endfunction()

# What most of our sources include, parsed once per target instead of once per source: the
# standard headers, nlohmann/json (through Runtime/Json.h) and, for test programs, GoogleTest.
# Only headers from outside the project, so that editing ours never rebuilds a header. Only with
# clang (the sanitizer tree): gcc 12 loses the system-header mark of what comes from a
# precompiled header and then reports its own false -Warray-bounds inside libstdc++'s strings.
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without (to catch an include that only the
# precompiled header supplied).
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OMBREL_USE_PCH ON)
endif()
set(OMBREL_PCH <algorithm> <chrono> <cstdint> <expected> <functional> <memory> <optional> <string>
    <string_view> <utility> <vector> <nlohmann/json.hpp>)
set(OMBREL_TEST_PCH ${OMBREL_PCH} <gtest/gtest.h> <gmock/gmock.h>)

# ombrel_module(NAME <target> [DEPS ...] [TEST_DEPS ...] [TEST_LABEL unit|integration]
#               [TEST_PROPERTIES ...] [TEST_MAIN target] [EXCLUDE regex...])
# A static library made of every .cpp below the calling folder except tests, and one unit-test
# executable made of every *.test.cpp beside the code, with GoogleTest's main unless TEST_MAIN
# names a library that brings its own. Sub-folders need no CMake of their own.
function(ombrel_module)
  cmake_parse_arguments(M "" "NAME;TEST_LABEL;TEST_MAIN" "DEPS;TEST_DEPS;TEST_PROPERTIES;EXCLUDE"
                        ${ARGN})
  if(NOT M_TEST_LABEL)
    # "unit" tests also run under the sanitizers.
    set(M_TEST_LABEL unit)
  endif()
  if(NOT M_TEST_MAIN)
    set(M_TEST_MAIN GTest::gtest_main)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "\\.test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "\\.test\\.cpp$")
  # An excluded folder (one with a build of its own) takes its tests with it.
  foreach(pattern IN LISTS M_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
    list(FILTER tests EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(${M_NAME} STATIC ${sources})
  target_include_directories(${M_NAME} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
  ombrel_warnings(${M_NAME})
  if(OMBREL_USE_PCH)
    target_precompile_headers(${M_NAME} PRIVATE ${OMBREL_PCH})
  endif()
  if(OMBREL_FUZZ)
    # Coverage for the fuzz targets that link this library; the unit tests, linked without
    # libFuzzer, get the sanitizer runtime's empty callbacks.
    target_compile_options(${M_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(tests)
    add_executable(${M_NAME}Tests ${tests})
    target_link_libraries(${M_NAME}Tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock
                                                   ${M_TEST_MAIN})
    target_compile_definitions(${M_NAME}Tests PRIVATE
      OMBREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OMBREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
    ombrel_warnings(${M_NAME}Tests)
    if(OMBREL_USE_PCH)
      target_precompile_headers(${M_NAME}Tests PRIVATE ${OMBREL_TEST_PCH})
    endif()
    gtest_discover_tests(${M_NAME}Tests
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${M_TEST_LABEL} ${M_TEST_PROPERTIES})
  endif()
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(ombrel_add_subfolders)
  file(GLOB children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(child IN LISTS children)
    get_filename_component(folder "${child}" DIRECTORY)
    add_subdirectory("${folder}")
  endforeach()
endfunction()
