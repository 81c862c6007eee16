// ombrel-tool: the diagnostic command. Each verb exposes one piece of the system for people who
// debug it and for tests that check it from outside.
#include <cstdio>
#include <iostream>
#include <iterator>

#include "Tovrand/Displays/Linux/X11Connection.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {

std::vector<Verb>& registry() {
  static std::vector<Verb> all;
  return all;
}

bool registerVerb(Verb verb) {
  registry().push_back(verb);
  return true;
}

const std::vector<Verb>& verbs() {
  return registry();
}

std::string readStandardInput() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

int fail(std::string_view message) {
  std::string line(message);
  for (auto& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

const std::string* option(Args args, std::string_view flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return &args[i + 1];
  }
  return nullptr;
}

bool hasFlag(Args args, std::string_view flag) {
  for (const auto& a : args) {
    if (a == flag) return true;
  }
  return false;
}

}  // namespace ombrel::tool

namespace {

int usage() {
  std::fprintf(stderr, "usage: ombrel-tool VERB [ARGS]\n\nverbs:\n");
  for (const auto& verb : ombrel::tool::verbs()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(verb.usage.size()), verb.usage.data());
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Verbs capture and inject on threads of their own; Xlib must know before any of them opens
  // a display.
  ombrel::initializeXlib();
  if (argc < 2) return usage();
  std::string_view name = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  for (const auto& verb : ombrel::tool::verbs()) {
    if (verb.name == name) return verb.run(args);
  }
  return usage();
}
