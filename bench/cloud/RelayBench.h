// The relay benchmark of ombrel-cloud (ombrel-cloud-load --relay): one node on SQLite, one node on
// PostgreSQL with NATS, or three nodes on both behind HAProxy; throughput at saturation and
// latency at a fixed offered rate, for pairs of devices on one node and across nodes.
#pragma once

namespace ombrel::bench {

// argv[0] is "--relay". Returns the exit status: 1 when a frame was lost or anything failed.
int runRelay(int argc, char** argv);

}  // namespace ombrel::bench
