#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tp::utf8 {

inline constexpr char32_t kReplacement = 0xfffd;

// Decodes the code point at `pos` and advances `pos` past it. Malformed
// sequences (overlong, surrogates, truncated, > U+10FFFF) yield U+FFFD and
// advance by one byte.
char32_t decode(std::string_view text, std::size_t& pos);

// True when `text` is well-formed UTF-8.
bool valid(std::string_view text);

// Appends the UTF-8 encoding of `c` to `out`.
void append(std::string& out, char32_t c);

// Decodes all of `text` (malformed bytes become U+FFFD).
std::u32string to_u32(std::string_view text);

}  // namespace tp::utf8
