// The web companion as the cloud serves it: its files under /app/ (over plain HTTP on loopback
// and over TLS), and the web sign-in that ends on the page with the token in the fragment.
#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "CloudProcess.h"
#include "TovrandCloud/FormBody.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::test {
namespace {

namespace fs = std::filesystem;

// Compares names without regard to case, as HTTP requires, and returns the first match. A failed
// request and an absent header both give an empty string.
std::string header(const HttpResult& reply, const std::string& name) {
  if (!reply) return {};
  for (const auto& [key, value] : reply->headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

// A built page beside a file that must not be reachable through it.
class CloudWebAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = makeScratchFolder("ombrel-webapp");
    root_ = folder_ / "dist";
    fs::create_directories(root_ / "assets");
    std::ofstream(root_ / "index.html") << "<!doctype html><script src=\"app.js\"></script>";
    std::ofstream(root_ / "app.js") << "export {};";
    std::ofstream(folder_ / "secret.txt") << "outside the page";
    // The link's own path lies inside the root and contains no "..", so only following it to its
    // target reveals that it leads outside.
    fs::create_symlink(folder_ / "secret.txt", root_ / "assets" / "link.txt");
  }
  // The environment belongs to the whole test process, so the certificate file set by the TLS test
  // must not carry over into the tests after it.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    fs::remove_all(folder_);
  }

  // `dev` decides where web sign-in leads: to the service's own /dev/authorize page when true, to
  // Apple when false.
  std::unique_ptr<CloudProcess> start(bool dev) {
    CloudProcess::Options o;
    o.dev = dev;
    o.extraArguments = {"--web-root", root_.string()};
    return CloudProcess::start(o);
  }

  fs::path folder_;
  fs::path root_;
};

TEST_F(CloudWebAppTest, ServesThePageWithItsPolicyAndNothingOutsideIt) {
  auto cloud = start(false);
  auto page = cloud->request("GET", "/app/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><script src=\"app.js\"></script>");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  auto csp = header(page, "Content-Security-Policy");
  // Cuts off the scheme and keeps host and port, because the policy has to name the same origin
  // again with the socket scheme.
  auto host = cloud->url().substr(std::string("http://").size());
  // The semicolon is part of the search, so the check fails if any further script source follows
  // 'self'.
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("ws://" + host), std::string::npos) << csp;

  auto script = cloud->request("GET", "/app/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript; charset=utf-8");

  // The redirect matters for the page's relative script: "app.js" resolves to /app/app.js from
  // /app/, but to /app.js from /app.
  auto bare = cloud->request("GET", "/app");
  EXPECT_EQ(bare->status, 301);
  EXPECT_EQ(header(bare, "Location"), "/app/");

  // Escapes arrive as the browser (or anyone) sends them; the service decodes before it checks.
  for (const char* path : {"/app/%2e%2e/secret.txt", "/app/..%2fsecret.txt", "/app/assets/link.txt",
                           "/app/assets/", "/app/%00app.js", "/app/missing.js"}) {
    SCOPED_TRACE(path);
    // Decoded, the first two paths climb out through "..", and the fifth holds a zero byte. The
    // others are a link leading outside, a folder and a missing file. All get the same 404, so the
    // answer does not tell which rule refused them.
    auto reply = cloud->request("GET", path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body.find("outside the page"), std::string::npos);
  }
  // The file exists, so the refusal is about the method and not the path.
  EXPECT_EQ(cloud->request("POST", "/app/app.js", "x")->status, 405);
}

TEST_F(CloudWebAppTest, ServesThePageOverTlsWithSecureSocketsAllowed) {
  // The client has to trust this authority before it can connect over TLS, so its file is put into
  // SSL_CERT_FILE, where OpenSSL looks for trusted certificates, before the service starts.
  auto ca = TestCA::create(folder_ / "ca");
  ::setenv("SSL_CERT_FILE", ca.caFile.c_str(), 1);
  CloudProcess::Options o;
  o.dev = false;
  // The certificate covers both the name and the loopback address, so it matches whichever of them
  // the service's URL uses.
  o.tls = ca.issue("localhost", "DNS:localhost,IP:127.0.0.1");
  o.extraArguments = {"--web-root", root_.string()};
  auto cloud = CloudProcess::start(o);
  ASSERT_TRUE(cloud->url().starts_with("https://"));
  auto page = cloud->request("GET", "/app/");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  auto host = cloud->url().substr(std::string("https://").size());
  // A page loaded over https may not open an unencrypted socket, so the policy has to name the wss
  // origin here.
  EXPECT_NE(header(page, "Content-Security-Policy").find("wss://" + host), std::string::npos);

  // The provider is sent back to this origin's callback, over https.
  auto start = cloud->request("GET", "/v1/auth/apple/web?state=S1&nonce=N1");
  ASSERT_EQ(start->status, 303);
  auto location = header(start, "Location");
  EXPECT_TRUE(location.starts_with("https://appleid.apple.com/auth/authorize?")) << location;
  // The callback is compared in its encoded form, since it travels as a parameter inside another
  // URL.
  EXPECT_NE(location.find("redirect_uri=" +
                          cloud::FormBody::encode(cloud->url() + "/v1/auth/apple/web/callback")),
            std::string::npos)
      << location;
  // The request gave no hint, so the parameter must be left out altogether, not sent empty.
  EXPECT_EQ(location.find("login_hint"), std::string::npos) << location;
  EXPECT_TRUE(location.ends_with("&state=S1&nonce=N1")) << location;
}

