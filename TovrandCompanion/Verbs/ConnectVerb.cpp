// connect: one session with a paired host, printing its events as they come, with input lines
// from a file or standard input. Ends when the host ends it, after --frames decoded frames, or on
// SIGINT/SIGTERM (the host is told "userEnded").
#include <glib-unix.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "TovrandCompanion/Session/CompanionSession.h"
#include "TovrandCompanion/Verbs/Verbs.h"
#include "TovrandKit/CloudSignaling/CloudSignaling.h"

namespace ombrel::companion {
namespace {

// The host named on the command line (by id or name), else the one paired last.
std::optional<PairedPeer> chooseHost(const std::vector<PairedPeer>& hosts,
                                     const std::optional<std::string>& wanted) {
  if (!wanted) {
    if (hosts.empty()) return std::nullopt;
    return hosts.back();
  }
  for (const auto& host : hosts) {
    if (host.deviceId == *wanted) return host;
  }
  for (const auto& host : hosts) {
    if (host.name == *wanted) return host;
  }
  return std::nullopt;
}

bool loopbackFromEnvironment() {
  const char* value = std::getenv("OMBREL_ICE_LOOPBACK_ONLY");
  return value && std::string_view(value) == "1";
}

// Lines are read on a thread of their own and handed to the session on the main loop.
void readInput(const std::string& source, MainQueue& queue,
               const std::weak_ptr<CompanionSession>& weak, const CompanionOutput& output) {
  std::ifstream file;
  std::istream* in = &std::cin;
  if (source != "-") {
    file.open(source);
    in = &file;
  }
  std::string line;
  while (*in && std::getline(*in, line)) {
    if (line.empty()) continue;
    queue.post([weak, line, output] {
      auto session = weak.lock();
      if (!session) return;
      auto json = JsonCoding::parse(line);
      auto input = json ? RemoteInput::fromJson(*json)
                        : Decoded<RemoteInput>(std::unexpected(DecodeError{"line"}));
      if (!input) {
        output.emit(Events::failed("ignored an input line that is not a remote input"));
        return;
      }
      session->sendInput(*input);
    });
  }
  const bool unreadable = source != "-" && !file.is_open();
  queue.post([weak, unreadable, output, source] {
    if (unreadable) output.emit(Events::failed("cannot read " + source));
    if (auto session = weak.lock()) session->inputEnded();
  });
}

}  // namespace

int runConnect(VerbContext& context) {
  const auto& command = context.command;
  auto device = context.profile.device();
  if (!device) return context.fail("not signed in");
  auto config = context.server();
  if (!config) return context.fail("--server takes an http or https URL");
  auto identity = context.profile.identity();
  if (!identity) return context.fail(identity.error());
  auto hosts = context.profile.hosts();
  auto host = chooseHost(hosts->all(), command.host);
  if (!host) {
    return context.fail(command.host ? "no paired host " + *command.host : "no paired host");
  }
  if (!PeerSession::sharedFactory()->usable())
    return context.fail("GStreamer elements are missing");

  auto api = context.makeAPIClient(*config);
  auto signaling =
      CloudSignaling::create(api, *config, identity->id(), context.http, context.queue);
  MessageSealer sealer(*identity, [] { return WallClock::now(); });
  CompanionSession::Options options{
      .frames = command.frames,
      .frameRate = command.fps,
      .display = command.display,
      .save = command.save,
      .loopbackOnly = command.loopbackOnly || loopbackFromEnvironment(),
      .inputPending = command.input.has_value(),
  };
  auto session =
      CompanionSession::create(context.queue, std::move(sealer), hosts, *host, api, options);
  session->send = [signaling](const std::string& to, const std::string& type,
                              const Bytes& payload) { signaling->send(to, type, payload); };
  session->onEvent = [&](const OutputLine& line) { context.output.emit(line); };
  // The last message (our sessionEnd) leaves the outbox before the process does; a moment more
  // lets the socket write it.
  std::function<void(int)> leaveWhenSent = [&](int status) {
    if (signaling->outboxSize() == 0) {
      context.queue.postAfter(std::chrono::milliseconds(300),
                              [&, status] { context.quit(status); });
    } else {
      context.queue.postAfter(std::chrono::milliseconds(50),
                              [&, status] { leaveWhenSent(status); });
    }
  };
  session->onFinished = leaveWhenSent;
  signaling->onMessage = [weak = std::weak_ptr(session)](const std::string& from,
                                                         const std::string& type,
                                                         const Bytes& payload) {
    if (auto s = weak.lock()) s->handleFrame(from, type, payload);
  };

  signaling->onPeerError = [weak = std::weak_ptr(session)](const std::string& code) {
    if (auto s = weak.lock()) s->handlePeerError(code);
  };

  auto stop = [](gpointer data) -> gboolean {
    static_cast<CompanionSession*>(data)->end(EndReason::userEnded);
    return G_SOURCE_CONTINUE;
  };
  auto interrupt = g_unix_signal_add(SIGINT, stop, session.get());
  auto terminate = g_unix_signal_add(SIGTERM, stop, session.get());

  context.queue.post([&] {
    signaling->start();
    session->start();
  });
  if (command.input) {
    std::thread(readInput, *command.input, std::ref(context.queue), std::weak_ptr(session),
                context.output)
        .detach();
  }
  int status = context.run();

  g_source_remove(interrupt);
  g_source_remove(terminate);
  // Torn down inside the loop's context, where the peer session's thread checks expect it.
  auto* loopContext = g_main_context_default();
  g_main_context_acquire(loopContext);
  signaling->onMessage = nullptr;
  signaling->onPeerError = nullptr;
  signaling->stop();
  session.reset();
  g_main_context_release(loopContext);
  // The input thread may still block on its read; leave without waiting for it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace ombrel::companion
