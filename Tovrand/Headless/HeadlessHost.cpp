#include "Tovrand/Headless/HeadlessHost.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>

#include "Tovrand/Headless/HostProcess.h"
#include "Tovrand/Pairing/QRCode.h"
#include "Tovrand/Pairing/TerminalQrCode.h"
#include "Tovrand/System/GlobalHotKey.h"
#include "TovrandKit/Runtime/GlibMainQueue.h"
#include "TovrandKit/Runtime/TerminalText.h"

namespace ombrel {
namespace {

using TerminalText::printable;

// Job control tells a process nothing when it moves it between foreground and background, so
// the terminal's owner is looked at this often.
constexpr auto kForegroundCheck = std::chrono::milliseconds(500);

bool ownsTerminal(int fd) {
  const pid_t group = ::tcgetpgrp(fd);
  return group != -1 && group == ::getpgrp();
}

// The pairing question on the terminal: "y" allows, anything else does not. Standard input is
// read only when it has data and only while this process's group owns the terminal: a read from
// the background would stop the whole host (SIGTTIN), its signaling and any session with it.
class TerminalApprovalPrompt final : public ApprovalPrompt,
                                     public std::enable_shared_from_this<TerminalApprovalPrompt> {
 public:
  TerminalApprovalPrompt(std::ostream& out, MainQueue& queue) : out_(out), queue_(queue) {}
  ~TerminalApprovalPrompt() override {
    timer_.cancel();
    unwatch();
  }

  // Follows the terminal's owner from now on.
  void start() { follow(); }

  void ask(const std::string& deviceName, Answer answer) override {
    answer_ = std::move(answer);
    line_.clear();
    out_ << messageText(printable(deviceName)) << '\n' << kInformativeText << '\n';
    if (!ownsTerminal(STDIN_FILENO)) {
      out_ << "(Ombrel runs in the background: answer with `ombrel ctl approve` or `ombrel ctl "
              "deny`, or bring it to the foreground.)\n";
    }
    out_ << "Allow? [y/N] " << std::flush;
  }
  void close() override {
    if (!answer_) return;
    answer_ = nullptr;
    out_ << "\n(The question was answered elsewhere or timed out.)\n" << std::flush;
  }

 private:
  void follow() {
    if (ended_) return;
    if (ownsTerminal(STDIN_FILENO)) {
      if (watch_ == 0) {
        watch_ =
            g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          &TerminalApprovalPrompt::readable, this);
      }
    } else {
      unwatch();
    }
    timer_ = queue_.postAfter(kForegroundCheck, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->follow();
    });
  }

  void unwatch() {
    if (watch_ != 0) g_source_remove(std::exchange(watch_, 0));
  }

  static gboolean readable(gint fd, GIOCondition condition, gpointer data) {
    auto* self = static_cast<TerminalApprovalPrompt*>(data);
    // Moved to the background since the last look: leave the input to whoever owns it now.
    if (!ownsTerminal(fd)) {
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    char buffer[256];
    auto count = (condition & G_IO_IN) != 0 ? ::read(fd, buffer, sizeof buffer) : 0;
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (count < 0) {
      // EIO: moved to the background between the look and the read (SIGTTIN is ignored).
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (count == 0) {
      // End of input: nobody will answer here; the other front ends still can.
      self->ended_ = true;
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    for (ssize_t i = 0; i < count; ++i) {
      if (buffer[i] != '\n') {
        if (self->line_.size() < 64) self->line_ += buffer[i];
        continue;
      }
      auto line = std::exchange(self->line_, {});
      if (!self->answer_) continue;
      auto answer = std::exchange(self->answer_, nullptr);
      answer(line == "y" || line == "Y" || line == "yes");
    }
    return G_SOURCE_CONTINUE;
  }

  std::ostream& out_;
  MainQueue& queue_;
  Answer answer_;
  std::string line_;
  guint watch_ = 0;
  TimerHandle timer_;
  bool ended_ = false;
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
  GlibMainQueue queue;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Quit quit{loop, &queue};
  auto terminate = g_unix_signal_add(SIGTERM, onSignal, &quit);
  auto interrupt = g_unix_signal_add(SIGINT, onSignal, &quit);
  const bool inputIsTerminal = ::isatty(STDIN_FILENO) == 1;
  // Standard output may be a log (a user unit, autostart): the one-time pairing link and its QR
  // code go only to a person's terminal.
  const bool outputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  // A stray read from the background then fails instead of stopping the host.
  if (inputIsTerminal) std::signal(SIGTTIN, SIG_IGN);
  int status = 0;
  {
    auto process = HostProcess::start(queue, {.loginCommand = {"ombrel", "--headless"}});
    if (!process) {
      err << "ombrel: " << process.error() << '\n';
      status = 1;
    } else {
      auto& model = *(*process)->model();
      auto& server = (*process)->server();
      if (inputIsTerminal) {
        auto prompt = std::make_shared<TerminalApprovalPrompt>(out, queue);
        prompt->start();
        (*process)->prompt().addFrontEnd(std::move(prompt));
      }
      quit.process = process->get();
      auto hotKey = std::make_unique<GlobalHotKey>(
          GlobalHotKey::kPauseKeyCode, GlobalHotKey::kPauseModifiers,
          [weak = std::weak_ptr<AppModel>((*process)->model())] {
            if (auto model = weak.lock()) model->setPaused(true);
          },
          queue);

      out << "Ombrel host " << model.identity().id() << " (" << printable(model.macName())
          << "), server " << printable(model.config().baseURL) << "\ncontrol socket "
          << printable(server.path().string()) << '\n';
      std::string title;
      std::optional<std::string> shownError;
      auto showStatus = [&] {
        if (auto current = model.statusTitle(); current != title) {
          title = current;
          out << "Status: " << printable(title) << '\n' << std::flush;
        }
        if (auto error = model.errorMessage().value(); error != shownError) {
          shownError = error;
          if (error) out << "Error: " << printable(*error) << '\n' << std::flush;
        }
      };
      showStatus();
      std::vector<Subscription> bag;
      bag.push_back(model.changes().subscribe([&](const std::uint64_t&) { showStatus(); }));
      bag.push_back(model.pairing().link().subscribe([&](const std::optional<PairingLink>& link) {
        if (!link) return;
        if (!outputIsTerminal) {
          out << "Pairing code offered (its link is shown only on a terminal).\n" << std::flush;
          return;
        }
        auto url = link->url();
        out << "Pairing link: " << url << '\n';
        if (auto image = QRCode::encode(url)) {
          out << TerminalQrCode::render(*image, {.colors = true});
        }
        out << std::flush;
      }));
      bag.push_back(model.pairing().outcome().subscribe(
          [&](const std::optional<PairingController::Outcome>& outcome) {
            if (!outcome) return;
            auto name = printable(outcome->deviceName);
            if (outcome->kind == PairingController::Outcome::Kind::paired) {
              out << "Paired with " << name << ".\n" << std::flush;
            } else if (outcome->kind == PairingController::Outcome::Kind::unsent) {
              out << "Not paired with " << name
                  << ": Ombrel went offline before it could hear the answer.\n"
                  << std::flush;
            }
          }));

      g_main_loop_run(loop);

      out << "Ombrel host stopped.\n" << std::flush;
      // The hot key goes before the model its presses pause.
      hotKey.reset();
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
