#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tp::jinja::detail {

// Simple case mapping for Latin, Greek and Cyrillic letters (what receipts contain).
char32_t to_upper(char32_t c);
char32_t to_lower(char32_t c);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
// First character upper case, the rest lower case.
std::string capitalize(std::string_view s);

// Python's str.isspace() for one character.
bool is_space(char32_t c);
// A character of a word (Python's \w): letters, digits, underscore.
bool is_word(char32_t c);
bool is_cased_lower(char32_t c);
bool is_cased_upper(char32_t c);

// Number of code points.
std::size_t length(std::string_view s);

// Python's str.strip() (white space, or the characters of `chars` when given).
std::string strip(std::string_view s, const std::u32string* chars, bool left, bool right);

}  // namespace tp::jinja::detail
