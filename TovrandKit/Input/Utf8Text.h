// Walking UTF-8 text from the remote side, which may be malformed: an invalid or truncated
// sequence is never read as a character.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::Utf8Text {

// The code point starting at offset, which is advanced past it. An invalid, overlong, surrogate
// or truncated sequence gives nothing and advances by one byte.
[[nodiscard]] std::optional<char32_t> next(std::string_view text, std::size_t& offset);

[[nodiscard]] std::string encode(char32_t codePoint);

// The text cut into user-perceived characters: a base with its combining marks, variation
// selectors, emoji modifiers and tags, joiner sequences, flag pairs, and CR LF as one. This is a
// close approximation of extended grapheme clusters, enough to look characters up in key
// tables without splitting an accent from its letter. Invalid bytes stand alone.
[[nodiscard]] std::vector<std::string_view> characters(std::string_view text);

}  // namespace ombrel::Utf8Text
