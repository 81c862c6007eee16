// The OpenID Connect issuers the service is configured with, and what it keeps of each: the
// discovery document's authorization endpoint and the signing keys of its JWKS, fetched at start
// and again when a token names a key they lack (at most once a minute per issuer). Owned by the
// API and used on the server's I/O thread only: fetches run on the kit's network thread, bounded
// in time and size, and their results are posted back through `post`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/IdentityToken.h"
#include "TovrandCloud/Jwks.h"
#include "TovrandKit/Cloud/HttpSession.h"

namespace ombrel::cloud {

class OidcIssuers : public std::enable_shared_from_this<OidcIssuers> {
 public:
  // Runs a task on the owner's thread; may be called from any thread.
  using Post = std::function<void(std::function<void()>)>;

  // Anyone can name an unknown key id: an issuer's keys are fetched again this often at most.
  static constexpr std::int64_t kRefetchIntervalMillis = 60'000;
  // Until a first fetch has worked, the issuer may just be starting too: sooner then.
  static constexpr std::int64_t kRetryIntervalMillis = 5'000;
  static constexpr std::chrono::seconds kFetchTimeout{10};
  static constexpr std::size_t kMaxDiscoveryBytes = 64 * 1024;
  // Sign-ins waiting for one issuer's fetch; past it they are answered with the keys at hand.
  static constexpr std::size_t kMaxWaiting = 256;

  struct Issuer {
    std::string url;
    std::string clientId;
    std::optional<Jwks> keys;           // none until a fetch has worked
    std::string authorizationEndpoint;  // empty until discovery has worked
    std::string jwksURI;

    [[nodiscard]] IdentityToken::Expectations expectations() const {
      return IdentityToken::openIdConnect(url, clientId);
    }
  };

  OidcIssuers(const std::vector<CloudOptions::OidcIssuer>& configured, Post post,
              std::function<std::int64_t()> nowMillis);
  ~OidcIssuers();
  OidcIssuers(const OidcIssuers&) = delete;
  OidcIssuers& operator=(const OidcIssuers&) = delete;

  // Fetches every issuer's documents once.
  void start();
  [[nodiscard]] bool empty() const { return issuers_.empty(); }
  [[nodiscard]] const std::vector<Issuer>& issuers() const { return issuers_; }
  // nullptr when `url` is no configured issuer (compared exactly).
  [[nodiscard]] const Issuer* find(std::string_view url) const;
  // `then` runs on the owner's thread once the issuer's keys are as fresh as the rate allows:
  // after a fetch that is under way or that may start now, else at once.
  void refresh(std::string_view url, std::function<void()> then);

 private:
  struct State {
    std::optional<std::int64_t> fetchedAt;
    bool fetching = false;
    std::vector<std::function<void()>> waiting;
  };
  // Lets a completion on the network thread reach the owner only while it exists.
  struct Gate {
    std::mutex mutex;
    Post post;
  };

  void fetch(std::size_t index, bool counted);
  void fetchKeys(std::size_t index);
  void get(const std::string& url, std::size_t maxBytes,
           std::function<void(OidcIssuers&, HttpResult)> then);
  void finish(std::size_t index);

  std::vector<Issuer> issuers_;
  std::vector<State> states_;
  std::shared_ptr<Gate> gate_;
  std::function<std::int64_t()> nowMillis_;
  std::shared_ptr<HttpSession> session_;
};

}  // namespace ombrel::cloud
