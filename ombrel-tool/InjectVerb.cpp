// inject [--display ID]: reads remote inputs as JSON documents, one per line, on standard input
// and posts them into the X display named by DISPLAY, as a session showing display ID (default:
// the main display) would. Prints nothing on success and one line per rejected document; a
// selectDisplay document switches the display that later moves map onto.
#include <charconv>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "Tovrand/Displays/Linux/X11DisplayList.h"
#include "Tovrand/Input/InputInjector.h"
#include "TovrandKit/Protocol/RemoteInput.h"
#include "TovrandKit/Runtime/Json.h"
#include "TovrandKit/Runtime/ManualMainQueue.h"
#include "ombrel-tool/Verb.h"

namespace ombrel::tool {
namespace {

// Clients read typed characters with the keymap they fetch afterwards; give them a moment before
// the keys bound for typing are given back.
constexpr auto kTypingGrace = std::chrono::milliseconds(300);

// Long text goes in parts on later turns; between them clients get the real time that the
// virtual clock passes, to read what came before.
void postAll(ManualMainQueue& queue, const InputInjector& injector) {
  queue.runUntilIdle();
  while (injector.isPosting()) {
    std::this_thread::sleep_for(InputInjector::kRebindPause);
    queue.advance(InputInjector::kRebindPause);
  }
}

std::optional<std::uint32_t> parseDisplayId(const std::string& text) {
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

int runInject(Args args) {
  ManualMainQueue queue;
  auto injector = InputInjector::create(queue);
  if (!injector->canPost()) return fail("inject: cannot open the X display with XTEST");

  std::uint32_t displayId = 0;
  if (const auto* option = tool::option(args, "--display")) {
    auto id = parseDisplayId(*option);
    if (!id) return fail("inject: --display takes a display id (unsigned 32-bit)");
    displayId = *id;
  } else if (auto main = X11DisplayList::open(); main && main->mainDisplay()) {
    displayId = main->mainDisplay()->id;
  }

  int rejected = 0;
  bool typed = false;
  std::string line;
  for (std::size_t number = 1; std::getline(std::cin, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto json = JsonCoding::parse(line);
    auto input =
        json ? RemoteInput::fromJson(*json) : Decoded<RemoteInput>(std::unexpected(json.error()));
    if (!input) {
      // The reason names the member at fault; the document itself may hold typed text.
      std::fprintf(stderr, "line %zu: %s\n", number, input.error().reason.c_str());
      ++rejected;
      continue;
    }
    if (const auto* select = input->as<RemoteInput::SelectDisplay>()) {
      displayId = select->displayId;
      continue;
    }
    typed = typed || input->as<RemoteInput::Text>() != nullptr;
    injector->handle(*input, displayId);
    postAll(queue, *injector);
  }
  injector->releaseAll();
  postAll(queue, *injector);
  if (typed) std::this_thread::sleep_for(kTypingGrace);
  injector.reset();
  return rejected == 0 ? 0 : 1;
}

}  // namespace

OMBREL_VERB("inject", "inject [--display ID] < remote inputs as JSON lines", runInject);

}  // namespace ombrel::tool
