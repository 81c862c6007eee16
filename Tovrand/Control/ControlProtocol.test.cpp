/*
 * Checks the request and answer codecs as pure functions, with no socket. Requests are covered
 * twice: by a round trip over the verb table, which takes in new rows by itself, and by a list of
 * literal lines with the request or error code they must give. A third test feeds in bad values
 * and searches the error text for them, and the last one pins down the answers' JSON, including
 * the order of members.
 */
#include "Tovrand/Control/ControlProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel {
namespace {

TEST(ControlProtocol, EveryVerbComesBackFromItsOwnEncoding) {
  for (const auto& verbInfo : ControlProtocol::verbs()) {
    ControlRequest request{.verb = verbInfo.verb};
    switch (verbInfo.argument) {
      case ControlArgument::none:
        break;
      case ControlArgument::onOff:
        // true and not false, since false is the default and would hide an argument lost on the
        // way.
        request.on = true;
        break;
      case ControlArgument::text:
      case ControlArgument::optionalText:
        // A quote, a letter outside ASCII and a newline: the last must come out escaped, because a
        // raw one would end the line early.
        request.value = "x \"quoted\" é\n";
        break;
      case ControlArgument::waitTarget:
        // `pair` would prove less: the encoder also writes it for a request without a target.
        request.waitFor = ControlVerb::signIn;
        break;
    }
    auto line = ControlProtocol::encodeRequest(request);
    EXPECT_EQ(line.find('\n'), std::string::npos) << verbInfo.name;
    auto decoded = ControlProtocol::decodeRequest(line);
    ASSERT_TRUE(decoded.has_value()) << verbInfo.name << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, request) << verbInfo.name;
  }
}

TEST(ControlProtocol, DecodesRequestsAndRefusesBadOnesWithTheirCode) {
  struct Case {
    std::string line;
    std::string error;  // empty: decodes
    ControlRequest request;
  };
  // A known verb with a surplus member decodes. Text after the object, a JSON value that is no
  // object and bytes that are not UTF-8 are "malformed"; a wrong letter case is "unknownVerb".
  // `wait` is itself a verb but cannot be waited for. The last line is 65537 spaces, one over the
  // limit, and gets its own code before parsing.
  const Case cases[] = {
      {R"({"verb":"status"})", "", {.verb = ControlVerb::status}},
      {R"({"verb":"status","extra":[1,2]})", "", {.verb = ControlVerb::status}},
      {R"({"verb":"sign-in"})", "", {.verb = ControlVerb::signIn}},
      {R"({"verb":"sign-in","devEmail":"dev@example.com"})",
       "",
       {.verb = ControlVerb::signIn, .value = "dev@example.com"}},
      {R"({"verb":"stay-awake","on":false})", "", {.verb = ControlVerb::stayAwake, .on = false}},
      {R"({"verb":"launch-at-login","on":true})",
       "",
       {.verb = ControlVerb::launchAtLogin, .on = true}},
      {R"({"verb":"remove","id":"D1"})", "", {.verb = ControlVerb::remove, .value = "D1"}},
      {R"({"verb":"wait","for":"pair"})",
       "",
       {.verb = ControlVerb::wait, .waitFor = ControlVerb::pair}},
      {"", "malformed", {}},
      {"not json", "malformed", {}},
      {R"({"verb":"status"})"
       "x",
       "malformed",
       {}},
      {R"(["status"])", "malformed", {}},
      {R"("status")", "malformed", {}},
      {R"({})", "malformed", {}},
      {R"({"verb":7})", "malformed", {}},
      {"{\"verb\":\"st\xff\xfe\"}", "malformed", {}},
      {R"({"verb":"fly"})", "unknownVerb", {}},
      {R"({"verb":"Status"})", "unknownVerb", {}},
      {R"({"verb":"stay-awake"})", "badArgument", {}},
      {R"({"verb":"stay-awake","on":1})", "badArgument", {}},
      {R"({"verb":"sign-in","devEmail":""})", "badArgument", {}},
      {R"({"verb":"sign-in","devEmail":3})", "badArgument", {}},
      {R"({"verb":"remove"})", "badArgument", {}},
      {R"({"verb":"remove","id":""})", "badArgument", {}},
      {R"({"verb":"open-url","url":null})", "badArgument", {}},
      {R"({"verb":"wait"})", "badArgument", {}},
      {R"({"verb":"wait","for":"status"})", "badArgument", {}},
      {R"({"verb":"wait","for":"wait"})", "badArgument", {}},
      {std::string(ControlProtocol::kMaxRequestBytes + 1, ' '), "lineTooLong", {}},
  };
  for (const auto& c : cases) {
    auto decoded = ControlProtocol::decodeRequest(c.line);
    // Keeps the failure text short for the last case.
    const std::string shown = c.line.substr(0, 60);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.has_value()) << shown << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, c.request) << shown;
    } else {
      ASSERT_FALSE(decoded.has_value()) << shown;
      EXPECT_FALSE(decoded.error().ok) << shown;
      EXPECT_EQ(decoded.error().error, c.error) << shown;
      EXPECT_FALSE(decoded.error().message.empty()) << shown;
    }
  }
}

TEST(ControlProtocol, ErrorAnswersNeverQuoteTheRequestsValues) {
  const std::string secret = "ombrel-mac://callback?code=SECRET-CODE";
  // The four lines fail at different points: a boolean argument, the verb, the wait target and the
  // JSON itself.
  const std::vector<std::string> lines = {
      R"({"verb":"stay-awake","on":")" + secret + "\"}",
      R"({"verb":")" + secret + "\"}",
      R"({"verb":"wait","for":")" + secret + "\"}",
      // Cut short, so that it is not JSON at all.
      R"({"verb":"open-url","url":")" + secret + "\"",
  };
  for (const auto& line : lines) {
    auto decoded = ControlProtocol::decodeRequest(line);
    ASSERT_FALSE(decoded.has_value()) << line;
    // Looks for a part of the value, so a shortened quotation is caught too.
    EXPECT_EQ(decoded.error().message.find("SECRET"), std::string::npos) << decoded.error().message;
  }
}

TEST(ControlProtocol, AnswersKeepTheirShapeBothWays) {
  Json fields = {{"title", "Online"}, {"paired", Json::array({{{"id", "D1"}}})}};
  auto success = ControlAnswer::success(fields);
  EXPECT_EQ(ControlProtocol::encodeAnswer(success),
            R"({"ok":true,"title":"Online","paired":[{"id":"D1"}]})");
  auto failure = ControlAnswer::failure("refused", "Not now.");
  EXPECT_EQ(ControlProtocol::encodeAnswer(failure),
            R"({"ok":false,"error":"refused","message":"Not now."})");
  // The success without fields is in the list because its line holds nothing but "ok".
  for (const auto& answer : {success, failure, ControlAnswer::success()}) {
    auto decoded = ControlProtocol::decodeAnswer(ControlProtocol::encodeAnswer(answer));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, answer);
  }
  // A success cannot be turned into a failure by a field of the same name.
  auto sneaky = ControlAnswer::success({{"ok", false}});
  EXPECT_EQ(ControlProtocol::encodeAnswer(sneaky), R"({"ok":true})");
  // In turn: no JSON, not an object, "ok" not a boolean, a failure without its message, and an
  // object cut short.
  for (const char* bad : {"", "[]", R"({"ok":"yes"})", R"({"ok":false,"error":"x"})", "{"}) {
    EXPECT_FALSE(ControlProtocol::decodeAnswer(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ombrel
