// The host service as the app model sees it: a SessionHost over one HostService, which it shares.
// Made where the process is wired; main thread only, like the service.
#pragma once

#include <memory>

#include "Tovrand/App/SessionHost.h"
#include "Tovrand/Host/HostService.h"

namespace ombrel {

[[nodiscard]] std::shared_ptr<SessionHost> makeSessionHost(std::shared_ptr<HostService> service);

}  // namespace ombrel
