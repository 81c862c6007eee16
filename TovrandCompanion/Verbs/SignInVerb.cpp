// sign-in: as a phone signs in, with an identity token from the reference cloud's developer issuer
// handed to the Apple sign-in; the device name and kind are kept in the profile for pairing.
#include "TovrandCompanion/Verbs/Verbs.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/SignIn/SignInNonce.h"

namespace ombrel::companion {
namespace {

// The developer issuer's answer for `email`: the identity token, or why there is none. The text
// never holds the token.
using IssuedToken = std::expected<std::string, std::string>;

IssuedToken readIssuedToken(const HttpResult& result) {
  if (!result) return std::unexpected(result.error().message);
  if (result->status != 200) {
    return std::unexpected("the developer issuer answered " + std::to_string(result->status));
  }
  auto body = JsonCoding::parse(result->body);
  if (!body || !body->is_object()) return std::unexpected("the developer issuer gave no token");
  auto token = JsonCoding::string(*body, "id_token");
  if (!token || token->empty()) return std::unexpected("the developer issuer gave no token");
  return *token;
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
  HttpRequest request;
  request.method = "POST";
  request.url = config->url("/dev/token");
  request.headers.emplace_back("Content-Type", "application/json");
  request.body =
      JsonCoding::dump(Json{{"email", command.email}, {"nonce", SignInNonce::digest(nonce)}});
  auto poster = std::make_shared<MainPoster>(context.queue);
  context.http->perform(std::move(request), poster, [&](HttpResult result) {
    auto token = readIssuedToken(result);
    if (!token) {
      context.quit(context.fail("sign-in failed: " + token.error()));
      return;
    }
    api->appleSignIn(std::move(*token), nonce, info, finish);
  });
  int status = context.run();
  poster->disable();
  return status;
}

}  // namespace ombrel::companion
