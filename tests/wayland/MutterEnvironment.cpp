/*
 * Builds the session step by step in start(), each step needing the ones before it: the private
 * folder and the environment variables, then the bus, pipewire, wireplumber and mutter. The
 * variables are set before the processes are spawned, because children inherit them. A step that
 * fails leaves its cause in reason_ and ends the start, and ready() stays false until the last
 * step has cleared that text. TearDown() takes the session apart in the opposite order and copes
 * with one that came up only in part.
 */
#include "tests/wayland/MutterEnvironment.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ombrel::testing {
namespace {

using namespace std::chrono_literals;

// Looks through the folders of PATH in order, or through /usr/bin and /bin when PATH is not set.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Polls every 50 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. The time `ready` itself takes comes on top of the limit.
template <typename Ready>
bool waitFor(Ready ready, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// Asks the bus daemon, not the service, so a name nobody owns yet is a plain false. A failed call
// is false too, which lets waitFor() simply ask again.
bool nameOwned(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
      nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The last `bytes` bytes: of a 5000 byte log, those from 3000 on, possibly starting in the middle
// of a line. A file that cannot be opened gives an empty string.
std::string tail(const std::string& file, std::size_t bytes = 2000) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace

// On the heap and never deleted here, because GoogleTest deletes the environments registered with
// it.
MutterEnvironment& MutterEnvironment::instance() {
  static auto* environment = new MutterEnvironment;
  return *environment;
}

void MutterEnvironment::SetUp() {
  // A failed start is printed but is no test failure in itself: OMBREL_NEEDS_MUTTER decides that
  // in each test.
  if (!start()) {
    std::fprintf(stderr, "wayland tests: %s\n%s\n", reason_.c_str(), logs().c_str());
  }
}

bool MutterEnvironment::start() {
  for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter"}) {
    if (!onPath(program)) {
      reason_ = std::string(program) + " is not installed (scripts/setup installs it)";
      return false;
    }
  }
  // An array and not a pointer to a literal, since mkdtemp writes the final name over the X's.
  char folder[] = "/tmp/ombrel-wayland.XXXXXX";
  if (!mkdtemp(folder)) {
    reason_ = "cannot make a temporary folder";
    return false;
  }
  runDir_ = folder;
  const std::string runtime = runDir_ + "/runtime";
  const std::string home = runDir_ + "/home";
  std::filesystem::create_directories(runtime);
  std::filesystem::create_directories(home + "/.config");
  // A runtime folder has to be open to its owner alone.
  chmod(runtime.c_str(), 0700);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  // mutter's settings stay in its memory: no dconf service to start on the private bus.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Left over from a desktop session, these would lead the code under test to that desktop's
  // display.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");

  const std::string busAddress = "unix:path=" + runtime + "/bus";
  {
    std::string command =
        "dbus-daemon --session --fork --nopidfile --print-pid=1 --address=" + busAddress + " 2>" +
        runDir_ + "/dbus.log";
    FILE* out = popen(command.c_str(), "r");
    // With --fork the daemon outlives the shell that popen started and is not among processes_.
    // The pid it prints is the only handle TearDown() has on it.
    if (!out || std::fscanf(out, "%d", &busPid_) != 1) {
      if (out) pclose(out);
      reason_ = "dbus-daemon did not start";
      return false;
    }
    pclose(out);
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);

  if (!spawn("pipewire", {"pipewire"})) return false;
  // wireplumber and mutter are clients of pipewire, so its socket has to exist before they start.
  if (!waitFor([&] { return std::filesystem::exists(runtime + "/pipewire-0"); })) {
    reason_ = "pipewire did not open its socket";
    return false;
  }
  if (!spawn("wireplumber", {"wireplumber"})) return false;
  if (!spawn("mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight)})) {
    return false;
  }
  // Right only while mutter is the last process spawned.
  compositorPid_ = processes_.back()->pid();

  GError* error = nullptr;
  // The message bus flag makes the connection register with the daemon, which it must do before
  // calling NameHasOwner. This connection serves the readiness check alone.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    reason_ = std::string("cannot reach the private bus: ") + error->message;
    g_error_free(error);
    return false;
  }
  // A running process is not yet a usable one: the three names and the Wayland socket need not
  // appear together, so all four are awaited.
  const bool up = waitFor([&] {
    return nameOwned(bus, "org.gnome.Mutter.ScreenCast") &&
           nameOwned(bus, "org.gnome.Mutter.RemoteDesktop") &&
           nameOwned(bus, "org.gnome.Mutter.DisplayConfig") &&
           std::filesystem::exists(runtime + "/wayland-0");
  });
  g_object_unref(bus);
  if (!up) {
    reason_ = "mutter did not offer ScreenCast, RemoteDesktop and DisplayConfig in 20 s";
    return false;
  }
  // Absolute, and PipeWire's folder named apart: processes under test (the headless host) get
  // runtime folders of their own, yet must reach this compositor and its PipeWire.
  setenv("WAYLAND_DISPLAY", (runtime + "/wayland-0").c_str(), 1);
  setenv("PIPEWIRE_RUNTIME_DIR", runtime.c_str(), 1);
  // The only place where reason_ becomes empty, and so where ready() turns true.
  reason_.clear();
  return true;
}

// argv must not be empty: its first entry is the program, the rest its arguments. True means that
// the process was started, not that its service is up. The log is named after `name`, and logs()
// finds it by that name.
bool MutterEnvironment::spawn(const std::string& name, std::vector<std::string> argv) {
  try {
    processes_.push_back(std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
        .program = argv.front(),
        .arguments = {argv.begin() + 1, argv.end()},
        .input = test::ChildProcess::Input::none,
        .output = test::ChildProcess::Output::file,
        .outputFile = runDir_ + "/" + name + ".log",
        .errorToOutput = true,
        .truncateLogs = true,
        .stopGrace = 5s,
    }));
  } catch (const std::runtime_error&) {
    reason_ = name + " did not start";
    return false;
  }
  return true;
}

