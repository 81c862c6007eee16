// pair: sends the pairing request for a scanned link on the signaling connection and waits for
// the host's answer; the host is stored only when its answer is approved and verifies. An answer
// that does not verify may come from anyone on the relay's path, so it is passed over and the
// wait goes on for the host's own.
#include "TovrandCompanion/Pairing/PhonePairing.h"
#include "TovrandCompanion/Verbs/Verbs.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"

namespace ombrel::companion {

int runPair(VerbContext& context) {
  auto link = PairingLink::parse(context.command.link);
  if (!link) {
    context.output.emit(Events::failed("not a pairing link"));
    return kExitUsage;
  }
  auto device = context.profile.device();
  if (!device) return context.fail("not signed in");
  auto config = context.server();
  if (!config) return context.fail("--server takes an http or https URL");
  auto identity = context.profile.identity();
  if (!identity) return context.fail(identity.error());
  const auto me = identity->deviceInfo(device->name, device->kind);
  auto hosts = context.profile.hosts();

  // Said at the end of the wait instead of "unanswered", had no verified answer come.
  bool unverifiedSeen = false;

  auto api = context.makeAPIClient(*config);
  auto signaling =
      CloudSignaling::create(api, *config, identity->id(), context.http, context.queue);
  signaling->onMessage = [&](const std::string& from, const std::string& type,
                             const Bytes& payload) {
    auto outcome = PhonePairing::readResult(*link, me, from, type, payload, WallClock::now());
    if (!outcome) return;
    switch (outcome->answer) {
      case PhonePairing::Answer::approved:
        hosts->upsert(*outcome->host);
        context.output.emit(Events::paired(*outcome->host));
        context.quit(kExitOk);
        break;
      case PhonePairing::Answer::denied:
        context.output.emit(Events::pairRefused(PairRefusal::denied));
        context.quit(kExitFailed);
        break;
      case PhonePairing::Answer::unverified:
        unverifiedSeen = true;
        break;
    }
  };
  signaling->onPeerError = [&](const std::string& code) {
    context.quit(context.fail(code == "peer_offline" ? "the host is offline"
                                                     : "the relay refused the request: " + code));
  };
  auto timeout = context.queue.postAfter(std::chrono::seconds(context.command.waitSeconds), [&] {
    context.output.emit(
        Events::pairRefused(unverifiedSeen ? PairRefusal::unverified : PairRefusal::unanswered));
    context.quit(kExitFailed);
  });
  signaling->start();
  // The connection keeps the request in its outbox until it is online.
  signaling->send(link->macId, std::string(PhonePairing::kRequestType),
                  PhonePairing::request(*link, me));
  int status = context.run();
  timeout.cancel();
  signaling->onMessage = nullptr;
  signaling->onPeerError = nullptr;
  signaling->stop();
  return status;
}

}  // namespace ombrel::companion
