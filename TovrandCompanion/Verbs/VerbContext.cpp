/*
 * Holds the main loop that a verb runs on: the verb starts its asynchronous work, blocks in run(),
 * and a callback ends it with quit(), whose status run() returns.
 */
#include "TovrandCompanion/Verbs/Verbs.h"

namespace ombrel::companion {

VerbContext::VerbContext(const CompanionCommand& c, CompanionOutput o)
    : command(c),
      output(o),
      profile(c.profile.empty() ? CompanionProfile::defaultFolder() : c.profile),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

VerbContext::~VerbContext() {
  g_main_loop_unref(loop_);
}

std::optional<ServerConfig> VerbContext::server() const {
  // A --server value that does not parse is not replaced by the stored or built-in server.
  if (command.server) return ServerConfig::fromString(*command.server);
  if (auto device = profile.device()) return ServerConfig::fromString(device->server);
  return ServerConfig::builtIn();
}

std::shared_ptr<APIClient> VerbContext::makeAPIClient(const ServerConfig& config) {
  return APIClient::create(config, profile.tokens(), http, queue);
}

int VerbContext::run() {
  g_main_loop_run(loop_);
  return status_;
}

void VerbContext::quit(int status) {
  // The first outcome counts; a late event cannot change it.
  if (quitting_) return;
  quitting_ = true;
  status_ = status;
  g_main_loop_quit(loop_);
}

// Reports and returns the failed status but leaves the loop running; callbacks pass the result to
// quit().
int VerbContext::fail(std::string_view message) const {
  output.emit(Events::failed(message));
  return kExitFailed;
}

}  // namespace ombrel::companion
