#include "Tovrand/SignIn/Linux/XdgUrlOpener.h"

#include <glib.h>

#include <memory>

#include "TovrandKit/Runtime/Log.h"

namespace ombrel {

bool XdgUrlOpener::open(const std::string& url) {
  std::string program = program_;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  g_autoptr(GError) error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib starts the program through an intermediate child that exits at
  // once, so the opener (and a browser it may wait for) never becomes our zombie.
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL);
  gboolean started =
      g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error);
  if (!started) {
    // GLib's text names the program and the reason, never the arguments.
    Logger("signin").error(std::string("cannot start the browser: ") +
                           (error ? error->message : "unknown error"));
    return false;
  }
  return true;
}

std::unique_ptr<UrlOpener> makeSystemUrlOpener() {
  return std::make_unique<XdgUrlOpener>();
}

}  // namespace ombrel
