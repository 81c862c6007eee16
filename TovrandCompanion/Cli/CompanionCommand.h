// The companion's command line: one verb with its options, and the options every verb takes.
// Parsing is pure; main.cpp turns a usage error into exit status 2.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TovrandKit/Protocol/DeviceKind.h"

namespace ombrel::companion {

enum class Verb { signIn, pair, hosts, connect, help };

// Exit statuses of every verb.
enum ExitStatus : int { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

struct CompanionCommand {
  Verb verb = Verb::help;
  // Empty: the default profile folder.
  std::filesystem::path profile;
  // Empty: the one stored at sign-in, else the built-in origin.
  std::optional<std::string> server;
  bool json = false;
  // Peer sessions gather on loopback alone (also set by OMBREL_ICE_LOOPBACK_ONLY=1).
  bool loopbackOnly = false;

  // sign-in
  std::string email;
  DeviceKind kind = DeviceKind::phone;
  std::optional<std::string> name;

  // pair
  std::string link;
  // pair: how long to wait for the host's answer.
  std::int64_t waitSeconds = 120;

  // connect
  std::optional<std::string> host;
  std::optional<std::uint64_t> frames;
  std::optional<std::filesystem::path> save;
  std::optional<std::int64_t> fps;
  std::optional<std::uint32_t> display;
  // A file of RemoteInput lines, or "-" for standard input.
  std::optional<std::string> input;

  bool operator==(const CompanionCommand&) const = default;
};

struct UsageError {
  std::string message;
  bool operator==(const UsageError&) const = default;
};

[[nodiscard]] std::expected<CompanionCommand, UsageError> parseCommandLine(
    std::span<const std::string> args);

[[nodiscard]] std::string_view usageText();

}  // namespace ombrel::companion
