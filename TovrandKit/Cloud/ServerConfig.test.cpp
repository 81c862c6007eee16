/*
 * Checks which stored settings are accepted as the base URL, how request and socket URLs are built
 * from it, and which bytes path encoding leaves alone. The settings test goes through a settings
 * file in a temporary directory; the others work on strings alone.
 */
#include "TovrandKit/Cloud/ServerConfig.h"

#include <gtest/gtest.h>

#include "TovrandKit/Settings/UserSettings.h"

namespace ombrel {
namespace {

struct SettingCase {
  const char* stored;  // nullptr: no setting
  std::string expected;
};

TEST(ServerConfig, FromSettingsUsesAUsableServerURLAndOtherwiseTheBuiltInOrigin) {
  const std::string builtIn(ServerConfig::kBuiltInOrigin);
  const SettingCase cases[] = {
      {nullptr, builtIn},
      {"", builtIn},
      {" \t ", builtIn},
      {" \thttps://cloud.example.test:8443/api \t", "https://cloud.example.test:8443/api"},
      {"http://127.0.0.1:8440", "http://127.0.0.1:8440"},
      {"ftp://cloud.example.test", builtIn},
      {"HTTPS://cloud.example.test", builtIn},
      {"https://", builtIn},
      {"https:///path", builtIn},
      {"cloud.example.test", builtIn},
      {"not a url", builtIn},
  };
  // The process id keeps overlapping test runs out of each other's file.
  auto path = std::filesystem::temp_directory_path() /
              ("ombrel-serverconfig-" + std::to_string(::getpid())) / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    // Each case starts without a file; otherwise the value stored by the case before would still
    // be there.
    std::filesystem::remove_all(path.parent_path());
    UserSettings settings(path);
    if (c.stored) {
      ASSERT_TRUE(settings.set(UserSettings::kServerURL, c.stored));
    }
    EXPECT_EQ(ServerConfig::fromSettings(settings).baseURL, c.expected);
  }
  std::filesystem::remove_all(path.parent_path());
}

TEST(ServerConfig, RequestURLsReplaceTheBasePath) {
  ServerConfig config{"https://cloud.example.test:8443/api/"};
  EXPECT_EQ(config.url("/v1/devices"), "https://cloud.example.test:8443/v1/devices");
  EXPECT_EQ(ServerConfig{"http://127.0.0.1:9"}.url("/v1/ice"), "http://127.0.0.1:9/v1/ice");
}

struct SocketCase {
  const char* base;
  const char* expected;
};

TEST(ServerConfig, SocketURLsSwitchSchemeAndReplacePathAndQuery) {
  const SocketCase cases[] = {
      {"https://cloud.example.test", "wss://cloud.example.test/v1/ws?deviceId=D-1"},
      {"http://127.0.0.1:8440", "ws://127.0.0.1:8440/v1/ws?deviceId=D-1"},
      {"https://h.test/api?x=1#frag", "wss://h.test/v1/ws?deviceId=D-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerConfig{c.base}.webSocketURL("D-1"), c.expected) << c.base;
  }
  // A bare "&" would start a second parameter, so it is encoded; "=" within a value is unambiguous
  // and stays.
  EXPECT_EQ(ServerConfig{"http://h.test"}.webSocketURL("a&b=c"),
            "ws://h.test/v1/ws?deviceId=a%26b=c");
}

TEST(ServerConfig, PathEncodingKeepsSlashesAndEncodesTheRest) {
  EXPECT_EQ(percentEncodePath("0b1c-AF_x.y~z"), "0b1c-AF_x.y~z");
  EXPECT_EQ(percentEncodePath("a/b c?d#e%"), "a/b%20c%3Fd%23e%25");
}

TEST(ServerConfig, PathEncodingLeavesWhatAPathSegmentAllows) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // Encoding goes byte by byte: in the UTF-8 case, the two bytes of the first character and the
  // three of the second give five escapes.
  constexpr Case cases[] = {
      {"a b", "a%20b"},
      {"a+b", "a+b"},
      {"a&b=c", "a&b=c"},
      {"!$'()*,;:@", "!$'()*,;:@"},
      {"\xC3\xA9\xE2\x82\xAC", "%C3%A9%E2%82%AC"},
      {"100%", "100%25"},
      {"%41", "%2541"},
      {"a?b#c", "a%3Fb%23c"},
      {"[]{}\"<>\\^`|", "%5B%5D%7B%7D%22%3C%3E%5C%5E%60%7C"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percentEncodePath(c.text), c.expected) << c.text;
  // The length is given because a plain C string would end at the NUL and test only "a".
  EXPECT_EQ(percentEncodePath(std::string_view("a\0b", 3)), "a%00b");
}

}  // namespace
}  // namespace ombrel
