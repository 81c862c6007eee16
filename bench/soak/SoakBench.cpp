// A long run of the host as people leave it: one phone streaming a changing screen, an input every
// second, the session ended and opened again every few minutes. Reports the host's resident
// memory, descriptors and threads at the same point of every session (some seconds into it), so
// that growth shows as a trend, and after the last session has ended. Usage (see run.sh):
//   ombrel-soak-bench [--minutes M] [--reconnect-minutes R] [--settle-seconds S]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "CloudProcess.h"
#include "EndToEnd.h"
#include "ProcessStats.h"

namespace {

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads the value after the first match of the name. The scan stops one short of the last
// argument, so a name with nothing after it yields the fallback, and text that is not a number
// reads as 0.
double doubleOption(int argc, char** argv, const char* name, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return fallback;
}

// One reading of the host process, its three figures taken one after another rather than at a
// single instant.
struct Sample {
  long residentKiB;
  long descriptors;
  long threads;
};

Sample sample(pid_t pid) {
  return {ProcessStats::residentKiB(pid), ProcessStats::openDescriptors(pid),
          ProcessStats::threads(pid)};
}

void print(const char* label, double minutes, const Sample& s) {
  std::printf("  %-14s %6.1f min  %8.1f MiB  %4ld descriptors  %3ld threads\n", label, minutes,
              static_cast<double>(s.residentKiB) / 1024, s.descriptors, s.threads);
}

}  // namespace

int main(int argc, char** argv) {
  // Fractions are kept, so 0.5 means 30 seconds, and the value compares directly with steady clock
  // differences.
  const auto total =
      std::chrono::duration<double, std::ratio<60>>(doubleOption(argc, argv, "--minutes", 60));
  const auto perSession = std::chrono::duration<double, std::ratio<60>>(
      doubleOption(argc, argv, "--reconnect-minutes", 5));
  const auto settle =
      std::chrono::duration<double>(doubleOption(argc, argv, "--settle-seconds", 20));
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs DISPLAY (run.sh starts a private Xvfb)\n");
    return 1;
  }
  // A write to a phone session that has already exited must fail as a call, not kill the bench.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each sample appear at once even when the output goes to a file or pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto folder = makeScratchFolder("ombrel-soak-bench");
  auto cloud = CloudProcess::start();
  XClientProcess client(16, true);
  if (!client.ready()) {
    std::fprintf(stderr, "the X client did not start\n");
    return 1;
  }
  HostProcess host(folder / "host", cloud->url());
  host.start();
  PhoneProcess phone(folder / "phone", cloud->url());
  // The order matters: both sign in to the same account before pairing, and the first step to fail
  // skips the rest.
  if (!host.signIn("soak@localhost") || !phone.signIn("soak@localhost", "Soak Phone") ||
      pairThroughCtl(host, phone, "approve").status != 0) {
    std::fprintf(stderr, "could not set up the host and the phone:\n%s\n", host.log().c_str());
    return 1;
  }
  // Taken once, so every sample describes this same host process.
  const pid_t pid = host.process().pid();
  std::printf(
      "soak on loopback: %.0f minutes, a new session every %.1f minutes, an input a second\n",
      total.count(), perSession.count());
  print("host idle", 0, sample(pid));

  const auto start = Clock::now();
  const auto minutes = [&] {
    return std::chrono::duration<double, std::ratio<60>>(Clock::now() - start).count();
  };
  int session = 0;
  int failures = 0;
  long inputs = 0;
  // Stays empty until some session lasts long enough to be sampled; without it there is no trend
  // to print.
  std::optional<Sample> first;
  Sample last{};
  while (Clock::now() - start < total) {
    ++session;
    auto phoneSession = phone.connect({"--input", "-"});
    if (!phoneSession->waitForLine([](auto& l) { return eventOf(l) == "video"; }, 60s)) {
      std::fprintf(stderr, "session %d showed no picture:\n%s", session,
                   phoneSession->output().c_str());
      ++failures;
      phoneSession->signal(SIGINT);
      phoneSession->wait(30s);
      // The count covers the whole run: two sessions that ended early and one without a picture
      // stop it here.
      if (failures >= 3) break;
      continue;
    }
    const auto sessionStart = Clock::now();
    bool sampled = false;
    bool ended = false;
    // Even turns move the pointer and odd ones press a key. Turn 0 goes to x 0.6, turn 2 to 0.4,
    // turn 4 back to 0.6, so each move changes the position.
    for (int i = 0; Clock::now() - sessionStart < perSession && Clock::now() - start < total; ++i) {
      // A key and a pointer move, as a person typing and pointing now and then.
      phoneSession->write(i % 2 ? std::string("{\"keyPress\":{\"code\":0,\"modifiers\":0}}\n")
                                : "{\"moveTo\":{\"x\":" + std::string(i % 4 ? "0.4" : "0.6") +
                                      ",\"y\":0.5}}\n");
      ++inputs;
      std::this_thread::sleep_for(1s);
      // Sampled once per session, on the first turn past the settle time. A session cut shorter
      // leaves the previous sample as the last.
      if (!sampled && Clock::now() - sessionStart >= settle) {
        sampled = true;
        last = sample(pid);
        if (!first) first = last;
        print(("session " + std::to_string(session)).c_str(), minutes(), last);
      }
      if (phoneSession->poll()) {
        ended = true;
        break;
      }
    }
    if (ended) {
      std::fprintf(stderr, "session %d ended early:\n%s", session, phoneSession->output().c_str());
      ++failures;
    }
    phoneSession->closeInput();
    phoneSession->signal(SIGINT);
    // Waiting here, for up to 30 seconds, keeps the old session from overlapping the next one.
    phoneSession->wait(30s);
  }
  // The same settling time as within a session, so that teardown is not measured.
  std::this_thread::sleep_for(settle);
  const auto after = sample(pid);
  print("after the end", minutes(), after);
  if (first) {
    std::printf(
        "first to last session: %+.1f MiB, %+ld descriptors, %+ld threads; %d sessions, %ld "
        "inputs, %d failed\n",
        static_cast<double>(last.residentKiB - first->residentKiB) / 1024,
        last.descriptors - first->descriptors, last.threads - first->threads, session, inputs,
        failures);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  // Only failed sessions decide the exit status; growth is reported but not judged.
  return failures == 0 ? 0 : 1;
}
