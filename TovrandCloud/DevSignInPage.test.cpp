/*
 * The tests call DevSignInPage's functions directly, with no server. check() turns a query map
 * into an authorization or an error string, askForEmail() renders that authorization as a form,
 * and formPost() renders a form from name and value pairs. Two tables vary one query item at a
 * time, and the remaining tests search the rendered HTML for escaped values and for the script
 * that submits the form.
 */
#include "TovrandCloud/DevSignInPage.h"

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

// A query that check() accepts as it stands. Each table row changes one item of a fresh copy, so
// the row's result depends on that item alone.
std::map<std::string, std::string> authorizeQuery() {
  return {{"client_id", "com.ombrel.signin"},
          {"redirect_uri", "http://127.0.0.1:8440/v1/auth/apple/callback"},
          {"response_type", "code id_token"},
          {"scope", "email"},
          {"response_mode", "form_post"},
          {"state", "S-1"}};
}

struct CheckCase {
  const char* key;
  const char* value;  // nullptr: the item is left out
  const char* error;  // nullptr: accepted
};

TEST(DevSignInPage, AcceptsTheAuthorizationQueryOnlyForThisClientAndALoopbackRedirect) {
  const CheckCase cases[] = {
      {"scope", nullptr, nullptr},
      {"state", nullptr, nullptr},
      {"response_type", "id_token", nullptr},
      {"redirect_uri", "https://localhost/callback", nullptr},
      {"redirect_uri", "http://[::1]:9/cb", nullptr},
      {"client_id", "com.example.other", "invalid_client"},
      {"client_id", nullptr, "invalid_client"},
      {"redirect_uri", "http://192.0.2.7/v1/auth/apple/callback", "invalid_request"},
      {"redirect_uri", "http://localhost.example.com/cb", "invalid_request"},
      {"redirect_uri", "javascript:alert(1)", "invalid_request"},
      {"redirect_uri", "/v1/auth/apple/callback", "invalid_request"},
      {"redirect_uri", nullptr, "invalid_request"},
      {"response_type", "code", "unsupported_response_type"},
      {"response_mode", "query", "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(none)"));
    auto query = authorizeQuery();
    if (c.value) {
      query[c.key] = c.value;
    } else {
      // Erasing the item tests a missing parameter, which is a different input from one that is
      // present but empty.
      query.erase(c.key);
    }
    auto checked = DevSignInPage::check(query);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    } else {
      // The streamed error() is evaluated only when the assertion fails. That matters because an
      // expected that holds a value has no error to read.
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(checked->redirectURI, query["redirect_uri"]);
    }
  }
}

TEST(DevSignInPage, AsAnIssuerTakesAnyPrintableClientIdAndTheRestAsBefore) {
  const CheckCase cases[] = {
      {"client_id", "com.example.other", nullptr},
      {"client_id", "com.ombrel.signin", nullptr},
      {"client_id", nullptr, "invalid_client"},
      {"client_id", "two words", "invalid_client"},
      {"redirect_uri", "http://192.0.2.7/cb", "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(none)"));
    auto query = authorizeQuery();
    if (c.value) {
      query[c.key] = c.value;
    } else {
      query.erase(c.key);
    }
    // With true as the second argument the client id no longer has to be this client's own:
    // "com.example.other", refused in the table above, is accepted here. A missing id, one with a
    // space and a redirect that is not loopback are still refused.
    auto checked = DevSignInPage::check(query, true);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    } else {
      ASSERT_TRUE(checked.has_value()) << checked.error();
      EXPECT_EQ(checked->clientId, query["client_id"]);
      // The page's own form asks for the same client again.
      EXPECT_NE(DevSignInPage::askForEmail(*checked, "/dev/oidc/authorize")
                    .find("name=\"client_id\" value=\"" + query["client_id"] + "\""),
                std::string::npos);
    }
  }
}

TEST(DevSignInPage, EscapesEverythingItEchoes) {
  // The first four fields hold quotes, angle brackets or ampersands, which would end an attribute
  // or open a tag if they were written unescaped.
  DevSignInPage::Authorization request{"http://127.0.0.1/cb?a=1&b=\"2\"",
                                       "\"><script>alert(1)</script>", "x'@y<", "n\"<", ""};
  auto page = DevSignInPage::askForEmail(request, "/dev/authorize");
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""),
            std::string::npos);
  // The ampersand in the URL is escaped too. A browser decodes it again, so the form still posts
  // to the address as given.
  EXPECT_NE(page.find("action=\"http://127.0.0.1/cb?a=1&amp;b=&quot;2&quot;\""), std::string::npos);
  EXPECT_NE(page.find("value=\"x&#39;@y&lt;\""), std::string::npos);
  EXPECT_NE(page.find("name=\"nonce\" value=\"n&quot;&lt;\""), std::string::npos);
  auto post = DevSignInPage::formPost("http://127.0.0.1/cb", {{"state", "<&>"}});
  EXPECT_NE(post.find("name=\"state\" value=\"&lt;&amp;&gt;\""), std::string::npos);
}

TEST(DevSignInPage, SubmitsItselfOnlyWhenTheAddressIsPrefilled) {
  DevSignInPage::Authorization request{"http://127.0.0.1/cb", "S", "", "", ""};
  EXPECT_EQ(DevSignInPage::askForEmail(request, "/dev/authorize").find("submit()"),
            std::string::npos);
  // The same request is rendered a second time with only the hint set, so the hint alone accounts
  // for submit() appearing.
  request.loginHint = "a@example.com";
  EXPECT_NE(DevSignInPage::askForEmail(request, "/dev/authorize").find("submit()"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrel::cloud
