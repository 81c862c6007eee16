// The control socket's protocol: one JSON request and one JSON answer per line, between a running
// instance and `ombrel ctl`. Verbs, their argument members and the answer shape come from one
// table, so the server's decoder and the client's encoder cannot drift apart. Pure functions,
// any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrandKit/Runtime/Json.h"

namespace ombrel {

enum class ControlVerb {
  status,
  signIn,
  signOut,
  pause,
  resume,
  stayAwake,
  launchAtLogin,
  pair,
  cancel,
  approve,
  deny,
  disconnect,
  devices,
  remove,
  openUrl,
  // Answered when the outcome of the pairing or sign-in that the same client started is known.
  wait,
};

// What a verb carries besides its name.
enum class ControlArgument {
  none,
  onOff,         // "on": boolean
  text,          // a required non-empty string member
  optionalText,  // the same member, may be absent
  waitTarget,    // "for": "pair" or "sign-in"
};

struct ControlVerbInfo {
  ControlVerb verb;
  std::string_view name;  // on the wire and on the command line
  ControlArgument argument;
  std::string_view member;  // the argument's member name, empty for none
};

struct ControlRequest {
  ControlVerb verb = ControlVerb::status;
  bool on = false;      // stay-awake, launch-at-login
  std::string value{};  // sign-in's developer e-mail, remove's device id, open-url's URL
  std::optional<ControlVerb> waitFor{};  // wait: pair or signIn

  bool operator==(const ControlRequest&) const = default;
};

// Error codes of failed answers. The handler may use codes of its own beside these.
namespace ControlErrorCode {
inline constexpr std::string_view malformed = "malformed";
inline constexpr std::string_view unknownVerb = "unknownVerb";
inline constexpr std::string_view badArgument = "badArgument";
inline constexpr std::string_view lineTooLong = "lineTooLong";
inline constexpr std::string_view refused = "refused";
inline constexpr std::string_view nothingToWaitFor = "nothingToWaitFor";
}  // namespace ControlErrorCode

// {"ok":true, <fields>...} or {"ok":false,"error":<code>,"message":<text>}.
struct ControlAnswer {
  bool ok = true;
  std::string error{};
  std::string message{};
  Json fields = Json::object();  // a success's members besides "ok"

  [[nodiscard]] static ControlAnswer success(Json fields = Json::object());
  [[nodiscard]] static ControlAnswer failure(std::string_view code, std::string message);

  bool operator==(const ControlAnswer&) const = default;
};

namespace ControlProtocol {

// The longest request line the server reads, newline excluded.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// The longest answer line the client reads (a long device list still fits).
inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;

[[nodiscard]] std::span<const ControlVerbInfo> verbs();
[[nodiscard]] const ControlVerbInfo& info(ControlVerb verb);
[[nodiscard]] std::optional<ControlVerb> verbNamed(std::string_view name);

// A request line (without its newline). The failure is the answer to send back; its message
// names the member at fault but never quotes the request's values (a URL may carry a code).
[[nodiscard]] std::expected<ControlRequest, ControlAnswer> decodeRequest(std::string_view line);
// One line, newline excluded.
[[nodiscard]] std::string encodeRequest(const ControlRequest& request);

[[nodiscard]] std::string encodeAnswer(const ControlAnswer& answer);
[[nodiscard]] Decoded<ControlAnswer> decodeAnswer(std::string_view line);

}  // namespace ControlProtocol
}  // namespace ombrel
