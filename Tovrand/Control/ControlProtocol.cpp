/*
 * Translates between ControlRequest or ControlAnswer values and single lines of JSON. Both
 * directions for requests look up the verb in kVerbs and switch on its argument kind, so a table
 * row decides which member is written, read and checked. decodeRequest() checks size, JSON shape,
 * verb and argument in that order and reports the first failure as an answer ready to send.
 * Answers do without the table: "ok" decides which other members count.
 */
#include "Tovrand/Control/ControlProtocol.h"

#include <algorithm>
#include <array>
#include <utility>

namespace ombrel {
namespace {

using enum ControlArgument;

// A new verb needs a row here: info() gives the first row for a verb it cannot find, so the verb
// would be encoded as "status".
constexpr std::array kVerbs = {
    ControlVerbInfo{ControlVerb::status, "status", none, ""},
    ControlVerbInfo{ControlVerb::signIn, "sign-in", optionalText, "devEmail"},
    ControlVerbInfo{ControlVerb::signOut, "sign-out", none, ""},
    ControlVerbInfo{ControlVerb::pause, "pause", none, ""},
    ControlVerbInfo{ControlVerb::resume, "resume", none, ""},
    ControlVerbInfo{ControlVerb::stayAwake, "stay-awake", onOff, "on"},
    ControlVerbInfo{ControlVerb::launchAtLogin, "launch-at-login", onOff, "on"},
    ControlVerbInfo{ControlVerb::pair, "pair", none, ""},
    ControlVerbInfo{ControlVerb::cancel, "cancel", none, ""},
    ControlVerbInfo{ControlVerb::approve, "approve", none, ""},
    ControlVerbInfo{ControlVerb::deny, "deny", none, ""},
    ControlVerbInfo{ControlVerb::disconnect, "disconnect", none, ""},
    ControlVerbInfo{ControlVerb::devices, "devices", none, ""},
    ControlVerbInfo{ControlVerb::remove, "remove", text, "id"},
    ControlVerbInfo{ControlVerb::openUrl, "open-url", text, "url"},
    ControlVerbInfo{ControlVerb::wait, "wait", waitTarget, "for"},
};

// The verbs whose outcome a client can wait for.
constexpr std::array kWaitable = {ControlVerb::pair, ControlVerb::signIn};

// Names the verb and the member but not the value, as in: remove: "id" must be a non-empty string.
ControlAnswer badArgument(std::string_view verb, std::string_view member, std::string_view what) {
  return ControlAnswer::failure(
      ControlErrorCode::badArgument,
      std::string(verb) + ": \"" + std::string(member) + "\" " + std::string(what));
}

}  // namespace

// Fields that are not an object are replaced by an empty one, and an "ok" among them is dropped,
// so {"ok":false,"title":"x"} keeps the title alone.
ControlAnswer ControlAnswer::success(Json fields) {
  ControlAnswer answer;
  answer.fields = fields.is_object() ? std::move(fields) : Json::object();
  answer.fields.erase("ok");
  return answer;
}

ControlAnswer ControlAnswer::failure(std::string_view code, std::string message) {
  ControlAnswer answer;
  answer.ok = false;
  answer.error = std::string(code);
  answer.message = std::move(message);
  return answer;
}

namespace ControlProtocol {

std::span<const ControlVerbInfo> verbs() {
  return kVerbs;
}

const ControlVerbInfo& info(ControlVerb verb) {
  for (const auto& entry : kVerbs) {
    if (entry.verb == verb) return entry;
  }
  return kVerbs.front();
}

// Matches the exact spelling: "Status" finds nothing.
std::optional<ControlVerb> verbNamed(std::string_view name) {
  for (const auto& entry : kVerbs) {
    if (entry.name == name) return entry.verb;
  }
  return std::nullopt;
}

std::expected<ControlRequest, ControlAnswer> decodeRequest(std::string_view line) {
  // Checked before parsing, so that a long line gets its own code instead of "malformed"; a line
  // of exactly 65536 bytes still passes.
  if (line.size() > kMaxRequestBytes) {
    return std::unexpected(
        ControlAnswer::failure(ControlErrorCode::lineTooLong, "the request is too long"));
  }
  auto parsed = JsonCoding::parse(line, {.maxBytes = kMaxRequestBytes});
  if (!parsed || !parsed->is_object()) {
    return std::unexpected(
        ControlAnswer::failure(ControlErrorCode::malformed, "the request is not a JSON object"));
  }
  const Json& object = *parsed;
  const Json* verbMember = JsonCoding::optionalMember(object, "verb");
  if (verbMember == nullptr || !verbMember->is_string()) {
    return std::unexpected(
        ControlAnswer::failure(ControlErrorCode::malformed, "the request has no \"verb\" string"));
  }
  auto verb = verbNamed(verbMember->get_ref<const std::string&>());
  if (!verb) {
    return std::unexpected(ControlAnswer::failure(ControlErrorCode::unknownVerb,
                                                  "the verb is not one this host knows"));
  }
  const ControlVerbInfo& verbInfo = info(*verb);
  ControlRequest request;
  request.verb = *verb;
  // Members that the verb does not use are ignored, not refused.
  const Json* argument =
      verbInfo.member.empty() ? nullptr : JsonCoding::optionalMember(object, verbInfo.member);
  switch (verbInfo.argument) {
    case none:
      break;
    case onOff:
      if (argument == nullptr || !argument->is_boolean()) {
        return std::unexpected(
            badArgument(verbInfo.name, verbInfo.member, "must be true or false"));
      }
      request.on = argument->get<bool>();
      break;
    case text:
    case optionalText:
      // An absent devEmail is fine, but an empty one is not: "devEmail":"" is refused just like an
      // empty id.
      if (argument == nullptr && verbInfo.argument == optionalText) break;
      if (argument == nullptr || !argument->is_string() ||
          argument->get_ref<const std::string&>().empty()) {
        return std::unexpected(
            badArgument(verbInfo.name, verbInfo.member, "must be a non-empty string"));
      }
      request.value = argument->get<std::string>();
      break;
    case waitTarget: {
      std::optional<ControlVerb> target;
      if (argument != nullptr && argument->is_string()) {
        target = verbNamed(argument->get_ref<const std::string&>());
      }
      // An absent member, a value of another type and an unknown name leave target empty; a known
      // verb such as "status" fails the second test. The order matters, since *target needs a
      // value.
      if (!target || std::ranges::find(kWaitable, *target) == kWaitable.end()) {
        return std::unexpected(
            badArgument(verbInfo.name, verbInfo.member, "must be \"pair\" or \"sign-in\""));
      }
      request.waitFor = target;
      break;
    }
  }
  return request;
}

// Checks nothing: an empty value for a text verb is written as it is and refused by
// decodeRequest().
std::string encodeRequest(const ControlRequest& request) {
  const ControlVerbInfo& verbInfo = info(request.verb);
  Json object = Json::object();
  object["verb"] = verbInfo.name;
  switch (verbInfo.argument) {
    case none:
      break;
    case onOff:
      object[std::string(verbInfo.member)] = request.on;
      break;
    case text:
      object[std::string(verbInfo.member)] = request.value;
      break;
    case optionalText:
      // Left out when empty, because the decoder takes an absent member but refuses an empty
      // string.
      if (!request.value.empty()) object[std::string(verbInfo.member)] = request.value;
      break;
    case waitTarget:
      // A wait without a target is sent as a wait for `pair`.
      object[std::string(verbInfo.member)] = info(request.waitFor.value_or(ControlVerb::pair)).name;
      break;
  }
  return JsonCoding::dump(object);
}

std::string encodeAnswer(const ControlAnswer& answer) {
  Json object = Json::object();
  object["ok"] = answer.ok;
  if (answer.ok) {
    for (const auto& [key, value] : answer.fields.items()) {
      // fields is public and can be filled without success(), so "ok" is skipped here too; it
      // would overwrite the true set above.
      if (key != "ok") object[key] = value;
    }
  } else {
    object["error"] = answer.error;
    object["message"] = answer.message;
  }
  return JsonCoding::dump(object);
}

// A failure needs both "error" and "message" and loses its other members; a success keeps whatever
// stands beside "ok".
Decoded<ControlAnswer> decodeAnswer(std::string_view line) {
  OMBREL_TRY(object, JsonCoding::parse(line, {.maxBytes = kMaxAnswerBytes}));
  if (!object.is_object()) return std::unexpected(JsonCoding::error("", "not an object"));
  OMBREL_TRY(ok, JsonCoding::boolean(object, "ok"));
  if (!ok) {
    OMBREL_TRY(error, JsonCoding::string(object, "error"));
    OMBREL_TRY(message, JsonCoding::string(object, "message"));
    return ControlAnswer::failure(error, std::move(message));
  }
  Json fields = std::move(object);
  fields.erase("ok");
  return ControlAnswer::success(std::move(fields));
}

}  // namespace ControlProtocol
}  // namespace ombrel
