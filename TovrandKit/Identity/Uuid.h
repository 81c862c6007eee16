// Random UUIDs for every id this system makes (device ids, account ids, session ids, sign-in
// states). Safe from any thread.
#pragma once

#include <string>

namespace ombrel::Uuid {

// A random (version 4) UUID as 36 lower-case characters, from the kernel's secure random source.
[[nodiscard]] std::string random();

}  // namespace ombrel::Uuid
