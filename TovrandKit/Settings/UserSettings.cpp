/*
 * Holds the settings as one JSON object in memory, loaded by the constructor and written back
 * whole by each set or remove. The getters and the changes take the same mutex, and write relies
 * on its caller holding it. Getters answer from memory, so after a failed write they still give
 * the new value and only the returned bool tells.
 */
#include "TovrandKit/Settings/UserSettings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "TovrandKit/Runtime/Log.h"
#include "TovrandKit/Stores/Linux/Files.h"

namespace ombrel {
namespace {

constexpr std::size_t kMaxFileBytes = 1024 * 1024;

}  // namespace

std::filesystem::path UserSettings::defaultPath() {
  std::filesystem::path config;
  // Only an absolute XDG_CONFIG_HOME counts; a relative or empty one falls through to HOME. With
  // neither, the path is relative to the working directory.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    config = ".config";
  }
  return config / "Ombrel" / "settings.json";
}

UserSettings::UserSettings(std::filesystem::path path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  // A file that cannot be opened, as on a first start, leaves the empty object without a notice.
  if (!in) return;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  auto parsed =
      JsonCoding::parse(buffer.str(), {.allowBareValue = false, .maxBytes = kMaxFileBytes});
  if (parsed && parsed->is_object()) {
    values_ = std::move(*parsed);
  } else {
    Logger("settings").notice("settings file unreadable; using defaults");
  }
}

std::optional<bool> UserSettings::boolean(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  // A value of another type reads as absent, so the caller's default applies to "paused": "yes"
  // just as to a missing key.
  if (it == values_.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> UserSettings::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> UserSettings::number(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool UserSettings::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
  return write();
}

bool UserSettings::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  values_.erase(std::string(key));
  return write();
}

// Runs with mutex_ held by set or remove. The mutex is not recursive, so calling a getter from
// here would deadlock.
bool UserSettings::write() {
  std::error_code ec;
  auto folder = path_.parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (!ec) {
      // Narrows only a folder that was just created; one that already existed keeps its mode.
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
  }
  std::string text = JsonCoding::dump(values_) + "\n";
  auto written = Files::writeAtomically(
      path_, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600,
      Files::FolderSync::no);
  if (!written) Logger("settings").error("cannot write the settings file");
  return written.has_value();
}

}  // namespace ombrel
