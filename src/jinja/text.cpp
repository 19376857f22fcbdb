/*
 * Case mapping, character classes, code-point length and stripping for UTF-8 text, all working one
 * decoded code point at a time. Single code points map through to_upper and to_lower, each a chain
 * of range checks tried in order with a table of alternating ranges in the middle. upper, lower
 * and capitalize decode a string, map each code point and re-encode it. The case predicates are
 * derived from the mappings, so extending a mapping also changes is_cased_lower and
 * is_cased_upper.
 */
#include "jinja/text.hpp"

#include "util/utf8.hpp"

namespace tp::jinja::detail {

namespace {

// Ranges where upper and lower case letters alternate: even code point upper, odd lower
// (or the reverse when `odd_upper`).
struct PairRange {
  char32_t first;
  char32_t last;
  bool odd_upper;
};

// pair_range searches these linearly and returns the first match, so ranges must not overlap.
constexpr PairRange kPairs[] = {
    {0x100, 0x12f, false},   {0x132, 0x137, false},   {0x139, 0x148, true},  {0x14a, 0x177, false},
    {0x179, 0x17e, true},    {0x460, 0x481, false},   {0x48a, 0x4bf, false}, {0x4d0, 0x52f, false},
    {0x1e00, 0x1e95, false}, {0x1ea0, 0x1eff, false},
};

const PairRange* pair_range(char32_t c) {
  for (const auto& r : kPairs) {
    if (c >= r.first && c <= r.last) return &r;
  }
  return nullptr;
}

}  // namespace

char32_t to_upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  // Within this block lower case sits 32 above upper case; the one excluded code point has no case
  // partner and must be returned unchanged.
  if (c >= 0xe0 && c <= 0xfe && c != 0xf7) return c - 32;
  if (c == 0xff) return 0x178;
  if (c == 0xb5) return 0x39c;
  if (c == 0x131) return 'I';
  if (c == 0x17f) return 'S';
  if (const auto* r = pair_range(c)) {
    // Example: 0x13a in {0x139, 0x148, true} is even, so is_upper is (false == true), which is
    // false; it is lower case and maps to 0x139.
    bool is_upper = ((c & 1) != 0) == r->odd_upper;
    return is_upper ? c : c - 1;
  }
  // One code point in this run maps to 0x3a3 rather than to the result of subtracting 32.
  if (c >= 0x3b1 && c <= 0x3c9) return c == 0x3c2 ? 0x3a3 : c - 32;
  if (c == 0x3ac) return 0x386;
  if (c >= 0x3ad && c <= 0x3af) return c - 37;
  if (c == 0x3cc) return 0x38c;
  if (c == 0x3cd || c == 0x3ce) return c - 63;
  if (c >= 0x430 && c <= 0x44f) return c - 32;
  if (c >= 0x450 && c <= 0x45f) return c - 80;
  if (c >= 0xff41 && c <= 0xff5a) return c - 32;
  return c;
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c >= 0xc0 && c <= 0xde && c != 0xd7) return c + 32;
  if (c == 0x178) return 0xff;
  if (c == 0x130) return 'i';
  if (const auto* r = pair_range(c)) {
    bool is_upper = ((c & 1) != 0) == r->odd_upper;
    return is_upper ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3a9 && c != 0x3a2) return c + 32;
  if (c == 0x386) return 0x3ac;
  if (c >= 0x388 && c <= 0x38a) return c + 37;
  if (c == 0x38c) return 0x3cc;
  if (c == 0x38e || c == 0x38f) return c + 63;
  if (c >= 0x410 && c <= 0x42f) return c + 32;
  if (c >= 0x400 && c <= 0x40f) return c + 80;
  if (c >= 0xff21 && c <= 0xff3a) return c + 32;
  return c;
}

// A code point counts as lower case when upper case changes it; 0xdf is added because to_upper
// leaves it alone, although upper() expands it.
bool is_cased_lower(char32_t c) {
  return to_upper(c) != c || c == 0xdf;
}
bool is_cased_upper(char32_t c) {
  return to_lower(c) != c;
}

std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = utf8::decode(s, pos);
    // This single code point becomes two characters, which to_upper cannot return, so upper
    // handles it here; the output can therefore be longer than the input.
    if (c == 0xdf) {
      out += "SS";
    } else {
      utf8::append(out, to_upper(c));
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size())
    utf8::append(out, to_lower(utf8::decode(s, pos)));
  return out;
}

std::string capitalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  bool first = true;
  while (pos < s.size()) {
    char32_t c = utf8::decode(s, pos);
    // Only the first code point is raised; every later one is lowered, so "hELLO" becomes "Hello".
    utf8::append(out, first ? to_upper(c) : to_lower(c));
    first = false;
  }
  return out;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f) || c == 0x85 ||
         c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

bool is_word(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // White space is tested first because several space code points lie inside ranges the checks
  // below would otherwise reach.
  if (is_space(c)) return false;
  // Punctuation and symbols of the Latin-1 supplement and the general punctuation,
  // currency and symbol blocks are not word characters.
  if ((c >= 0x80 && c <= 0xbf && c != 0xaa && c != 0xb5 && c != 0xba && c != 0xb2 && c != 0xb3 &&
       c != 0xb9 && c != 0xbc && c != 0xbd && c != 0xbe) ||
      c == 0xd7 || c == 0xf7) {
    return false;
  }
  if (c >= 0x2000 && c <= 0x2bff) return false;
  if (c >= 0x3000 && c <= 0x303f) return false;
  if (c >= 0xfe30 && c <= 0xfe4f) return false;
  return true;
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    utf8::decode(s, pos);
    ++n;
  }
  return n;
}

// Decoding to code points first lets `chars` match whole characters rather than single bytes of a
// multi-byte sequence.
std::string strip(std::string_view s, const std::u32string* chars, bool left, bool right) {
  std::u32string u = utf8::to_u32(s);
  auto strip_char = [&](char32_t c) {
    return chars ? chars->find(c) != std::u32string::npos : is_space(c);
  };
  std::size_t b = 0;
  std::size_t e = u.size();
  if (left) {
    while (b < e && strip_char(u[b]))
      ++b;
  }
  if (right) {
    // The `e > b` bound stops a fully stripped string from being scanned twice; the result is then
    // empty.
    while (e > b && strip_char(u[e - 1]))
      --e;
  }
  std::string out;
  for (std::size_t i = b; i < e; ++i)
    utf8::append(out, u[i]);
  return out;
}

}  // namespace tp::jinja::detail
