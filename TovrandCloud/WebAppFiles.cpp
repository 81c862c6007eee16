/*
 * Serves the web app's files from one folder, reading them from disk on each request. serve()
 * turns the URL path into a relative one, refuses bad names, resolves links, checks that the
 * result still lies in the folder, and only then reads it. Failures in those steps all give the
 * same 404, so a reply does not tell why a file was withheld. Successful replies carry a content
 * policy that can name the request's host, which is why the host is passed along.
 */
#include "TovrandCloud/WebAppFiles.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "TovrandKit/Runtime/Json.h"

#ifndef OMBREL_WEB_ROOT
#define OMBREL_WEB_ROOT ""
#endif

namespace ombrel::cloud {
namespace {

namespace fs = std::filesystem;

struct TypeRow {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array kTypes{
    TypeRow{".html", "text/html; charset=utf-8"},
    TypeRow{".js", "text/javascript; charset=utf-8"},
    TypeRow{".mjs", "text/javascript; charset=utf-8"},
    TypeRow{".css", "text/css; charset=utf-8"},
    TypeRow{".json", "application/json"},
    TypeRow{".map", "application/json"},
    TypeRow{".webmanifest", "application/manifest+json"},
    TypeRow{".svg", "image/svg+xml"},
    TypeRow{".png", "image/png"},
    TypeRow{".ico", "image/x-icon"},
    TypeRow{".txt", "text/plain; charset=utf-8"},
    TypeRow{".wasm", "application/wasm"},
    TypeRow{".woff2", "font/woff2"},
};

WebAppFiles::Response notFound() {
  return {404, JsonCoding::dump(Json{{"error", "not_found"}}), {}};
}

// Browsers may keep a 301 for a long time; no-cache makes them ask again before they reuse it.
WebAppFiles::Response redirect(std::string location) {
  return {301, {}, {{"Location", std::move(location)}, {"Cache-Control", "no-cache"}}};
}

// Every segment must name something visible in the folder: "..", "." and hidden names ("."
// first, as in ".git") are refused before the file system is asked anything.
bool safeRelativePath(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) {
    return false;
  }
  // Takes one segment per turn: "js/app.js" yields "js", then "app.js". A double or leading slash
  // gives an empty segment, which is refused; a path with a leading slash would replace the root
  // when the two are joined.
  while (!rel.empty()) {
    auto slash = rel.find('/');
    auto segment = rel.substr(0, slash);
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return true;
}

bool inside(const fs::path& file, const fs::path& root) {
  // Compares whole path components, not characters: for root /srv/web, the file /srv/web/app.js is
  // inside and /srv/website/app.js is not. The root itself does not count as inside.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end() && f != file.end();
}

}  // namespace

std::string WebAppFiles::contentType(const fs::path& file) {
  auto ext = file.extension().string();
  // Lower case first, so that ".PNG" finds the row for ".png".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& row : kTypes) {
    if (row.extension == ext) return std::string(row.type);
  }
  return "application/octet-stream";
}

bool WebAppFiles::plainHost(std::string_view host) {
  // The host is copied into a response header. A space or semicolon in it would end the source and
  // start something else in the policy, so only characters of names, ports and bracketed IPv6
  // addresses pass.
  if (host.empty() || host.size() > 255) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

std::string WebAppFiles::contentSecurityPolicy(const std::string& host) {
  // Older engines do not count ws: and wss: as 'self'; name the origin's sockets outright. The
  // manifest and the service worker that keeps the page offline come from the page's own folder.
  std::string sockets = plainHost(host) ? " ws://" + host + " wss://" + host : std::string();
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' blob: mediastream:; connect-src 'self'" +
         sockets +
         "; manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'self'; "
         "frame-ancestors 'none'";
}

fs::path WebAppFiles::defaultRoot() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // For a program at /usr/bin/name this is /usr/share/ombrel/web, which wins over the built-in
    // folder when it exists.
    auto installed = exe.parent_path().parent_path() / "share" / "ombrel" / "web";
    if (fs::is_directory(installed, ec)) return installed;
  }
  return fs::path(OMBREL_WEB_ROOT);
}

WebAppFiles::Response WebAppFiles::serve(const std::string& method, const std::string& path,
                                         const std::string& host) const {
  if (path == "/app") return redirect(std::string(kPrefix));
  if (!path.starts_with(kPrefix)) return notFound();
  if (method != "GET") {
    return {405, JsonCoding::dump(Json{{"error", "method_not_allowed"}}), {{"Allow", "GET"}}};
  }
  std::string rel = path.substr(kPrefix.size());
  // An empty path becomes "index.html" and "docs/" becomes "docs/index.html"; the flag remembers
  // this for the directory case below.
  bool folder = rel.empty() || rel.ends_with('/');
  if (folder) rel += "index.html";
  if (!safeRelativePath(rel)) return notFound();

  std::error_code ec;
  // The root must be resolved too: inside() compares components, and a root reached through a link
  // would not match the resolved file.
  auto root = fs::canonical(root_, ec);
  if (ec) return notFound();
  // Resolving every link first is what keeps a link inside the folder from leading out of it.
  auto file = fs::canonical(root / rel, ec);
  if (ec || !inside(file, root)) return notFound();
  // A folder asked for without its slash is redirected, so that relative links in its page resolve
  // inside it. An index.html that is itself a directory is a 404.
  if (fs::is_directory(file, ec)) {
    return folder ? notFound() : redirect(path + "/");
  }
  if (!fs::is_regular_file(file, ec)) return notFound();
  // Checked before reading, since the whole file is held in memory.
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return notFound();
  std::ifstream in(file, std::ios::binary);
  if (!in) return notFound();
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return notFound();
  return {200,
          std::move(body),
          {{"Content-Type", contentType(file)},
           {"Content-Security-Policy", contentSecurityPolicy(host)},
           {"X-Content-Type-Options", "nosniff"},
           {"Referrer-Policy", "no-referrer"},
           {"Cache-Control", "no-cache"}}};
}

}  // namespace ombrel::cloud