TEST_F(CloudWebAppTest, WebSignInEndsOnThePageWithTheTokenOnlyInTheFragment) {
  auto cloud = start(true);
  auto nonce = SignInNonce::make();
  auto digest = SignInNonce::digest(nonce);
  // The service is given only the digest of the nonce; the nonce itself stays here until the final
  // sign-in.
  auto begin = cloud->request(
      "GET", "/v1/auth/apple/web?state=Abc-123&nonce=" + digest + "&login_hint=a%40test");
  ASSERT_TRUE(begin);
  ASSERT_EQ(begin->status, 303);
  auto authorize = header(begin, "Location");
  // The location is a path on the same service, so it can be passed straight to the next request.
  ASSERT_TRUE(authorize.starts_with("/dev/authorize?")) << authorize;

  // The developer page, then what its form posts: the token and the state for the callback.
  auto page = cloud->request("GET", authorize);
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_NE(page->body.find("name=\"nonce\" value=\"" + digest + "\""), std::string::npos);
  auto callbackURL = cloud->url() + "/v1/auth/apple/web/callback";
  // Posts by hand what the page's form would send, with the digest as nonce so that the issued
  // token is bound to it.
  auto answer = cloud->request(
      "POST", "/dev/authorize",
      "client_id=com.ombrel.signin&redirect_uri=" + cloud::FormBody::encode(callbackURL) +
          "&response_type=code+id_token&response_mode=form_post"
          "&state=Abc-123&nonce=" +
          digest + "&email=a%40test");
  ASSERT_EQ(answer->status, 200);
  EXPECT_NE(answer->body.find("action=\"" + callbackURL + "\""), std::string::npos);
  std::smatch token;
  // The character set is that of a JWT: base64url parts joined by dots. None of these needs
  // escaping in the form body or the fragment.
  ASSERT_TRUE(std::regex_search(answer->body, token,
                                std::regex("name=\"id_token\" value=\"([A-Za-z0-9_.-]+)\"")));

  auto back = cloud->request("POST", "/v1/auth/apple/web/callback",
                             "state=Abc-123&id_token=" + token[1].str());
  ASSERT_EQ(back->status, 303);
  // A browser does not send the part after "#" to a server, so the token reaches the page's script
  // without appearing in a request for the page.
  EXPECT_EQ(header(back, "Location"), "/app/#state=Abc-123&id_token=" + token[1].str());
  // Cancelling takes the same way back, with the error in place of the token, so the page can
  // match it to its state.
  auto cancelled = cloud->request("POST", "/v1/auth/apple/web/callback",
                                  "state=S&error=user_cancelled_authorize");
  EXPECT_EQ(header(cancelled, "Location"), "/app/#state=S&error=user_cancelled_authorize");

  // The token signs a phone in, and never reaches the log.
  auto body = Json{{"identityToken", token[1].str()},
                   {"nonce", nonce},
                   {"device",
                    {{"id", "web-phone-1"},
                     {"name", "Phone browser"},
                     {"kind", "phone"},
                     {"publicKey", fakePublicKey()}}}}
                  .dump();
  // This body carries the nonce itself while the token holds its digest, so the two agree only
  // once the service has hashed the nonce.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple", body)->status, 200);
  EXPECT_EQ(cloud->log().find(token[1].str()), std::string::npos);
}

TEST_F(CloudWebAppTest, WebSignInRefusesAStateThatCouldBreakTheAddress) {
  auto cloud = start(true);
  // The escapes decode to "&", "#", "<" and ">". A state of "a&b" copied into the fragment would
  // split into a second field. Missing and empty values are refused with the same 400.
  for (const char* query :
       {"", "?state=", "?state=a%26b&nonce=n", "?state=a%23b&nonce=n", "?state=%3Cx%3E&nonce=n",
        "?state=S", "?state=S&nonce=", "?state=S&nonce=a%26b"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(cloud->request("GET", std::string("/v1/auth/apple/web") + query)->status, 400);
  }
  // State and nonce are valid here, so the 405 comes from the method alone.
  EXPECT_EQ(cloud->request("POST", "/v1/auth/apple/web?state=S&nonce=n", "")->status, 405);
}

}  // namespace
}  // namespace ombrel::test
