// The computer's name as people know it: the pretty host name that hostnamectl keeps in
// /etc/machine-info, else the host name, else "Mac". Read once at start-up on the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel {

[[nodiscard]] std::string macName();
// The same from a given machine-info file and host name (empty when there is none).
[[nodiscard]] std::string macName(const std::filesystem::path& machineInfo,
                                  std::string_view hostName);

}  // namespace ombrel
