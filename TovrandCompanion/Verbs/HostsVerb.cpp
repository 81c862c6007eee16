// hosts: the paired hosts, each with its presence as the account lists it.
#include <set>

#include "TovrandCompanion/Verbs/Verbs.h"

namespace ombrel::companion {

int runHosts(VerbContext& context) {
  if (!context.profile.device()) return context.fail("not signed in");
  auto config = context.server();
  if (!config) return context.fail("--server takes an http or https URL");
  auto hosts = context.profile.hosts()->all();
  auto api = context.makeAPIClient(*config);
  // The callback holds hosts and context by reference; they stay alive because run() below does
  // not return until quit() is called.
  api->devices([&](APIClient::Result<std::vector<AccountDevice>> devices) {
    if (!devices) {
      context.quit(context.fail("cannot list the account's devices: " + toString(devices.error())));
      return;
    }
    // Presence is joined by device id, so a paired host that the account's list leaves out is
    // still printed, as offline.
    std::set<std::string> online;
    for (const auto& device : *devices) {
      if (device.online) online.insert(device.id);
    }
    for (const auto& host : hosts) {
      context.output.emit(Events::host(host, online.contains(host.deviceId)));
    }
    // Comes after the last host line, since quit() is what lets the verb return.
    context.quit(kExitOk);
  });
  return context.run();
}

}  // namespace ombrel::companion
