/*
 * Reports whether a session bus is configured, accepting a non-empty address variable unchecked
 * and otherwise looking for a socket file without connecting to it.
 */
#include "TovrandKit/Runtime/Linux/SessionBus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace ombrel {

bool sessionBusConfigured() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) {
    return true;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

}  // namespace ombrel
