// Figures the benchmarks share: a process's CPU time read from /proc, and percentiles.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace ombrel::ProcessStats {

// User and system CPU seconds the process has used so far; nothing when it cannot be read.
[[nodiscard]] std::optional<double> cpuSeconds(pid_t pid);
// What `pid` used from `before` on; nothing when either reading failed.
[[nodiscard]] std::optional<double> cpuSince(pid_t pid, std::optional<double> before);
// Resident memory in KiB, open descriptors and threads of the process now; -1 when unreadable.
[[nodiscard]] long residentKiB(pid_t pid);
[[nodiscard]] long openDescriptors(pid_t pid);
[[nodiscard]] long threads(pid_t pid);
// The value at fraction `p` (0.5: the median) of the sorted values; 0 for none.
[[nodiscard]] double percentile(std::vector<double> values, double p);

}  // namespace ombrel::ProcessStats
