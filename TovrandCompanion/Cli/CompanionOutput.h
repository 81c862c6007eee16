// What the companion prints: one line per event, as text for people or, with --json, as one JSON
// object per line ({"event":…, …}) for scripts and tests. Lines never carry a secret.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "TovrandKit/Protocol/HostEvent.h"
#include "TovrandKit/Protocol/SessionTypes.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Stores/PairedPeer.h"

namespace ombrel::companion {

struct OutputLine {
  std::string event;
  Json fields = Json::object();
  std::string text;
  bool operator==(const OutputLine&) const = default;
};

// Why a pairing did not store the host.
enum class PairRefusal { denied, unanswered, unverified };
inline constexpr EnumNames<PairRefusal, 3> kPairRefusalNames{
    {"denied", "unanswered", "unverified"}};

namespace Events {
[[nodiscard]] OutputLine signedIn(const std::string& deviceId, const std::string& name);
[[nodiscard]] OutputLine paired(const PairedPeer& host);
[[nodiscard]] OutputLine pairRefused(PairRefusal why);
[[nodiscard]] OutputLine host(const PairedPeer& host, bool online);
[[nodiscard]] OutputLine accepted(const std::string& hostName, bool locked);
[[nodiscard]] OutputLine denied(DenyReason reason);
[[nodiscard]] OutputLine hostEvent(const HostEvent& event);
[[nodiscard]] OutputLine video(int width, int height);
[[nodiscard]] OutputLine saved(const std::string& path, int width, int height);
// `byHost`: the host sent the reason; otherwise this side ended the session with it.
[[nodiscard]] OutputLine ended(EndReason reason, bool byHost);
[[nodiscard]] OutputLine failed(std::string_view message);
}  // namespace Events

// The line as printed, without its newline; text has every control character replaced.
[[nodiscard]] std::string render(const OutputLine& line, bool json);

// Writes lines to a stream, flushed at once so that a reader sees each event as it comes.
class CompanionOutput {
 public:
  CompanionOutput(std::FILE* out, bool json) : out_(out), json_(json) {}
  void emit(const OutputLine& line) const;

 private:
  std::FILE* out_;
  bool json_;
};

}  // namespace ombrel::companion
