// The web companion's built files, served under /app/ from one folder. Owned by the cloud's API
// and used on its I/O thread. Only regular files inside the folder are served: no parent
// segments, no hidden names, no symbolic link that leads out, no directory listings.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::cloud {

class WebAppFiles {
 public:
  static constexpr std::string_view kPrefix = "/app/";
  // The page and its scripts are small; anything larger is not one of them.
  static constexpr std::uintmax_t kMaxFileBytes = 16 * 1024 * 1024;

  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  explicit WebAppFiles(std::filesystem::path root) : root_(std::move(root)) {}

  // `path` is the decoded path of the request, starting with "/app"; `host` the request's Host
  // header, which names the origin the page's sockets go to.
  [[nodiscard]] Response serve(const std::string& method, const std::string& path,
                               const std::string& host) const;

  [[nodiscard]] static std::string contentType(const std::filesystem::path& file);
  // The page's policy: its own scripts and styles only, sockets to its own origin.
  [[nodiscard]] static std::string contentSecurityPolicy(const std::string& host);
  // A Host header fit to be written back into a header: host name or address and a port.
  [[nodiscard]] static bool plainHost(std::string_view host);
  // Where the files are when no folder is given: installed beside the program, else the tree
  // the program was built from.
  [[nodiscard]] static std::filesystem::path defaultRoot();

 private:
  std::filesystem::path root_;
};

}  // namespace ombrel::cloud
