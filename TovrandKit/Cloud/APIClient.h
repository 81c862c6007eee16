// The host's client of the cloud service's HTTP API: sign-in, token refresh (proactive before
// expiry, one refresh-and-retry on 401, at most one refresh request in flight), the account's
// devices, ICE servers, account deletion and sign-out. It is the only writer of the token store.
// Operations may be called from any thread; they run on the client's own serial executor on the
// blocking worker (the token store may wait on D-Bus), their requests on the network thread, and
// every completion is posted to the MainQueue given at creation until the client's owners let go.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovrandKit/Cloud/APIError.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Cloud/IceServer.h"
#include "TovrandKit/Cloud/NetworkThread.h"
#include "TovrandKit/Cloud/ServerConfig.h"
#include "TovrandKit/Protocol/AccountDevice.h"
#include "TovrandKit/Protocol/DeviceInfo.h"
#include "TovrandKit/Runtime/MainPoster.h"
#include "TovrandKit/Runtime/MainQueue.h"
#include "TovrandKit/Stores/TokenStoring.h"

namespace ombrel {

class APIClient : public std::enable_shared_from_this<APIClient> {
 public:
  template <typename T>
  using Result = std::expected<T, APIError>;
  template <typename T>
  using Completion = std::function<void(Result<T>)>;

  // Once every copy of the returned pointer is gone, operations still in flight run to their end
  // (a sign-out still removes the tokens) but post nothing more to `queue`.
  static std::shared_ptr<APIClient> create(ServerConfig config,
                                           std::shared_ptr<TokenStoring> tokens,
                                           std::shared_ptr<HttpSession> session, MainQueue& queue);
  virtual ~APIClient() = default;
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // A sign-in whose tokens the store refuses fails with `notStored`.
  virtual void devSignIn(std::string email, DeviceInfo device, Completion<Tokens> completion);
  // `nonce` is the sign-in's own value, whose digest the identity token must carry.
  virtual void appleSignIn(std::string identityToken, std::string nonce, DeviceInfo device,
                           Completion<Tokens> completion);
  virtual void refresh(Completion<Tokens> completion);
  virtual void validAccessToken(Completion<std::string> completion);
  // Never fails; the stored tokens are gone when `completion` runs.
  virtual void signOut(std::function<void()> completion);
  // Without a request and without waiting: the store is cleared on the client's executor, before
  // any operation called after this one runs.
  virtual void forgetTokens();
  virtual void devices(Completion<std::vector<AccountDevice>> completion);
  virtual void removeDevice(std::string id, Completion<void> completion);
  virtual void iceServers(Completion<std::vector<IceServer>> completion);
  virtual void deleteAccount(Completion<void> completion);

  [[nodiscard]] const ServerConfig& config() const { return config_; }

 protected:
  APIClient(ServerConfig config, std::shared_ptr<TokenStoring> tokens,
            std::shared_ptr<HttpSession> session, MainQueue& queue);

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  using Continuation = std::function<void()>;

  // Everything below runs on executor_.
  void signIn(std::string path, Json body, Completion<Tokens> done);
  void refreshHere(Completion<Tokens> done);
  void performRefresh(Completion<Tokens> done);
  void validAccessTokenHere(Completion<std::string> done);
  void authorized(std::string method, std::string path, Completion<std::string> done);
  void send(const std::string& method, const std::string& path, const std::optional<Json>& body,
            const std::optional<std::string>& bearer, Completion<Reply> done);
  // Decodes the tokens of a sign-in or refresh answer; the caller stores them.
  [[nodiscard]] Result<Tokens> readTokenResponse(const std::string& body);
  void removeDeviceHere(const std::string& id, Completion<void> done);

  // Runs `task` on the executor, then delivers its result to the main queue.
  template <typename T>
  void run(std::function<void(Completion<T>)> task, Completion<T> completion);

  ServerConfig config_;
  std::shared_ptr<TokenStoring> tokens_;
  std::shared_ptr<HttpSession> session_;
  // The queue, reached only through here: the client may outlive it.
  std::shared_ptr<MainPoster> poster_;
  SerialExecutor executor_{BlockingWorker::shared()};
  // The refresh in flight: the callers waiting for its outcome.
  std::optional<std::vector<Completion<Tokens>>> refreshWaiters_;
};

// The status check: 2xx passes; otherwise the server's "error" code (or "http_" and the status);
// 401 is `unauthorized` whatever the code.
[[nodiscard]] std::optional<APIError> checkStatus(const std::string& body, int status);

}  // namespace ombrel
