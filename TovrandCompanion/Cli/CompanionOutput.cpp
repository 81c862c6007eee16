/*
 * Turns what happens in the companion into output lines. The functions in Events each build one
 * OutputLine that holds the same event twice, as JSON fields and as a finished sentence, without
 * printing or cleaning anything. render then picks one of the two forms, and CompanionOutput::emit
 * writes it with a newline and flushes. Text from outside is made printable in render, so a line
 * must pass through there before it reaches a terminal.
 */
#include "TovrandCompanion/Cli/CompanionOutput.h"

#include "TovrandKit/Runtime/TerminalText.h"

namespace ombrel::companion {
namespace Events {

OutputLine signedIn(const std::string& deviceId, const std::string& name) {
  return {"signedIn",
          {{"deviceId", deviceId}, {"name", name}},
          "signed in as " + name + " (" + deviceId + ")"};
}

OutputLine paired(const PairedPeer& host) {
  return {"paired",
          {{"hostId", host.deviceId}, {"name", host.name}},
          "paired with " + host.name + " (" + host.deviceId + ")"};
}

OutputLine pairRefused(PairRefusal why) {
  std::string text;
  // There is no default case: a new refusal without a case of its own would print "not paired: "
  // with nothing after it. It needs a name in kPairRefusalNames as well.
  switch (why) {
    case PairRefusal::denied:
      text = "the host's user did not allow this device";
      break;
    case PairRefusal::unanswered:
      text = "the host did not answer";
      break;
    case PairRefusal::unverified:
      text = "the host's answer does not verify against the link";
      break;
  }
  return {"pairRefused", {{"reason", kPairRefusalNames.name(why)}}, "not paired: " + text};
}

OutputLine host(const PairedPeer& host, bool online) {
  return {"host",
          {{"id", host.deviceId}, {"name", host.name}, {"online", online}},
          host.deviceId + "  " + host.name + "  " + (online ? "online" : "offline")};
}

// The host's name appears in the text only; the JSON form carries just the lock state.
OutputLine accepted(const std::string& hostName, bool locked) {
  return {"accepted",
          {{"locked", locked}},
          hostName + " accepted" + (locked ? " (screen locked)" : "")};
}

OutputLine denied(DenyReason reason) {
  return {"denied", {{"reason", toString(reason)}}, "refused: " + std::string(toString(reason))};
}

// Tries Hello, then DisplayChanged, and takes whatever remains to be Locked.
OutputLine hostEvent(const HostEvent& event) {
  if (const auto* hello = event.as<HostEvent::Hello>()) {
    Json displays = Json::array();
    std::string list;
    for (const auto& d : hello->displays) {
      displays.push_back(d.toJson());
      list += " " + std::to_string(d.id) + " \"" + d.name + "\" " + std::to_string(d.width) + "x" +
              std::to_string(d.height) + ";";
    }
    // Each display adds a leading space and a closing semicolon, so two give ` 7 "Display 7"
    // 1280x800; 9 "Side" 640x480;` and the last semicolon is cut here. With no displays the list
    // is empty, and pop_back on an empty string is undefined, hence the check.
    if (!list.empty()) list.pop_back();
    return {"hello",
            {{"displays", std::move(displays)},
             {"displayId", hello->displayId},
             {"frameRate", hello->frameRate},
             {"locked", hello->locked}},
            "hello: display " + std::to_string(hello->displayId) + " at " +
                std::to_string(hello->frameRate) + " fps, " +
                (hello->locked ? "locked" : "unlocked") + "; displays:" + list};
  }
  if (const auto* changed = event.as<HostEvent::DisplayChanged>()) {
    return {"displayChanged",
            {{"displayId", changed->displayId}},
            "display changed to " + std::to_string(changed->displayId)};
  }
  // std::get throws when the event holds another alternative, so a new kind of event needs its own
  // branch above this line.
  const auto& locked = std::get<HostEvent::Locked>(event.value);
  return {
      "locked", {{"locked", locked.locked}}, locked.locked ? "screen locked" : "screen unlocked"};
}

OutputLine video(int width, int height) {
  return {"video",
          {{"width", width}, {"height", height}},
          "video " + std::to_string(width) + "x" + std::to_string(height)};
}

OutputLine saved(const std::string& path, int width, int height) {
  return {"saved",
          {{"path", path}, {"width", width}, {"height", height}},
          "saved " + std::to_string(width) + "x" + std::to_string(height) + " frame to " + path};
}

OutputLine ended(EndReason reason, bool byHost) {
  return {"ended",
          {{"reason", toString(reason)}, {"byHost", byHost}},
          std::string("session ended") + (byHost ? " by the host: " : ": ") +
              std::string(toString(reason))};
}

OutputLine failed(std::string_view message) {
  return {"error", {{"message", message}}, "error: " + std::string(message)};
}

}  // namespace Events

std::string render(const OutputLine& line, bool json) {
  // Names and codes in the text come from the link, the host and the relay; a control character
  // among them would act on the terminal. JSON escapes them itself.
  if (!json) return TerminalText::printable(line.text);
  // "event" goes in first and the fields follow in the order they were built; the tests compare
  // the exact string. A field that is itself called "event" would overwrite the event's name.
  Json object{{"event", line.event}};
  for (const auto& [key, value] : line.fields.items()) object[key] = value;
  return JsonCoding::dump(object);
}

void CompanionOutput::emit(const OutputLine& line) const {
  auto text = render(line, json_);
  // The line is passed as an argument, never as the format, so a percent sign in a name prints as
  // it is.
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

}  // namespace ombrel::companion