void MutterEnvironment::TearDown() {
  // The compositor first, so that its clients of the media services go before them.
  while (!processes_.empty()) processes_.pop_back();
  compositorPid_ = -1;
  // The bus goes after its clients. The test for a positive pid matters, since kill with 0 would
  // signal the test's own process group.
  if (busPid_ > 0) kill(busPid_, SIGTERM);
  busPid_ = 0;
  if (!runDir_.empty()) {
    // With an error code remove_all does not throw, so a file left behind cannot upset the end of
    // the run.
    std::error_code ignored;
    std::filesystem::remove_all(runDir_, ignored);
  }
}

std::string MutterEnvironment::applyMonitorConfig(GDBusConnection* bus, double scale,
                                                  std::uint32_t transform) {
  GVariant* state = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
      "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  if (!state) return "no current state";
  guint32 serial = 0;
  // mutter accepts a configuration only with the serial of its current state, so it is read anew
  // for each call.
  g_variant_get_child(state, 0, "u", &serial);
  g_variant_unref(state);
  GVariantBuilder monitors;
  g_variant_builder_init(&monitors, G_VARIANT_TYPE("a(ssa{sv})"));
  // The mode is written out and has to match the kWidth x kHeight monitor that start() asks mutter
  // for.
  g_variant_builder_add(&monitors, "(ss@a{sv})", "Meta-0", "1920x1080@60.000",
                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  GVariantBuilder logical;
  g_variant_builder_init(&logical, G_VARIANT_TYPE("a(iiduba(ssa{sv}))"));
  // One logical monitor at 0, 0, marked primary. A scale of 2.0 without a turn goes out as (0, 0,
  // 2.0, 0, true, [Meta-0]).
  g_variant_builder_add(&logical, "(iidub@a(ssa{sv}))", 0, 0, scale, transform, TRUE,
                        g_variant_builder_end(&monitors));
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  // Method 1: temporary, applied without a confirmation to wait for.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
      "org.gnome.Mutter.DisplayConfig", "ApplyMonitorsConfig",
      g_variant_new("(uu@a(iiduba(ssa{sv}))a{sv})", serial, 1u, g_variant_builder_end(&logical),
                    &properties),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    std::string message = error ? error->message : "failed";
    if (error) g_error_free(error);
    return message;
  }
  g_variant_unref(reply);
  return {};
}

std::string MutterEnvironment::logs() const {
  if (runDir_.empty()) return {};
  std::string text;
  for (const char* name : {"mutter", "pipewire", "wireplumber"}) {
    // A service that never started still gets its heading, with nothing under it.
    text += std::string("--- ") + name + ".log\n" + tail(runDir_ + "/" + name + ".log");
  }
  return text;
}

}  // namespace ombrel::testing
