// sign-in: the developer sign-in of the reference cloud, as a phone would use it; the device name
// and kind are kept in the profile for pairing.
#include "TovrandCompanion/Verbs/Verbs.h"

namespace ombrel::companion {

int runSignIn(VerbContext& context) {
  const auto& command = context.command;
  auto config = context.server();
  if (!config) return context.fail("--server takes an http or https URL");
  auto identity = context.profile.identity();
  if (!identity) return context.fail(identity.error());
  auto previous = context.profile.device();
  std::string name = command.name.value_or(previous ? previous->name : "Ombrel Companion");
  auto info = identity->deviceInfo(name, command.kind);

  auto api = context.makeAPIClient(*config);
  api->devSignIn(command.email, info, [&](APIClient::Result<Tokens> tokens) {
    if (!tokens) {
      context.quit(context.fail("sign-in failed: " + toString(tokens.error())));
      return;
    }
    auto saved = context.profile.saveDevice({config->baseURL, name, command.kind});
    if (!saved) {
      context.quit(context.fail(saved.error()));
      return;
    }
    context.output.emit(Events::signedIn(identity->id(), name));
    context.quit(kExitOk);
  });
  return context.run();
}

}  // namespace ombrel::companion
