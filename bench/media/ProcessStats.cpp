/*
 * Reads a process's CPU time, memory, threads and descriptors from Linux's /proc, and picks
 * percentiles from samples. Each call opens its /proc entry afresh, so no state is kept between
 * calls. CPU use over a span takes two calls: cpuSeconds first, then cpuSince with that reading.
 */
#include "ProcessStats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace ombrel::ProcessStats {

std::optional<double> cpuSeconds(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name, field 2, stands in parentheses and may itself hold spaces or ')', so only
  // the last ')' marks its end.
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::optional<unsigned long long> utime, stime;
  // Counting starts at 3 because the text now begins after field 2; utime is field 14 and stime
  // 15, both in clock ticks.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) {
      stime = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  if (!utime || !stime) return std::nullopt;
  return static_cast<double>(*utime + *stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<double> cpuSince(pid_t pid, std::optional<double> before) {
  auto now = cpuSeconds(pid);
  if (!before || !now) return std::nullopt;
  return *now - *before;
}

namespace {

// A "Name:   value ..." line of /proc/PID/status.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a longer name with the same beginning from matching; stol skips the padding
    // and stops before a unit such as "kB".
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

}  // namespace

long residentKiB(pid_t pid) {
  return statusField(pid, "VmRSS");
}

long threads(pid_t pid) {
  return statusField(pid, "Threads");
}

long openDescriptors(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return -1;
  return static_cast<long>(std::distance(fds, std::filesystem::directory_iterator{}));
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is truncated, without interpolation: four values at p 0.5 give 1.5, so values[1]. p
  // must lie within 0 to 1.
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace ombrel::ProcessStats
