/*
 * Switches launch at login by writing or deleting one desktop entry, and reads that file back to
 * tell the state. The same path serves reading, writing and removing, and the text is built from
 * the stored command with one escaped Exec argument per item. No enabled flag is kept in memory,
 * so a change made by another program shows at the next isEnabled call.
 */
#include "Tovrand/App/Linux/XdgAutostartLoginItem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace ombrel {
namespace {

// One of these anywhere puts the whole argument in quotes; only four of them also need a backslash
// inside the quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// An Exec argument as the desktop entry format reads it: quoted when it holds a reserved
// character, '%' doubled (field codes), and then escaped once more as a string value.
std::string execArgument(std::string_view argument) {
  // Two passes, in this order: /x/$HOME first becomes "/x/\$HOME", and the second pass doubles the
  // backslash to give "/x/\\$HOME". An empty argument becomes a pair of quotes, so it still counts
  // as an argument.
  std::string quoted;
  const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string::npos;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  if (quote) quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    // A raw newline would end the Exec line in the middle of the argument, so it is written as a
    // backslash and an n.
    if (c == '\n') {
      value += "\\n";
      continue;
    }
    value += c;
  }
  return value;
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

LoginItemError failure(std::string_view what, const std::filesystem::path& path, int error) {
  return {std::string(what) + " " + path.native() + " (" + std::strerror(error) + ")"};
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path configHome,
                                             std::vector<std::string> command)
    : configHome_(std::move(configHome)), command_(std::move(command)) {}

std::filesystem::path XdgAutostartLoginItem::defaultConfigHome() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An empty value fails this test too, because its first character is the terminating zero.
  if (config != nullptr && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / ".config";
}

std::filesystem::path XdgAutostartLoginItem::entryPath() const {
  return configHome_ / "autostart" / "ombrel.desktop";
}

std::string XdgAutostartLoginItem::entryText() const {
  std::string exec;
  for (const auto& argument : command_) {
    if (!exec.empty()) exec += ' ';
    exec += execArgument(argument);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Ombrel\n"
         "Comment=Reach this computer from your phone\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool XdgAutostartLoginItem::isEnabled() const {
  std::ifstream file(entryPath());
  if (!file) return false;
  bool inEntry = false;
  std::string line;
  while (std::getline(file, line)) {
    std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    if (text.front() == '[') {
      // Any other group header turns this off again, so a Hidden key under [Desktop Action x] has
      // no effect.
      inEntry = text == "[Desktop Entry]";
      continue;
    }
    auto equals = text.find('=');
    if (!inEntry || equals == std::string::npos) continue;
    // The first Hidden=true in the group decides; a later Hidden=false does not undo it.
    if (trim(std::string_view(text).substr(0, equals)) == "Hidden" &&
        trim(std::string_view(text).substr(equals + 1)) == "true") {
      return false;
    }
  }
  return true;
}

std::expected<void, LoginItemError> XdgAutostartLoginItem::setEnabled(bool enabled) {
  const auto path = entryPath();
  if (!enabled) {
    // A file that is already gone counts as success, so disabling twice is no error.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(failure("Can’t remove", path, errno));
    }
    return {};
  }
  const auto folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    return std::unexpected(
        LoginItemError{"Can’t create " + folder.native() + " (" + error.message() + ")"});
  }
  // Written beside the entry and renamed over it, so the desktop never reads half a file.
  std::string temporary = (folder / ".ombrel.desktop.XXXXXX").native();
  // mkostemp replaces the X's in place, so from here on `temporary` holds the real name that
  // rename and unlink need.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure("Can’t write in", folder, errno));
  const std::string text = entryText();
  std::string_view rest = text;
  int writeError = 0;
  // write may take only part of the text, so the rest is offered again; an interrupted call is
  // simply repeated.
  while (!rest.empty() && writeError == 0) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) writeError = errno;
      continue;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // mkostemp creates the file readable by its owner only, hence the wider mode. The fsync comes
  // before the rename so that the final name is not given to data still waiting to be written.
  if (writeError == 0 && ::fchmod(fd, 0644) != 0) writeError = errno;
  if (writeError == 0 && ::fsync(fd) != 0) writeError = errno;
  // The descriptor is closed even after an error, and the first error is the one reported.
  if (::close(fd) != 0 && writeError == 0) writeError = errno;
  if (writeError == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) writeError = errno;
  if (writeError != 0) {
    ::unlink(temporary.c_str());
    // The rename is the last step, so after a failure an earlier entry still stands unchanged.
    return std::unexpected(failure("Can’t write", path, writeError));
  }
  return {};
}

}  // namespace ombrel
