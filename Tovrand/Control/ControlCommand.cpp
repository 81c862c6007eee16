/*
 * Turns the words after `ctl` into one or two requests, sends them over a single connection and
 * prints what comes back. parse() checks the whole command line before run() connects, so a usage
 * error sends nothing. run() then exchanges the requests in order and stops at the first that
 * fails or is refused. Answers go to out, either as JSON lines or through printHuman(), which
 * cleans the host's text for a terminal; complaints go to err.
 */
#include "Tovrand/Control/ControlCommand.h"

#include <string>
#include <vector>

#include "Tovrand/Control/ControlClient.h"
#include "Tovrand/Control/ControlProtocol.h"
#include "Tovrand/Pairing/TerminalQrCode.h"
#include "TovrandKit/Runtime/TerminalText.h"

namespace ombrel::ControlCommand {
namespace {

// Written by hand, apart from the protocol's verb table: a verb added or renamed there needs its
// line here too.
constexpr std::string_view kUsage =
    "usage: ombrel ctl VERB [--json]\n"
    "verbs:\n"
    "  status                      this computer's state\n"
    "  sign-in [--dev-email E]     sign in on the web and wait for the outcome\n"
    "  sign-out\n"
    "  pause | resume              go offline or back online\n"
    "  stay-awake on|off           keep the display awake while online\n"
    "  launch-at-login on|off\n"
    "  pair [--no-wait]            show a pairing link and QR code, wait for the outcome\n"
    "  cancel                      withdraw the pairing link\n"
    "  approve | deny              answer the pairing question\n"
    "  disconnect                  end the remote session\n"
    "  devices                     paired and account devices\n"
    "  remove ID                   remove a device\n"
    "  open-url URL                hand a sign-in callback URL to the host\n"
    "also: ombrel open-url URL\n";

// Holds the verb's own request and, for pair and sign-in without --no-wait, a wait for its
// outcome.
struct CommandLine {
  std::vector<ControlRequest> requests;  // sent in order on one connection
  bool json = false;
};

std::expected<CommandLine, std::string> parse(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return std::unexpected(std::string("no verb given"));
  auto verb = ControlProtocol::verbNamed(arguments[0]);
  // wait belongs to the protocol, but parse() adds it by itself further down; typed by a person it
  // counts as unknown.
  if (!verb || *verb == ControlVerb::wait) {
    return std::unexpected("unknown verb \"" + std::string(arguments[0]) + "\"");
  }
  CommandLine line;
  ControlRequest request{.verb = *verb};
  bool noWait = false;
  std::vector<std::string_view> positional;
  // The first word has been taken as the verb; after it, options and plain words may come in any
  // order.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument == "--json") {
      line.json = true;
    } else if (argument == "--no-wait" &&
               (*verb == ControlVerb::pair || *verb == ControlVerb::signIn)) {
      // For other verbs the flag falls through to the unknown-option error, as in `status
      // --no-wait`.
      noWait = true;
    } else if (*verb == ControlVerb::signIn && argument == "--dev-email") {
      // Steps on to the option's value, and must test the bound before reading it: for `sign-in
      // --dev-email`, i goes from 1 to 2, which equals the size, so the value is missing.
      if (++i == arguments.size() || arguments[i].empty()) {
        return std::unexpected(std::string("--dev-email needs a value"));
      }
      request.value = arguments[i];
    } else if (*verb == ControlVerb::signIn && argument.starts_with("--dev-email=")) {
      request.value = argument.substr(std::string_view("--dev-email=").size());
      if (request.value.empty()) return std::unexpected(std::string("--dev-email needs a value"));
    } else if (argument.starts_with("--") && argument.size() > 2) {
      return std::unexpected("unknown option " + std::string(argument));
    } else {
      // Single-dash words and a bare `--` also land here and are judged by the count below.
      positional.push_back(argument);
    }
  }
  const auto& verbInfo = ControlProtocol::info(*verb);
  // optionalText wants 0 plain words: such a value comes only through an option, as with sign-in's
  // --dev-email.
  const std::size_t wanted =
      verbInfo.argument == ControlArgument::onOff || verbInfo.argument == ControlArgument::text ? 1
                                                                                                : 0;
  if (positional.size() != wanted) {
    return std::unexpected(std::string(verbInfo.name) +
                           (wanted == 0 ? " takes no argument" : " takes one argument"));
  }
  if (verbInfo.argument == ControlArgument::onOff) {
    // The count check above guarantees that positional[0] exists.
    if (positional[0] != "on" && positional[0] != "off") {
      return std::unexpected(std::string(verbInfo.name) + " takes on or off");
    }
    request.on = positional[0] == "on";
  } else if (verbInfo.argument == ControlArgument::text) {
    // A quoted empty word, as in `remove ""`, passes the count check and has to be caught here.
    if (positional[0].empty())
      return std::unexpected(std::string(verbInfo.name) + ": empty argument");
    request.value = positional[0];
  }
  line.requests.push_back(request);
  // `pair` becomes {pair, wait for pair}; `pair --no-wait` stays {pair}.
  if ((*verb == ControlVerb::pair || *verb == ControlVerb::signIn) && !noWait) {
    line.requests.push_back(ControlRequest{.verb = ControlVerb::wait, .waitFor = *verb});
  }
  return line;
}

