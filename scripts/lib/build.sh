# Shared by scripts/run, scripts/test and scripts/fuzz: configure and build a tree.
# configure_tree DIR [cmake args...]   configure only
# build_tree DIR [cmake args...]       configure and build everything in it
# ccache keeps rebuilds of an unchanged tree (a second clone, a tree configured anew) cheap.
configure_tree() {
  local dir=$1
  shift
  local launcher=()
  if command -v ccache >/dev/null; then
    # Paths relative to the checkout's parent, so clones side by side share the cache.
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)} CCACHE_NOHASHDIR=1
    # Sources built with a precompiled header are cached only with this sloppiness: ccache cannot
    # see the macros or __TIME__ inside the header, and the header was made a moment ago.
    export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${OMBREL_BUILD_TYPE:-RelWithDebInfo}" \
    "${launcher[@]}" "$@" >/dev/null
}

build_tree() {
  configure_tree "$@"
  cmake --build "$1" --parallel "$(nproc)"
}

# The sanitizer tree, build-sanitize/: clang 16 with AddressSanitizer and
# UndefinedBehaviorSanitizer, the kit's libraries and their unit tests, and the fuzz targets
# linked against those same libraries (one build serves scripts/test and scripts/fuzz --seeds).
# configure_sanitizer_tree [DIR [cmake args...]]: the same configuration elsewhere (scripts/fuzz
# builds its optimised targets so); OMBREL_BUILD_TYPE as for configure_tree, Debug by default.
configure_sanitizer_tree() {
  local dir=${1:-build-sanitize}
  shift $(($# > 0 ? 1 : 0))
  # The compiler is fixed when a tree is first configured: one made with gcc starts afresh.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-16$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  OMBREL_BUILD_TYPE=${OMBREL_BUILD_TYPE:-Debug} configure_tree "$dir" -DCMAKE_C_COMPILER=clang-16 \
    -DCMAKE_CXX_COMPILER=clang++-16 -DOMBREL_SANITIZE=ON -DOMBREL_UNIT_ONLY=ON -DOMBREL_FUZZ=ON "$@"
}
