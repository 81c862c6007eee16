// The `ombrel` program: `ombrel` alone runs the desktop application, `ombrel --headless` the host
// with a terminal front end; `ombrel ctl VERB ...` and `ombrel open-url URL` talk to the running
// instance (either) over the control socket.
#include <unistd.h>

#include <iostream>
#include <span>
#include <string_view>
#include <vector>

#include "Tovrand/Control/ControlCommand.h"
#include "Tovrand/Control/ControlServer.h"
#include "Tovrand/Headless/HeadlessHost.h"
#include "Tovrand/Host/SessionMemoryTrim.h"
#include "Tovrand/Pairing/QRCode.h"
#if OMBREL_DESKTOP_APP
#include "Tovrand/UI/DesktopApp.h"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: ombrel                                 run the desktop application\n"
    "       ombrel --headless                      run the host in this terminal\n"
    "       ombrel ctl VERB [ARGUMENTS] [--json]   control the running Ombrel host\n"
    "       ombrel open-url URL                    hand a sign-in callback to the running host\n"
    "`ombrel ctl` alone lists the verbs.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrel;
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const bool host = arguments.empty() || (arguments.size() == 1 && arguments[0] == "--headless");
  if (host) SessionMemoryTrim::limitArenas();
  if (arguments.size() == 1 && arguments[0] == "--headless") {
    return runHeadlessHost(std::cout, std::cerr);
  }
#if OMBREL_DESKTOP_APP
  if (arguments.empty()) return runDesktopApp(argc, argv, std::cerr);
#endif
  if (arguments.empty() || (arguments[0] != "ctl" && arguments[0] != "open-url")) {
    std::cerr << kUsage;
    return ControlCommand::noHost;
  }
  if (arguments[0] == "ctl" && arguments.size() == 1) {
    std::cerr << ControlCommand::usage();
    return ControlCommand::noHost;
  }
  ControlCommand::Environment environment{
      .socketPath = ControlServer::socketPath(ControlServer::defaultFolder().path),
      .out = std::cout,
      .err = std::cerr,
      .qrImage = [](std::string_view link) { return QRCode::encode(link); },
      .colors = ::isatty(STDOUT_FILENO) == 1,
  };
  // `ombrel open-url URL` is the scheme handler's form of `ombrel ctl open-url URL`.
  std::span<const std::string_view> rest(arguments);
  if (arguments[0] == "ctl") rest = rest.subspan(1);
  return ControlCommand::run(rest, environment);
}
