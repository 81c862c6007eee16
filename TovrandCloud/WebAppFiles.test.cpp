/*
 * Runs WebAppFiles against a real folder tree on disk and checks what leaves it: status, body and
 * headers. The fixture builds the tree anew for each test and deletes it afterwards, so the tests
 * share no state. The tests at the end need no files, because they call the static functions for
 * content type, host check and page policy directly.
 */
#include "TovrandCloud/WebAppFiles.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace ombrel::cloud {
namespace {

namespace fs = std::filesystem;

// Gives the value of the first header with exactly this name, compared with case, or an empty
// string when there is none. A missing header and an empty one therefore look the same to a test.
std::string header(const WebAppFiles::Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers) {
    if (key == name) return value;
  }
  return {};
}

// A served folder beside files that must stay out of reach: a secret next to it, links that
// lead out of it, and a hidden folder inside it.
class WebAppFilesTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes running at the same time out of each
  // other's tree.
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("webapp-files-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same id left behind; create_symlink throws when the
    // link already exists.
    fs::remove_all(base_);
    root_ = base_ / "dist";
    fs::create_directories(root_ / "assets");
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / ".git");
    write(root_ / "index.html", "<!DOCTYPE html><title>page</title>");
    write(root_ / "app.js", "console.log(1)");
    write(root_ / "assets" / "index.html", "assets page");
    write(root_ / "assets" / "logo.svg", "<svg/>");
    write(root_ / ".git" / "config", "hidden");
    write(base_ / "secret.txt", "outside");
    // Two links lead out of the folder and must give 404. alias.js ends inside it and must be
    // served, so what counts is where a link ends, not that it is one.
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_directory_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "app.js", root_ / "alias.js");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  fs::path base_;
  fs::path root_;
};

// A folder with a trailing slash answers with its index.html; without the slash it redirects,
// since a browser resolves the page's relative links against the last slash. A folder without an
// index gives 404, not a listing. "/app/./app.js" and "/app//app.js" name a file that exists and
// still give 404: odd segments are refused, not tidied up. "/application.js" shares the letters of
// the prefix but lies outside it.
TEST_F(WebAppFilesTest, ServesOnlyRegularFilesInsideTheFolder) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
    const char* location;
  };
  const Case cases[] = {
      {"/app/", 200, "<!DOCTYPE html><title>page</title>", nullptr},
      {"/app/index.html", 200, "<!DOCTYPE html><title>page</title>", nullptr},
      {"/app/app.js", 200, "console.log(1)", nullptr},
      {"/app/assets/", 200, "assets page", nullptr},
      {"/app/alias.js", 200, "console.log(1)", nullptr},
      {"/app", 301, nullptr, "/app/"},
      {"/app/assets", 301, nullptr, "/app/assets/"},
      {"/app/empty/", 404, nullptr, nullptr},
      {"/app/missing.js", 404, nullptr, nullptr},
      {"/app/../secret.txt", 404, nullptr, nullptr},
      {"/app/assets/../../secret.txt", 404, nullptr, nullptr},
      {"/app/./app.js", 404, nullptr, nullptr},
      {"/app//app.js", 404, nullptr, nullptr},
      {"/app/assets\\..\\app.js", 404, nullptr, nullptr},
      {"/app/.git/config", 404, nullptr, nullptr},
      {"/app/leak.txt", 404, nullptr, nullptr},
      {"/app/up/secret.txt", 404, nullptr, nullptr},
      {"/application.js", 404, nullptr, nullptr},
  };
  WebAppFiles files(root_);
  for (const auto& c : cases) {
    auto r = files.serve("GET", c.path, "127.0.0.1:8440");
    EXPECT_EQ(r.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    }
    if (c.location) {
      EXPECT_EQ(header(r, "Location"), c.location) << c.path;
    }
    // "outside" is the text of secret.txt, so a refusal may not carry that file's content in its
    // body either.
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.path;
    }
  }
}

TEST_F(WebAppFilesTest, AFileNamedWithANulIsNotFound) {
  WebAppFiles files(root_);
  // The explicit length keeps the NUL inside the string. Built from the pointer alone, the path
  // would stop at "/app/app.js", a file that exists.
  EXPECT_EQ(files.serve("GET", std::string("/app/app.js\0.html", 18), "h").status, 404);
}

TEST_F(WebAppFilesTest, AnswersOnlyGetAndAMissingFolderServesNothing) {
  // The file exists, so the 405 comes from the method and not from a failed lookup.
  EXPECT_EQ(WebAppFiles(root_).serve("POST", "/app/app.js", "h").status, 405);
  EXPECT_EQ(WebAppFiles(base_ / "nowhere").serve("GET", "/app/", "h").status, 404);
}

TEST_F(WebAppFilesTest, AServedFileCarriesItsTypeAndThePagePolicy) {
  auto r = WebAppFiles(root_).serve("GET", "/app/app.js", "127.0.0.1:8440");
  EXPECT_EQ(header(r, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  auto csp = header(r, "Content-Security-Policy");
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' ws://127.0.0.1:8440 wss://127.0.0.1:8440;"),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("manifest-src 'self';"), std::string::npos) << csp;
  EXPECT_NE(csp.find("worker-src 'self';"), std::string::npos) << csp;
  // Rules out 'unsafe-inline' and 'unsafe-eval' in one search.
  EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
}

// None of these files exists: the type comes from the name alone. The last extension decides, so
// "app.js.map" is JSON, and case does not matter. An unknown or absent extension falls back to
// plain bytes.
TEST(WebAppFiles, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"INDEX.HTML", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"icon.svg", "image/svg+xml"},
      {"icon.png", "image/png"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"sw.js", "text/javascript; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"run.sh", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(WebAppFiles::contentType(name), type) << name;
}

TEST(WebAppFiles, AHostThatCouldBreakTheHeaderIsLeftOutOfThePolicy) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8440", true},
      {"[::1]:8440", true},
      {"phone.example.org", true},
      {"", false},
      {"a b", false},
      {"a;script-src *", false},
      {"x\r\nSet-Cookie: y", false},
      {"h'", false},
  };
  for (const auto& [host, plain] : cases) {
    EXPECT_EQ(WebAppFiles::plainHost(host), plain) << host;
    auto csp = WebAppFiles::contentSecurityPolicy(host);
    EXPECT_EQ(csp.find("ws://") != std::string::npos, plain) << host;
  }
}

}  // namespace
}  // namespace ombrel::cloud
