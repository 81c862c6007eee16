// An OpenID Connect issuer of the test's own: serves a discovery document and a key set over
// loopback HTTP, with whatever the test puts there, so that a test can rotate keys, name another
// issuer or break a document while it signs tokens with keys it holds. Its own thread answers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TovrandCloud/DevIssuer.h"

namespace ombrel::test {

class TestIssuer {
 public:
  // The issuer is "http://127.0.0.1:PORT" + path; at first it serves nothing.
  explicit TestIssuer(const std::string& path = "/realm");
  ~TestIssuer();
  TestIssuer(const TestIssuer&) = delete;
  TestIssuer& operator=(const TestIssuer&) = delete;

  [[nodiscard]] const std::string& url() const { return url_; }
  // Discovery names `issuer` (empty: its own) and its key set at url() + "/jwks".
  void serveDiscovery(const std::string& issuer = {});
  // The public keys of these issuers, RSA and P-256.
  void serveKeys(const std::vector<const cloud::DevIssuer*>& issuers);
  void serve(const std::string& path, int status, std::string body);
  // Requests for `path` get no answer until release(path) (also those already waiting).
  void hold(const std::string& path);
  void release(const std::string& path);
  [[nodiscard]] int requests(const std::string& path) const;

 private:
  struct Impl;
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrel::test
