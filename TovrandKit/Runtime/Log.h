// The log facade: one line per event to journald (identifier "ombrel", with the subsystem and
// category as fields) or to standard error where journald is absent. Tests may install a sink to
// read what was logged. Never pass a secret (token, key, pairing secret, proof) to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ombrel {

enum class LogLevel { debug, info, notice, error };

struct LogRecord {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

class Logger {
 public:
  explicit Logger(std::string category, std::string subsystem = "com.ombrel.mac")
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

  void debug(std::string_view message) const { log(LogLevel::debug, message); }
  void info(std::string_view message) const { log(LogLevel::info, message); }
  void notice(std::string_view message) const { log(LogLevel::notice, message); }
  void error(std::string_view message) const { log(LogLevel::error, message); }
  void log(LogLevel level, std::string_view message) const;

 private:
  std::string subsystem_;
  std::string category_;
};

namespace Log {

using Sink = std::function<void(const LogRecord&)>;

// Replaces where records go (nullptr restores journald/stderr). Returns the previous sink.
Sink setSink(Sink sink);
// Records below this level are dropped; OMBREL_LOG_LEVEL=debug|info|notice|error sets it at start.
void setMinimumLevel(LogLevel level);

}  // namespace Log
}  // namespace ombrel
