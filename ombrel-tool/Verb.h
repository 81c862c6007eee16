// ombrel-tool's verbs. Each verb lives in its own file and registers itself with OMBREL_VERB, so
// a new verb touches no shared table. Verbs hold no logic of their own: they call the modules.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::tool {

using Args = std::span<const std::string>;

struct Verb {
  std::string_view name;
  std::string_view usage;
  int (*run)(Args args);
};

bool registerVerb(Verb verb);
[[nodiscard]] const std::vector<Verb>& verbs();

// Shared by the verbs.
[[nodiscard]] std::string readStandardInput();
// One line on standard error, exit status 1.
int fail(std::string_view message);
// The value following `flag` in args, if any.
[[nodiscard]] const std::string* option(Args args, std::string_view flag);
[[nodiscard]] bool hasFlag(Args args, std::string_view flag);

}  // namespace ombrel::tool

#define OMBREL_VERB(name, usage, function)                  \
  [[maybe_unused]] static const bool function##Registered = \
      ::ombrel::tool::registerVerb({name, usage, function})
