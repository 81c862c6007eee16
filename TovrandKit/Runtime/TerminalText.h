// Text from outside (a phone's name, a display name a peer reported) made safe to print on a
// terminal: a control character in it could move the cursor, rewrite earlier lines or change the
// terminal's settings. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ombrel::TerminalText {

// Every C0 control (tab and line breaks too), DEL, C1 control and byte that is not valid UTF-8
// becomes U+FFFD; everything else is kept as it is.
[[nodiscard]] std::string printable(std::string_view text);

}  // namespace ombrel::TerminalText
