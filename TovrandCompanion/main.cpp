// ombrel-companion: the phone side of the system on the command line, for people trying a host
// without a phone and for tests and benchmarks that drive real sessions.
#include <cstdio>
#include <string>
#include <vector>

#include "TovrandCompanion/Verbs/Verbs.h"

int main(int argc, char** argv) {
  using namespace ombrel::companion;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = parseCommandLine(args);
  if (!command) {
    std::fprintf(stderr, "%s\n\n%.*s", command.error().message.c_str(),
                 static_cast<int>(usageText().size()), usageText().data());
    return kExitUsage;
  }
  if (command->verb == Verb::help) {
    std::fprintf(stdout, "%.*s", static_cast<int>(usageText().size()), usageText().data());
    return kExitOk;
  }
  VerbContext context(*command, CompanionOutput(stdout, command->json));
  switch (command->verb) {
    case Verb::signIn:
      return runSignIn(context);
    case Verb::pair:
      return runPair(context);
    case Verb::hosts:
      return runHosts(context);
    case Verb::connect:
      return runConnect(context);
    case Verb::help:
      break;
  }
  return kExitOk;
}
