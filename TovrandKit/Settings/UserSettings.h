// The user settings store: the JSON object in $XDG_CONFIG_HOME/Ombrel/settings.json (or
// ~/.config/Ombrel/settings.json). Read once when made; every change rewrites the whole file
// atomically (temporary file, fsync, rename), mode 0600. An unreadable or malformed file reads as
// no settings. Keys this program does not know are kept. Safe from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

class UserSettings {
 public:
  static constexpr std::string_view kPaused = "paused";
  static constexpr std::string_view kStayAwake = "stayAwake";
  static constexpr std::string_view kServerURL = "serverURL";
  // Developer settings, absent in production: peer sessions that gather on loopback alone, and
  // the web sign-in's authorization endpoint and redirect URI in place of the built-in ones.
  static constexpr std::string_view kIceLoopbackOnly = "iceLoopbackOnly";
  static constexpr std::string_view kAppleAuthorizeURL = "appleAuthorizeURL";
  static constexpr std::string_view kAppleRedirectURI = "appleRedirectURI";
  // A development profile keeps its identity and tokens in files under its own data folder, so
  // it never replaces the items of the user's real host in the Secret Service.
  static constexpr std::string_view kFileKeychain = "fileKeychain";
  // How long the start waits for the person to answer the keyring's unlock prompt before the
  // file store takes over, in seconds (default 60).
  static constexpr std::string_view kKeychainPromptSeconds = "keychainPromptSeconds";

  [[nodiscard]] static std::filesystem::path defaultPath();

  explicit UserSettings(std::filesystem::path path = defaultPath());

  // The stored value when it has that type, else none.
  [[nodiscard]] std::optional<bool> boolean(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> string(std::string_view key) const;
  [[nodiscard]] std::optional<double> number(std::string_view key) const;

  // False when the file could not be written (the value is kept in memory all the same).
  bool set(std::string_view key, Json value);
  bool remove(std::string_view key);

  // The three settings with their defaults: not paused, stay awake, the built-in server.
  [[nodiscard]] bool paused() const { return boolean(kPaused).value_or(false); }
  [[nodiscard]] bool stayAwake() const { return boolean(kStayAwake).value_or(true); }
  [[nodiscard]] std::optional<std::string> serverURL() const { return string(kServerURL); }
  bool setPaused(bool value) { return set(kPaused, value); }
  bool setStayAwake(bool value) { return set(kStayAwake, value); }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  bool write();

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Json values_ = Json::object();
};

}  // namespace ombrel
