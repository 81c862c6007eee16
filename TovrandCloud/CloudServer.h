// The reference cloud's network side: a few Asio I/O threads (--io-threads) serving the HTTP API
// and the signaling WebSocket, plain or over TLS, until SIGINT or SIGTERM.
#pragma once

#include "TovrandCloud/CloudOptions.h"
#include "TovrandCloud/CloudStore.h"

namespace ombrel::cloud {

// Prints "ombrel-cloud listening on URL" on standard output once the port is bound.
// Returns the process exit status.
int runServer(const CloudOptions& options, CloudStore& store);

}  // namespace ombrel::cloud
