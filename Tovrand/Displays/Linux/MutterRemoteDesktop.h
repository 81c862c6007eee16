// One remote-desktop session of mutter: a RemoteDesktop session with a linked ScreenCast session
// that records the given monitors, each stream a PipeWire node. The capture stream reads the
// nodes; input goes through the same session (absolute motion is relative to a stream). Made and
// stopped with bounded synchronous calls, so on a worker thread or where the caller accepts a
// short wait; the notify calls are sent without waiting for an answer (one connection keeps
// their order) and are safe from any thread. mutter shows a "screen is being shared" indicator
// while the session runs; it needs no dialog.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "Tovrand/System/Linux/DBusBuses.h"

namespace ombrel {

class MutterRemoteDesktop {
 public:
  // The screen cast's cursor-mode values.
  enum class CursorMode : std::uint32_t { hidden = 0, embedded = 1, metadata = 2 };

  struct Stream {
    std::string connector;
    std::string path;
    std::uint32_t node = 0;
  };

  // Creates, records `connectors` (none: a session for keyboard and relative motion only) and
  // starts the session; waits for each stream's PipeWire node. `bus` null: the session bus.
  [[nodiscard]] static std::expected<std::unique_ptr<MutterRemoteDesktop>, std::string> start(
      DBusConnectionPtr bus, const std::vector<std::string>& connectors, CursorMode cursor);
  // Stops the session (bounded) unless mutter closed it already.
  ~MutterRemoteDesktop();
  MutterRemoteDesktop(const MutterRemoteDesktop&) = delete;
  MutterRemoteDesktop& operator=(const MutterRemoteDesktop&) = delete;

  // The session that remote input goes through: the running capture's, so that input lands on
  // the display the phone sees and ends with it. Set and cleared by the capture thread's owner,
  // read by the input poster on the main thread.
  struct Current {
    std::shared_ptr<MutterRemoteDesktop> session;
    // The captured monitor's rectangle in layout coordinates, which absolute motion is
    // relative to.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The stream's size in pixels, in which absolute motion is given.
    std::int32_t pixelWidth = 0;
    std::int32_t pixelHeight = 0;
  };
  static void makeCurrent(Current current);
  // Clears the current session if it is this one.
  static void withdraw(const MutterRemoteDesktop* session);
  [[nodiscard]] static Current current();

  [[nodiscard]] const std::vector<Stream>& streams() const { return streams_; }
  [[nodiscard]] const std::string& sessionPath() const { return session_; }
  // mutter ended the session (the user stopped sharing, the compositor went away).
  [[nodiscard]] bool closed() const { return *closed_; }

  void pointerMotion(double dx, double dy);
  void pointerMotionAbsolute(const std::string& streamPath, double x, double y);
  // Evdev button codes (BTN_LEFT is 0x110).
  void pointerButton(std::int32_t button, bool pressed);
  // Axis 0 vertical, 1 horizontal; steps positive down and right.
  void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps);
  void keyboardKeysym(std::uint32_t keysym, bool pressed);
  void keyboardKeycode(std::uint32_t keycode, bool pressed);

 private:
  MutterRemoteDesktop() = default;
  void notify(const char* method, GVariant* parameters);

  DBusConnectionPtr bus_;
  std::string session_;
  std::vector<Stream> streams_;
  guint closedSubscription_ = 0;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ombrel
