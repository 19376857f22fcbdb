/*
 * Decodes and encodes UTF-8, turning each malformed sequence into the replacement character while
 * consuming only its first byte, so decoding resumes at the very next byte.
 */
#include "util/utf8.hpp"

namespace tp::utf8 {

char32_t decode(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Requires pos < text.size().
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (pos + len > text.size()) {
    ++pos;
    return kReplacement;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char b = byte(pos + k);
    if ((b & 0xc0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3f);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; for example C0 80 builds 0, which
  // is below min 0x80, so it becomes a replacement.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

bool valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t before = pos;
    char32_t c = decode(text, pos);
    // A replacement that came from malformed bytes fails validation, but a real encoded U+FFFD (EF
    // BF BD, three bytes consumed) passes.
    if (c == kReplacement && !(pos - before == 3 && text.substr(before, 3) == "\xef\xbf\xbd")) {
      return false;
    }
  }
  return true;
}

// Expects c to be a valid scalar value; no range check is made.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Reserves one code point per byte, an upper bound because each decode step consumes at least one
// byte.
std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size())
    out.push_back(decode(text, pos));
  return out;
}

}  // namespace tp::utf8
