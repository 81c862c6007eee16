/*
 * Runs the host on a GLib main loop and prints its state to the terminal. runHeadlessHost starts
 * the HostProcess, subscribes printing callbacks to the model and blocks in the loop until
 * onSignal has ended the session and let a short delay pass. The terminal prompt is one of the
 * ways to answer a pairing question, and its input arrives through the same loop. Teardown order
 * matters: subscriptions go first, then the process, then the loop.
 */
#include "Tovrand/Headless/HeadlessHost.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <string>

#include "Tovrand/App/TerminalQrCode.h"
#include "Tovrand/Headless/HostProcess.h"
#include "Tovrand/Pairing/QRCode.h"
#include "Tovrand/System/GlobalHotKey.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"

namespace ombrel {
namespace {

// The pairing question on the terminal: "y" allows, anything else does not. Standard input is
// watched on the main loop and read only when it has data, so nothing blocks.
class TerminalApprovalPrompt final : public ApprovalPrompt {
 public:
  // GLib keeps the raw this pointer, so the object must stay at its address until the destructor
  // removes the watch.
  explicit TerminalApprovalPrompt(std::ostream& out) : out_(out) {
    watch_ = g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           &TerminalApprovalPrompt::readable, this);
  }
  ~TerminalApprovalPrompt() override {
    if (watch_ != 0) g_source_remove(watch_);
  }

  // Dropping a half-typed line keeps earlier keystrokes out of this answer. Whole lines typed with
  // no question open are discarded in readable.
  void ask(const std::string& deviceName, Answer answer) override {
    answer_ = std::move(answer);
    line_.clear();
    out_ << messageText(deviceName) << '\n'
         << kInformativeText << '\n'
         << "Allow? [y/N] " << std::flush;
  }
  void close() override {
    // An answer given here has already emptied answer_, so the notice appears only when the
    // question ended some other way.
    if (!answer_) return;
    answer_ = nullptr;
    out_ << "\n(The question was answered elsewhere or timed out.)\n" << std::flush;
  }

 private:
  static gboolean readable(gint fd, GIOCondition condition, gpointer data) {
    auto* self = static_cast<TerminalApprovalPrompt*>(data);
    char buffer[256];
    // At most 256 bytes are read per call; if more is waiting, the loop calls again. A hang-up
    // without data counts as end of input, as does a read error.
    auto count = (condition & G_IO_IN) != 0 ? ::read(fd, buffer, sizeof buffer) : 0;
    // GLib drops the source on G_SOURCE_REMOVE, so watch_ is zeroed to keep the destructor from
    // removing an id that no longer exists.
    if (count <= 0) {
      // End of input: nobody will answer here; the other front ends still can.
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (buffer[i] != '\n') {
        // The cap bounds memory on endless input. A cut line still has 64 characters and so can't
        // turn into "y" or "yes".
        if (self->line_.size() < 64) self->line_ += buffer[i];
        continue;
      }
      auto line = std::exchange(self->line_, {});
      if (!self->answer_) continue;
      // The callback is taken out before it is called, so it can lead to close or a new ask
      // without meeting the old one. If "y" and "n" arrive in one read, "y" answers and "n" is
      // dropped unless a new question has opened.
      auto answer = std::exchange(self->answer_, nullptr);
      answer(line == "y" || line == "Y" || line == "yes");
    }
    return G_SOURCE_CONTINUE;
  }

  std::ostream& out_;
  Answer answer_;
  std::string line_;
  guint watch_ = 0;
};

// The signal sources point to this, so it must outlive them. process is null before the start has
// succeeded and again once teardown begins.
struct Quit {
  GMainLoop* loop;
  MainQueue* queue;
  HostProcess* process = nullptr;
  bool quitting = false;
};

// Called from the main loop, not in signal context, so it may use the model. A repeated signal
// changes nothing, and the source is kept so that runHeadlessHost can remove it by id.
gboolean onSignal(gpointer data) {
  auto* quit = static_cast<Quit*>(data);
  if (quit->quitting) return G_SOURCE_CONTINUE;
  quit->quitting = true;
  if (quit->process != nullptr) quit->process->endSessionForQuit();
  // A moment for the device's "end" message to leave before the connections close.
  quit->queue->postAfter(std::chrono::milliseconds(300),
                         [loop = quit->loop] { g_main_loop_quit(loop); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

int runHeadlessHost(std::ostream& out, std::ostream& err) {
  // Declared before the process, and so destroyed after it, because the process works on this
  // queue.
  GlibMainQueue queue;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Quit quit{loop, &queue};
  auto terminate = g_unix_signal_add(SIGTERM, onSignal, &quit);
  auto interrupt = g_unix_signal_add(SIGINT, onSignal, &quit);
  int status = 0;
  {
    auto process = HostProcess::start(queue, {.loginCommand = {"ombrel", "--headless"}});
    if (!process) {
      err << "ombrel: " << process.error() << '\n';
      status = 1;
    } else {
      auto& model = (*process)->model();
      auto& server = (*process)->server();
      // Piped or redirected input is not taken as an answer to a pairing question.
      if (::isatty(STDIN_FILENO) == 1) {
        (*process)->prompt().addFrontEnd(std::make_shared<TerminalApprovalPrompt>(out));
      }
      quit.process = process->get();
      GlobalHotKey hotKey(
          GlobalHotKey::kPauseKeyCode, GlobalHotKey::kPauseModifiers,
          [&model] { model->setPaused(true); }, queue);

      bool colors = ::isatty(STDOUT_FILENO) == 1;
      out << "Ombrel host " << model->identity().id() << " (" << model->macName() << "), server "
          << model->config().baseURL << "\ncontrol socket " << server.path().string() << '\n';
      std::string title;
      std::optional<std::string> shownError;
      // The model's change signal doesn't say what changed, so the last printed title and error
      // are kept and compared. An error that clears is noted without a line, so the same error
      // prints again if it returns.
      auto showStatus = [&] {
        if (auto current = model->statusTitle(); current != title) {
          title = current;
          out << "Status: " << title << '\n' << std::flush;
        }
        if (auto error = model->errorMessage().value(); error != shownError) {
          shownError = error;
          if (error) out << "Error: " << *error << '\n' << std::flush;
        }
      };
      showStatus();
      std::vector<Subscription> bag;
      bag.push_back(model->changes().subscribe([&](const std::uint64_t&) { showStatus(); }));
      bag.push_back(model->pairing().link().subscribe([&](const std::optional<PairingLink>& link) {
        if (!link) return;
        auto url = link->url();
        out << "Pairing link: " << url << '\n';
        if (auto image = QRCode::encode(url)) {
          out << TerminalQrCode::render(*image, {.colors = colors});
        }
        out << std::flush;
      }));
      bag.push_back(
          model->pairing().lastPaired().subscribe([&](const std::optional<std::string>& name) {
            if (name) out << "Paired with " << *name << ".\n" << std::flush;
          }));

      g_main_loop_run(loop);

      out << "Ombrel host stopped.\n" << std::flush;
      // The callbacks print through local variables and must not fire while the model is torn
      // down. process is then cleared so that a signal handled in the draining loop below can't
      // reach the freed host.
      bag.clear();
      quit.process = nullptr;
      process->reset();
      // Let the closing connections' last tasks run.
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
  }
  g_source_remove(terminate);
  g_source_remove(interrupt);
  g_main_loop_unref(loop);
  return status;
}

}  // namespace ombrel
