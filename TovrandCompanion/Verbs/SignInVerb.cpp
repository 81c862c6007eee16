// sign-in: as a phone signs in, with an identity token from the reference cloud's developer issuer
// handed to the Apple sign-in; the device name and kind are kept in the profile for pairing.
#include "TovrandCompanion/Verbs/Verbs.h"
#include "TovrandKit/SignIn/DeveloperSignIn.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::companion {
namespace {

// Why the developer issuer gave no token; never the token.
std::string issuerFailure(const DeveloperSignInError& error) {
  if (error.kind == DeveloperSignInError::Kind::tokenRefused && error.status != 0) {
    return "the developer issuer answered " + std::to_string(error.status);
  }
  if (error.kind == DeveloperSignInError::Kind::tokenRefused) return error.transport;
  return "the developer issuer gave no token";
}

}  // namespace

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
  auto finish = [&](APIClient::Result<Tokens> tokens) {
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
  };

  // As a browser sign-in would: the token echoes the digest, the cloud is given the value.
  auto nonce = SignInNonce::make();
  auto poster = std::make_shared<MainPoster>(context.queue);
  DeveloperSignIn::fetchIdentityToken(
      context.http, poster, *config, command.email, SignInNonce::digest(nonce),
      [&](DeveloperSignIn::TokenResult token) {
        if (!token) {
          context.quit(context.fail("sign-in failed: " + issuerFailure(token.error())));
          return;
        }
        api->appleSignIn(std::move(*token), nonce, info, finish);
      });
  int status = context.run();
  poster->disable();
  return status;
}

}  // namespace ombrel::companion
