// The companion's verbs, one file each, on a main loop of their own. Each returns the exit status;
// what it has to say goes through the output as it happens.
#pragma once

#include <glib.h>

#include <memory>

#include "TovrandCompanion/Cli/CompanionCommand.h"
#include "TovrandCompanion/Cli/CompanionOutput.h"
#include "TovrandCompanion/Profile/CompanionProfile.h"
#include "TovrandKit/Cloud/APIClient.h"
#include "TovrandKit/Cloud/HttpSession.h"
#include "TovrandKit/Cloud/ServerConfig.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"

namespace ombrel::companion {

// What every verb runs on: the profile, the server, and a GLib main loop with its queue.
class VerbContext {
 public:
  VerbContext(const CompanionCommand& command, CompanionOutput output);
  ~VerbContext();
  VerbContext(const VerbContext&) = delete;
  VerbContext& operator=(const VerbContext&) = delete;

  // --server, else the server of the last sign-in, else the built-in origin; nothing when the
  // given URL is not usable.
  [[nodiscard]] std::optional<ServerConfig> server() const;
  [[nodiscard]] std::shared_ptr<APIClient> makeAPIClient(const ServerConfig& config);

  // Runs the loop until quit(); returns the status given to quit().
  int run();
  void quit(int status);
  int fail(std::string_view message) const;

  const CompanionCommand& command;
  CompanionOutput output;
  CompanionProfile profile;
  GlibMainQueue queue;
  std::shared_ptr<HttpSession> http = HttpSession::create();

 private:
  GMainLoop* loop_;
  int status_ = kExitOk;
  bool quitting_ = false;
};

int runSignIn(VerbContext& context);
int runPair(VerbContext& context);
int runHosts(VerbContext& context);
int runConnect(VerbContext& context);

}  // namespace ombrel::companion
