/*
 * Turns a log call into one record and hands it to the installed sink or, without one, to journald
 * or standard error. Loggers share one state, built on first use, which is when the environment
 * and the journal socket are looked at. The level is compared before the lock is taken and the
 * strings are copied, so a dropped message costs little.
 */
#include "TovrandKit/Runtime/Log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

namespace ombrel {
namespace {

LogLevel levelFromEnvironment() {
  const char* value = std::getenv("OMBREL_LOG_LEVEL");
  std::string_view level = value ? value : "info";
  if (level == "debug") return LogLevel::debug;
  if (level == "notice") return LogLevel::notice;
  if (level == "error") return LogLevel::error;
  // Also the answer for unrecognised values, including other spellings such as "DEBUG".
  return LogLevel::info;
}

bool journaldPresent() {
  // Being set is enough: even an empty value or "0" sends records to standard error.
  if (std::getenv("OMBREL_LOG_STDERR")) return false;
  struct stat st {};
  return ::stat("/run/systemd/journal/socket", &st) == 0;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
  }
  return LOG_INFO;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
  }
  return "info";
}

struct LogState {
  std::mutex mutex;
  Log::Sink sink;
  std::atomic<LogLevel> minimum{levelFromEnvironment()};
  bool journald = journaldPresent();
};

LogState& state() {
  static LogState s;
  return s;
}

void writeDefault(const LogRecord& record, bool journald) {
  if (journald) {
    // Each field is a format string followed by its arguments, and nullptr ends the list. The
    // message goes through %s, so a percent sign in it is printed as it is.
    sd_journal_send("MESSAGE=%s", record.message.c_str(), "PRIORITY=%d",
                    syslogPriority(record.level), "SYSLOG_IDENTIFIER=ombrel", "OMBREL_SUBSYSTEM=%s",
                    record.subsystem.c_str(), "OMBREL_CATEGORY=%s", record.category.c_str(),
                    nullptr);
    return;
  }
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is the part of the second that the stamp lacks: 12,345 ms gives 345. Both come
  // from the same reading of the clock, so they cannot disagree.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::fprintf(stderr, "%s.%03d %s [%s] %s\n", stamp, static_cast<int>(ms.count()),
               levelName(record.level), record.category.c_str(), record.message.c_str());
}

}  // namespace

void Logger::log(LogLevel level, std::string_view message) const {
  auto& s = state();
  // Relies on the enumerators being declared from least to most severe.
  if (level < s.minimum.load()) return;
  LogRecord record{level, subsystem_, category_, std::string(message)};
  std::lock_guard lock(s.mutex);
  if (s.sink) {
    // Called with the lock held, so records arrive one at a time, and a sink must not log through
    // this path or call setSink.
    s.sink(record);
  } else {
    writeDefault(record, s.journald);
  }
}

namespace Log {

Sink setSink(Sink sink) {
  auto& s = state();
  // Waits for a record being written, so once this returns the old sink is no longer called from
  // log.
  std::lock_guard lock(s.mutex);
  return std::exchange(s.sink, std::move(sink));
}

void setMinimumLevel(LogLevel level) {
  state().minimum.store(level);
}

}  // namespace Log
}  // namespace ombrel