// Answers carry names that phones and the cloud chose; a person's terminal gets them made safe.
std::string scalar(const Json& value) {
  if (value.is_string()) return TerminalText::printable(value.get_ref<const std::string&>());
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  // Numbers, nulls, arrays and objects are shown as JSON text, cleaned as well because strings
  // nested in them come from the same outside sources.
  return TerminalText::printable(JsonCoding::dump(value));
}

// Prints one line per device, such as `  D1  Pixel  online`. An empty list, or a value that is no
// array, shows as (none); entries that are not objects are skipped.
void printDevices(std::string_view heading, const Json& list, std::ostream& out) {
  out << heading << ":\n";
  if (!list.is_array() || list.empty()) {
    out << "  (none)\n";
    return;
  }
  for (const Json& device : list) {
    if (!device.is_object()) continue;
    // A missing member gives empty text, which is how a device without a kind loses its brackets.
    auto text = [&](std::string_view key) {
      const Json* member = JsonCoding::optionalMember(device, key);
      return member != nullptr ? scalar(*member) : std::string();
    };
    const Json* online = JsonCoding::optionalMember(device, "online");
    out << "  " << text("id") << "  " << text("name");
    if (auto kind = text("kind"); !kind.empty()) out << " (" << kind << ")";
    // Without a boolean `online` neither state is claimed.
    if (online != nullptr && online->is_boolean()) {
      out << (online->get<bool>() ? "  online" : "  offline");
    }
    out << '\n';
  }
}

// What a person reads: the answer's title or message first, then what the verb brings (the
// sign-in page, the pairing link and its QR code, the device lists), then any other member.
void printHuman(const ControlAnswer& answer, const Environment& environment) {
  std::ostream& out = environment.out;
  const Json& fields = answer.fields;
  for (std::string_view key : {"title", "message"}) {
    if (const Json* value = JsonCoding::optionalMember(fields, key)) out << scalar(*value) << '\n';
  }
  if (const Json* url = JsonCoding::optionalMember(fields, "url"); url && url->is_string()) {
    out << "Sign in at: " << scalar(*url) << '\n';
  }
  if (const Json* link = JsonCoding::optionalMember(fields, "link"); link && link->is_string()) {
    // The QR code is built from the link exactly as received, since a cleaned copy could lead
    // elsewhere; only the printed line is cleaned.
    const auto& text = link->get_ref<const std::string&>();
    out << "Pairing link: " << scalar(*link) << '\n';
    // Calling an empty std::function would throw, so a caller without QR support leaves it unset
    // and gets the link alone.
    if (environment.qrImage) {
      if (auto image = environment.qrImage(text)) {
        out << TerminalQrCode::render(*image, {.colors = environment.colors});
      }
    }
  }
  const Json* paired = JsonCoding::optionalMember(fields, "paired");
  const Json* account = JsonCoding::optionalMember(fields, "account");
  if (paired != nullptr) printDevices("Paired devices", *paired, out);
  if (account != nullptr) printDevices("Account devices", *account, out);
  // Prints the rest as `key: value`, for example `paused: no`. A member given its own output above
  // must also be named in this skip list, or it appears twice.
  for (const auto& [key, value] : fields.items()) {
    if (key == "title" || key == "message" || key == "url" || key == "link" || key == "paired" ||
        key == "account") {
      continue;
    }
    out << TerminalText::printable(key) << ": " << scalar(value) << '\n';
  }
}

}  // namespace

std::string_view usage() {
  return kUsage;
}

// Returns noHost for a bad command line, a failed connection or a broken exchange, refused when an
// answer has ok false, and succeeded once every request was answered with ok true.
int run(std::span<const std::string_view> arguments, const Environment& environment) {
  auto line = parse(arguments);
  if (!line) {
    environment.err << "ombrel ctl: " << line.error() << "\n" << kUsage;
    return noHost;
  }
  auto client = ControlClient::connect(environment.socketPath);
  if (!client) {
    environment.err << "ombrel ctl: " << client.error().message << '\n';
    return noHost;
  }
  for (const auto& request : line->requests) {
    // Reached only after the first request succeeded. The flush matters because the exchange below
    // blocks, perhaps until a person acts. With --json the notice is left out so that out holds
    // nothing but JSON lines.
    if (request.verb == ControlVerb::wait && !line->json) {
      environment.out << (request.waitFor == ControlVerb::pair ? "Waiting for a device to pair…\n"
                                                               : "Waiting for the sign-in…\n")
                      << std::flush;
    }
    auto answer = client->exchange(request);
    if (!answer) {
      environment.err << "ombrel ctl: " << answer.error().message << '\n';
      return noHost;
    }
    // Comes before the ok test so that a refusal, too, yields its JSON line on out; err then stays
    // empty.
    if (line->json) {
      environment.out << ControlProtocol::encodeAnswer(*answer) << '\n' << std::flush;
    } else if (answer->ok) {
      printHuman(*answer, environment);
      environment.out << std::flush;
    }
    // Stopping here keeps a wait from being sent for a pairing or sign-in that never began.
    if (!answer->ok) {
      if (!line->json) {
        environment.err << "ombrel ctl: " << TerminalText::printable(answer->message) << '\n';
      }
      return refused;
    }
  }
  return succeeded;
}

}  // namespace ombrel::ControlCommand
