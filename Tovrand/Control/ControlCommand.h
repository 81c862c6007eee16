// `ombrel ctl VERB [--json]` and `ombrel open-url URL`: turns a command line into control
// requests, sends them to the running instance and prints the answers, for people by default and
// as JSON lines with --json. `pair` and `sign-in` go on to wait for the outcome (a second request
// on the same connection) unless `--no-wait` is given.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>

#include "TovrandKit/Runtime/GreyImage.h"

namespace ombrel {

namespace ControlCommand {

enum ExitStatus : int {
  succeeded = 0,
  refused = 1,  // the host answered with an error
  noHost = 2,   // nothing to talk to, the connection broke, or the command line is wrong
};

struct Environment {
  std::filesystem::path socketPath;
  std::ostream& out;
  std::ostream& err;
  // The pairing link's QR code; without it `pair` prints the link alone.
  std::function<std::optional<GreyImage>(std::string_view link)> qrImage{};
  // Draws the QR code in black on white with terminal colours (when out is a terminal).
  bool colors = false;
};

// `arguments` follow "ctl": the verb and its arguments and options.
[[nodiscard]] int run(std::span<const std::string_view> arguments, const Environment& environment);

[[nodiscard]] std::string_view usage();

}  // namespace ControlCommand
}  // namespace ombrel
