/*
 * Checks macName through a table of machine-info texts, each with a host name and the expected
 * result, and then once on the real machine. A row's text goes into a temporary file whose path is
 * passed in, so the system's own settings play no part in the table. The rows cover quotes,
 * escapes, comments, repeated keys, and the fallbacks to the host name and then to "Mac".
 */
#include "Tovrand/App/Linux/MacName.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ombrel {
namespace {

TEST(MacName, ThePrettyHostNameElseTheHostNameElseMac) {
  struct Case {
    std::optional<std::string> machineInfo;  // none: no file
    std::string hostName;
    std::string expected;
  };
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Studio\n", "studio-7", "Studio"},
      {"PRETTY_HOSTNAME=\"Anna's Laptop\"\n", "h", "Anna's Laptop"},
      {"PRETTY_HOSTNAME='Büro \"Nord\"'\n", "h", "Büro \"Nord\""},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\$5 \\\\ \\`x\\`\"\n", "h", "Say \"hi\" $5 \\ `x`"},
      {"PRETTY_HOSTNAME=\"keep \\n as is\"\n", "h", "keep \\n as is"},
      {"PRETTY_HOSTNAME=Anna\\'s\\ Mac\n", "h", "Anna's Mac"},
      {"PRETTY_HOSTNAME=  spaced out  \n", "h", "spaced out"},
      {"PRETTY_HOSTNAME=\"one \\\ntwo\"\n", "h", "one two"},
      {"ICON_NAME=computer-laptop\nCHASSIS=laptop\nPRETTY_HOSTNAME=Second\n", "h", "Second"},
      {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Last\n", "h", "Last"},
      {"# PRETTY_HOSTNAME=Comment\nDEPLOYMENT=dev\n", "studio-7", "studio-7"},
      {"; PRETTY_HOSTNAME=Comment\n", "studio-7", "studio-7"},
      {"PRETTY_HOSTNAME=\n", "studio-7", "studio-7"},
      {"PRETTY_HOSTNAME=\"\"\n", "studio-7", "studio-7"},
      {"MY_PRETTY_HOSTNAME=Other\n", "studio-7", "studio-7"},
      {"PRETTY_HOSTNAME=No newline", "h", "No newline"},
      {"PRETTY_HOSTNAME=\"Unterminated", "h", "Unterminated"},
      {"garbage\x01\xff\nPRETTY_HOSTNAME=After", "h", "After"},
      {std::nullopt, "studio-7", "studio-7"},
      {std::nullopt, "", "Mac"},
      {"PRETTY_HOSTNAME=\n", "", "Mac"},
  };
  // The process id in the name keeps two test runs at the same time from sharing the file.
  const auto path =
      std::filesystem::temp_directory_path() / ("machine-info-test-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    // Removing the file first makes a row without text meet a missing path, not the text of the
    // row before.
    std::filesystem::remove(path);
    // The stream is a temporary, closed at the end of the statement, so the text is on file before
    // macName reads it.
    if (c.machineInfo) std::ofstream(path, std::ios::binary) << *c.machineInfo;
    EXPECT_EQ(macName(path, c.hostName), c.expected) << c.machineInfo.value_or("(no file)");
  }
  std::filesystem::remove(path);
}

TEST(MacName, ThisComputerHasAName) {
  // The result depends on the machine, so only its not being empty can be checked.
  EXPECT_FALSE(macName().empty());
}

}  // namespace
}  // namespace ombrel
