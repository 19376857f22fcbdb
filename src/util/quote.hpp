#pragma once

#include <string>
#include <string_view>

namespace tp {

// Writes `text` between double quotes the way every message of the system shows
// a name or value: '"', '\\' and non-printable characters are backslash-escaped
// (\n, \t, \r, \0, others as \u{hex}); printable non-ASCII text stays as it is.
// Malformed UTF-8 bytes are shown as the replacement character U+FFFD.
std::string quoted(std::string_view text);

// Appends the quoted form of `text` to `out`.
void append_quoted(std::string& out, std::string_view text);

}  // namespace tp
