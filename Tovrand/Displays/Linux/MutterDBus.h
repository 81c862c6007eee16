// The names of mutter's own D-Bus interfaces on the session bus, and the one way the Wayland
// layers call them synchronously: always with a bounded timeout, from a worker thread or (for the
// short questions the X11 layers also ask there) the main thread.
#pragma once

#include <gio/gio.h>

#include <expected>
#include <string>

#include "Tovrand/System/Linux/DBusBuses.h"

namespace ombrel::MutterDBus {

inline constexpr char kDisplayConfigName[] = "org.gnome.Mutter.DisplayConfig";
inline constexpr char kDisplayConfigPath[] = "/org/gnome/Mutter/DisplayConfig";
inline constexpr char kScreenCastName[] = "org.gnome.Mutter.ScreenCast";
inline constexpr char kScreenCastPath[] = "/org/gnome/Mutter/ScreenCast";
inline constexpr char kScreenCastSession[] = "org.gnome.Mutter.ScreenCast.Session";
inline constexpr char kScreenCastStream[] = "org.gnome.Mutter.ScreenCast.Stream";
inline constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
inline constexpr char kRemoteDesktopPath[] = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr char kRemoteDesktopSession[] = "org.gnome.Mutter.RemoteDesktop.Session";

// Starting a screen cast makes mutter set up a PipeWire stream; the rest answer at once.
inline constexpr int kCallTimeoutMillis = 5000;

// `parameters` is consumed (floating references are sunk). The error is a sentence for the log.
[[nodiscard]] std::expected<GVariantPtr, std::string> call(GDBusConnection* bus, const char* name,
                                                           const char* path, const char* interface,
                                                           const char* method, GVariant* parameters,
                                                           const GVariantType* replyType,
                                                           int timeoutMillis = kCallTimeoutMillis);

}  // namespace ombrel::MutterDBus
