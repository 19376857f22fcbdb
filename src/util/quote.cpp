#include "util/quote.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace tp {
namespace {

// Characters Unicode does not consider printable: controls, the line and
// paragraph separators, format characters we are likely to meet, and the
// private, unassigned surrogate range cannot appear in valid UTF-8.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  if (c == 0xad) return false;                   // soft hyphen is a format character
  if (c >= 0x200b && c <= 0x200f) return false;  // zero-width and direction marks
  if (c >= 0x2028 && c <= 0x202e) return false;  // separators and embeddings
  if (c >= 0x2060 && c <= 0x206f) return false;  // invisible operators
  if (c == 0xfeff) return false;                 // byte order mark
  if (c >= 0xfff9 && c <= 0xfffb) return false;  // interlinear annotations
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = utf8::decode(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c == utf8::kReplacement) {
      out += "\xef\xbf\xbd";  // also stands in for malformed bytes
    } else if (is_printable(c)) {
      out.append(text.substr(start, i - start));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    }
  }
  out.push_back('"');
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace tp
