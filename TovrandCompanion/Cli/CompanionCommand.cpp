/*
 * Turns the argument list into a CompanionCommand in two passes. The first finds the verb; the
 * second checks each option against that verb, stores its value through apply() and collects the
 * remaining words, whose number is then judged by the verb's own rules. The first mistake found
 * ends the parse with a UsageError. Nothing here prints or touches the disk.
 */
#include "TovrandCompanion/Cli/CompanionCommand.h"

#include <charconv>
#include <limits>
#include <vector>

namespace ombrel::companion {
namespace {

struct VerbName {
  std::string_view name;
  Verb verb;
};
constexpr VerbName kVerbs[] = {{"sign-in", Verb::signIn},
                               {"pair", Verb::pair},
                               {"hosts", Verb::hosts},
                               {"connect", Verb::connect},
                               {"help", Verb::help}};

std::unexpected<UsageError> usage(std::string message) {
  return std::unexpected(UsageError{std::move(message)});
}

// The whole text must be a number in range: "3x" leaves an unread x and is refused, and a value
// too large for Int, such as 4294967296 for 32 bits, is reported by from_chars as an error instead
// of wrapping.
template <typename Int>
std::optional<Int> number(std::string_view text, Int least, Int most) {
  Int value{};
  int base = 10;
  // Display ids are often written in hexadecimal, as the X tools print them.
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // from_chars does not accept the prefix itself. "0x42" is read as "42" in base 16, giving 66;
    // a bare "0x" leaves nothing and is refused.
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < least || value > most) return std::nullopt;
  return value;
}

// Options that take a value, by verb; the global ones are valid everywhere.
bool takesValue(Verb verb, std::string_view option) {
  if (option == "--profile" || option == "--server") return true;
  switch (verb) {
    case Verb::signIn:
      return option == "--dev-email" || option == "--kind" || option == "--name";
    case Verb::pair:
      return option == "--wait";
    case Verb::connect:
      return option == "--frames" || option == "--save" || option == "--fps" ||
             option == "--display" || option == "--input";
    case Verb::hosts:
    case Verb::help:
      return false;
  }
  return false;
}

// Relies on takesValue() having accepted the option for this verb. A name without a branch here
// falls through and its value is dropped silently, so a new option must be added in both places.
// When an option is repeated, the last value wins.
std::optional<UsageError> apply(CompanionCommand& c, std::string_view option,
                                const std::string& value) {
  auto bad = [&](std::string_view what) {
    return UsageError{std::string(option) + " takes " + std::string(what)};
  };
  if (option == "--profile") {
    if (value.empty()) return bad("a folder");
    c.profile = value;
  } else if (option == "--server") {
    c.server = value;
  } else if (option == "--dev-email") {
    if (value.empty()) return bad("an email address");
    c.email = value;
  } else if (option == "--kind") {
    auto kind = deviceKindFromString(value);
    // A mac is a known device kind but not one a companion may sign in as, so it gets the same
    // answer as an unknown word.
    if (!kind || *kind == DeviceKind::mac) return bad("phone or tablet");
    c.kind = *kind;
  } else if (option == "--name") {
    if (value.empty()) return bad("a name");
    c.name = value;
  } else if (option == "--wait") {
    auto seconds = number<std::int64_t>(value, 1, 3600);
    if (!seconds) return bad("1 to 3600 seconds");
    c.waitSeconds = *seconds;
  } else if (option == "--frames") {
    auto frames = number<std::uint64_t>(value, 1, std::numeric_limits<std::uint32_t>::max());
    if (!frames) return bad("a positive count");
    c.frames = *frames;
  } else if (option == "--save") {
    if (value.empty()) return bad("a file");
    c.save = value;
  } else if (option == "--fps") {
    auto fps = number<std::int64_t>(value, 1, 1000);
    if (!fps) return bad("1 to 1000");
    c.fps = *fps;
  } else if (option == "--display") {
    // Zero is a valid id here, unlike in the counts and rates above.
    auto id = number<std::uint32_t>(value, 0, std::numeric_limits<std::uint32_t>::max());
    if (!id) return bad("a display id");
    c.display = *id;
  } else if (option == "--input") {
    if (value.empty()) return bad("a file or -");
    c.input = value;
  }
  return std::nullopt;
}

}  // namespace

std::expected<CompanionCommand, UsageError> parseCommandLine(std::span<const std::string> args) {
  CompanionCommand command;
  std::optional<Verb> verb;
  std::vector<std::string> positional;
  // The verb decides which options exist, so it is found first.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a.starts_with("--")) {
      // Skips the value too, or "--profile hosts connect" would take the folder "hosts" for the
      // verb. Options of a single verb get no such skip, so they must follow it: "--frames 3
      // connect" fails with "unknown verb 3".
      if (a == "--profile" || a == "--server") ++i;
      continue;
    }
    for (const auto& v : kVerbs) {
      if (v.name == a) verb = v.verb;
    }
    if (!verb) return usage("unknown verb " + a);
    // Only the first plain word can be the verb; in "connect pair", the second word is a host.
    break;
  }
  if (!verb) return usage("no verb given");
  command.verb = *verb;

  bool verbSeen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--json") {
      command.json = true;
    } else if (a == "--loopback-only" && command.verb == Verb::connect) {
      // For other verbs the flag falls to the next branch and is refused as unknown.
      command.loopbackOnly = true;
    } else if (a.starts_with("--")) {
      if (!takesValue(command.verb, a)) return usage("unknown option " + a);
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      // The next argument is the value whatever it looks like, so "-" can name standard input and
      // "-5" gets the message about the range.
      if (auto error = apply(command, a, args[++i])) return std::unexpected(*error);
    } else if (!verbSeen) {
      // This word is the verb, already settled by the first pass.
      verbSeen = true;
    } else {
      positional.push_back(a);
    }
  }

  switch (command.verb) {
    case Verb::signIn:
      // Empty can only mean not given, since apply() refuses an empty address.
      if (command.email.empty()) return usage("sign-in needs --dev-email");
      if (!positional.empty()) return usage("sign-in takes no arguments");
      break;
    case Verb::pair:
      if (positional.size() != 1) return usage("pair takes one link");
      command.link = positional[0];
      break;
    case Verb::hosts:
    case Verb::help:
      if (!positional.empty()) return usage("unexpected argument " + positional[0]);
      break;
    case Verb::connect:
      if (positional.size() > 1) return usage("connect takes at most one host");
      // Without an argument the host stays unset, which differs from an empty name.
      if (!positional.empty()) command.host = positional[0];
      break;
  }
  return command;
}

std::string_view usageText() {
  return "usage: ombrel-companion [--profile DIR] [--server URL] [--json] VERB ...\n"
         "\n"
         "verbs:\n"
         "  sign-in --dev-email E [--kind phone|tablet] [--name N]\n"
         "  pair LINK [--wait SECONDS]\n"
         "  hosts\n"
         "  connect [HOST] [--frames N] [--save FILE.png] [--fps N] [--display ID]\n"
         "          [--input FILE|-] [--loopback-only]\n";
}

}  // namespace ombrel::companion
