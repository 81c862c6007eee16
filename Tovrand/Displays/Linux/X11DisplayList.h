// The displays of an X server: its RandR monitors, in the server's order. A display's id is the
// XID of the monitor's first output, its name the monitor's name, its rectangle the monitor's in
// root window coordinates, and the RandR primary monitor is the main display. Used on one thread
// at a time, like the connection it reads through.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Tovrand/Displays/DisplayList.h"
#include "Tovrand/Displays/Linux/X11Connection.h"

namespace ombrel {

class X11DisplayList final : public DisplayList {
 public:
  // Reads through a connection owned elsewhere, which must outlive this list.
  explicit X11DisplayList(Display* display);
  // Opens a connection of its own (an empty name means DISPLAY); null when that fails.
  [[nodiscard]] static std::unique_ptr<X11DisplayList> open(const std::string& displayName = {});

  // From now on keeps the monitors once read and reads them again only after the server
  // reported a change on this connection (RandR, or the root window's size), so that asking
  // costs no round trip. Only for a connection whose events nobody else reads.
  void watchChanges();

  [[nodiscard]] std::vector<DisplayDescription> displays() override;
  [[nodiscard]] std::optional<DisplayDescription> mainDisplay() override;

  // Monitors without an output (made by a client with XRRSetMonitor) have no output XID to use;
  // they get the monitor name's atom with this bit set, which no XID carries (XIDs are 29-bit).
  static constexpr std::uint32_t kOutputlessMonitorBit = 0x80000000u;

 private:
  explicit X11DisplayList(XDisplayPtr owned);

  [[nodiscard]] std::vector<DisplayDescription> read();
  [[nodiscard]] std::string atomName(unsigned long atom);

  XDisplayPtr owned_;
  Display* display_;
  // An atom names the same string for the server's whole life; asking once saves a round trip
  // per monitor on every call.
  std::map<unsigned long, std::string> atomNames_;
  std::optional<bool> hasMonitors_;
  bool watching_ = false;
  int randrEvent_ = -1;
  std::optional<std::vector<DisplayDescription>> cached_;
};

}  // namespace ombrel
