/*
 * Finds a display name by trying sources in order. The file's text is scanned in a single pass
 * that handles quoting, and an absent or empty result falls through to the host name and then to a
 * fixed word.
 */
#include "Tovrand/App/Linux/MacName.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <optional>

namespace ombrel {
namespace {

// The value of `wanted` in an environment-style file as hostnamectl writes it: shell quoting
// (single quotes, double quotes with \" \\ \` \$ escapes, backslash escapes outside quotes,
// backslash-newline continuation), comment lines, the last assignment winning.
std::optional<std::string> assignment(std::string_view text, std::string_view wanted) {
  std::optional<std::string> found;
  std::size_t i = 0;
  auto atEnd = [&] { return i >= text.size(); };
  while (!atEnd()) {
    while (!atEnd() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
    if (atEnd()) break;
    if (text[i] == '#' || text[i] == ';') {
      while (!atEnd() && text[i] != '\n') ++i;
      continue;
    }
    std::size_t keyStart = i;
    while (!atEnd() && text[i] != '=' && text[i] != '\n') ++i;
    // A line without an equals sign is skipped; the outer loop then steps over its newline.
    if (atEnd() || text[i] == '\n') continue;
    std::string_view key = text.substr(keyStart, i - keyStart);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    ++i;
    while (!atEnd() && (text[i] == ' ' || text[i] == '\t')) ++i;

    std::string value;
    // For Ana PC followed by two blanks, value grows to 8 characters but kept stays at 6, so the
    // final resize drops the blanks. Closing a quote moves kept to the full length, so blanks
    // inside quotes survive.
    std::size_t kept = 0;  // length without trailing unquoted blanks
    while (!atEnd() && text[i] != '\n') {
      char c = text[i++];
      if (c == '\'') {
        while (!atEnd() && text[i] != '\'') value += text[i++];
        if (!atEnd()) ++i;
        kept = value.size();
      } else if (c == '"') {
        while (!atEnd() && text[i] != '"') {
          char q = text[i++];
          if (q == '\\' && !atEnd()) {
            char next = text[i++];
            if (next == '\n') continue;
            // Inside double quotes, a backslash before any other character is kept, so \d stays as
            // two characters while \$ becomes a plain dollar sign.
            if (next != '"' && next != '\\' && next != '`' && next != '$') value += '\\';
            value += next;
          } else {
            value += q;
          }
        }
        if (!atEnd()) ++i;
        kept = value.size();
      } else if (c == '\\') {
        if (atEnd()) break;
        char next = text[i++];
        if (next == '\n') continue;
        value += next;
        kept = value.size();
      } else {
        value += c;
        if (c != ' ' && c != '\t' && c != '\r') kept = value.size();
      }
    }
    value.resize(kept);
    // Scanning continues after a match, so a later empty assignment replaces an earlier name.
    if (key == wanted) found = std::move(value);
  }
  return found;
}

}  // namespace

std::string macName(const std::filesystem::path& machineInfo, std::string_view hostName) {
  std::ifstream file(machineInfo, std::ios::binary);
  if (file) {
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (auto pretty = assignment(text, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) {
      return *pretty;
    }
  }
  if (!hostName.empty()) return std::string(hostName);
  return "Mac";
}

std::string macName() {
  std::array<char, 256> buffer{};
  std::string hostName;
  // The zero-filled buffer is passed one byte short, so the name ends in a null even if it is cut
  // off. On failure hostName stays empty.
  if (::gethostname(buffer.data(), buffer.size() - 1) == 0) hostName = buffer.data();
  return macName("/etc/machine-info", hostName);
}

}  // namespace ombrel
