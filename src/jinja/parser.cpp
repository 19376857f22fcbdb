/*
 * Turns template source text into a statement tree, and a standalone expression string into one
 * expression tree. For templates, the source is first normalized. Lexer::lex_template then splits
 * the text into Data tokens and tag tokens, applying '-' whitespace control, dropping comments and
 * passing raw blocks through as plain text. Parser then descends recursively over the resulting
 * token vector. The Lexer keeps a running line counter that each token copies. The Parser walks
 * its tokens by index and shares one nesting counter that caps how deep the recursion can go.
 * Failures come back as Result errors carrying a kind, a message and a line.
 */
#include "jinja/parser.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jinja/try.hpp"
#include "util/utf8.hpp"

namespace tp::jinja::detail {

namespace {

// Token kinds. Data is literal text between tags, the Begin/End kinds mark tag delimiters, and
// comments produce no tokens at all.
enum class Tok : std::uint8_t {
  Data,
  VarBegin,
  VarEnd,
  BlockBegin,
  BlockEnd,
  Name,
  String,
  Int,
  Float,
  Op,
  Eof
};

// text holds a name, an operator, the decoded contents of a string, or the source spelling of a
// number; int_value and float_value are only filled for Int and Float tokens.
struct Token {
  Tok type = Tok::Eof;
  std::string text;
  std::int64_t int_value = 0;
  double float_value = 0;
  std::size_t line = 1;
};

// Builds the Syntax-kind error that every lexing and parsing failure here returns.
std::unexpected<Error> syntax(std::string detail, std::size_t line) {
  return std::unexpected(Error{ErrorKind::Syntax, std::move(detail), line});
}

// ASCII white space, tested by hand so the result does not depend on the C locale.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// ASCII letters and '_' only, so a non-ASCII byte in a tag reaches the "unexpected char" error in
// lex_token.
bool is_name_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
  return is_name_start(c) || is_digit(c);
}

// Wording used after "unexpected" and "got" in error messages; a string token is shown through
// append_string_repr of its decoded text, and names, numbers and operators are quoted as spelled.
std::string describe(const Token& t) {
  switch (t.type) {
    case Tok::Data:
      return "template data";
    case Tok::VarBegin:
      return "'{{'";
    case Tok::VarEnd:
      return "end of print statement";
    case Tok::BlockBegin:
      return "'{%'";
    case Tok::BlockEnd:
      return "end of statement block";
    case Tok::Eof:
      return "end of template";
    case Tok::String: {
      std::string out;
      append_string_repr(out, t.text);
      return out;
    }
    default:
      return "'" + t.text + "'";
  }
}

// Jinja reads templates with every line ending as "\n" and without one final newline.
std::string normalize_source(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both "\r\n" and a lone "\r" become a single '\n'; for example, "a\r\nb\r" becomes "a\nb\n"
    // and then "a\nb" after the step below.
    if (raw[i] == '\r') {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      out += raw[i];
    }
  }
  // Only one final newline is removed, so "x\n\n" becomes "x\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Turns source text into tokens for one pass. Both lex_ functions move tokens_ out, so each Lexer
// should run only one of them, once. line_ advances as scanning passes newlines and is stamped
// onto each token.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Repeats: find the next tag opener, emit the text before it as Data, then handle a comment, a
  // raw block or an ordinary tag. strip_next carries a closing '-' over to the next text chunk;
  // for example, "a  {%- if x -%}  b" yields the Data tokens "a" and "b".
  Result<std::vector<Token>> lex_template() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (pos < src_.size()) {
      std::size_t start = find_tag(pos);
      std::string data(src_.substr(pos, (start == npos ? src_.size() : start) - pos));
      if (strip_next) lstrip(data);
      strip_next = false;
      // Captured before the data's newlines are counted, so the Data token records the line where
      // its text begins.
      std::size_t data_line = line_;
      if (start == npos) {
        push_data(std::move(data), data_line);
        count_lines(pos, src_.size());
        break;
      }
      // find_tag guarantees this is '{', '%' or '#'.
      char kind = src_[start + 1];
      std::size_t p = start + 2;
      // A '-' right after the opener strips trailing white space from the preceding text; a '+' is
      // skipped and changes nothing here.
      bool strip_before = p < src_.size() && src_[p] == '-';
      if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
      if (strip_before) rstrip(data);
      push_data(std::move(data), data_line);
      // Counts through the text and the opener, so line_ is now the tag's own line.
      count_lines(pos, p);
      if (kind == '#') {
        // Comments do not nest and their contents are discarded. The end > p test keeps the
        // opener's own '-' from counting as a closing one: in "{#-#}", p is 3 and end is 3, so
        // nothing after the comment is stripped.
        std::size_t end = src_.find("#}", p);
        if (end == npos) return syntax("missing end of comment tag", line_);
        strip_next = end > p && src_[end - 1] == '-';
        count_lines(p, end + 2);
        pos = end + 2;
        continue;
      }
      if (kind == '%') {
        // Only "raw" followed by a well-formed "%}" starts a raw block; anything else, such as "{%
        // rawx %}", goes through ordinary tag lexing below.
        std::size_t after_raw = match_word(p, "raw");
        if (after_raw != npos) {
          auto end = match_tag_end(after_raw);
          if (end.first != npos) {
            // lex_raw returns the position after the endraw tag and whether that tag strips the
            // text that follows it.
            TP_TRY(next, lex_raw(end.first, end.second, p));
            pos = next.first;
            strip_next = next.second;
            continue;
          }
        }
      }
      std::size_t tag_line = line_;
      tokens_.push_back(Token{kind == '{' ? Tok::VarBegin : Tok::BlockBegin, {}, 0, 0, tag_line});
      TP_TRY(end, lex_tag(p, kind, tag_line));
      pos = end.first;
      strip_next = end.second;
    }
    tokens_.push_back(Token{Tok::Eof, {}, 0, 0, line_});
    return std::move(tokens_);
  }

  // Lexes the whole source as expression tokens, with no Data tokens or delimiters; here "}}" is
  // simply two "}" operators.
  Result<std::vector<Token>> lex_expression() {
    std::size_t pos = 0;
    while (true) {
      pos = skip_space(pos);
      if (pos >= src_.size()) break;
      TP_TRY(next, lex_token(pos));
      pos = next;
    }
    tokens_.push_back(Token{Tok::Eof, {}, 0, 0, line_});
    return std::move(tokens_);
  }

 private:
  static constexpr std::size_t npos = std::string_view::npos;

  // Returns the first '{' followed by '{', '%' or '#'; a lone '{' stays in the text. For
  // "a{b{{x}}" the result is 3.
  std::size_t find_tag(std::size_t from) const {
    std::size_t p = from;
    while ((p = src_.find('{', p)) != npos) {
      if (p + 1 < src_.size() && (src_[p + 1] == '{' || src_[p + 1] == '%' || src_[p + 1] == '#')) {
        return p;
      }
      ++p;
    }
    return npos;
  }

  // Callers pass only ranges that have not been counted yet; an overlapping range would count the
  // same newline twice and shift every later line number.
  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < src_.size(); ++i) {
      if (src_[i] == '\n') ++line_;
    }
  }

  static void lstrip(std::string& s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i]))
      ++i;
    s.erase(0, i);
  }
  static void rstrip(std::string& s) {
    while (!s.empty() && is_space(s.back()))
      s.pop_back();
  }

  // Empty chunks are dropped, for example between two adjacent tags or after stripping text that
  // was all white space.
  void push_data(std::string data, std::size_t line) {
    if (!data.empty()) tokens_.push_back(Token{Tok::Data, std::move(data), 0, 0, line});
  }

  // Unlike match_word and match_tag_end, this counts the newlines it skips, because the tag lexer
  // calls no count_lines afterwards.
  std::size_t skip_space(std::size_t p) {
    while (p < src_.size() && is_space(src_[p])) {
      if (src_[p] == '\n') ++line_;
      ++p;
    }
    return p;
  }

  // After optional white space, `word` as a whole name; the position after it or npos.
  std::size_t match_word(std::size_t p, std::string_view word) const {
    while (p < src_.size() && is_space(src_[p]))
      ++p;
    if (src_.substr(p, word.size()) != word) return npos;
    p += word.size();
    // This requires a whole word, so "rawx" does not match "raw".
    if (p < src_.size() && is_name_char(src_[p])) return npos;
    return p;
  }

  // After optional white space, "%}" with an optional '-' or '+' before it: the position
  // after it and whether it strips what follows; npos when absent.
  std::pair<std::size_t, bool> match_tag_end(std::size_t p) const {
    while (p < src_.size() && is_space(src_[p]))
      ++p;
    bool strip = false;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
      strip = src_[p] == '-';
      ++p;
    }
    if (src_.substr(p, 2) != "%}") return {npos, false};
    return {p + 2, strip};
  }

  // Scans for a "{%" that forms a complete endraw tag. Everything before it becomes one verbatim
  // Data token, including any text that looks like a tag. strip_start comes from a '-' before the
  // raw tag's close, and strip_end from a '-' after the endraw opener.
  Result<std::pair<std::size_t, bool>> lex_raw(std::size_t body_start, bool strip_start,
                                               std::size_t tag_pos) {
    std::size_t p = body_start;
    while ((p = src_.find("{%", p)) != npos) {
      std::size_t q = p + 2;
      bool strip_end = q < src_.size() && src_[q] == '-';
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) ++q;
      std::size_t after = match_word(q, "endraw");
      if (after != npos) {
        auto end = match_tag_end(after);
        if (end.first != npos) {
          std::string body(src_.substr(body_start, p - body_start));
          if (strip_start) lstrip(body);
          if (strip_end) rstrip(body);
          // Lines are counted only now because match_word and match_tag_end skip white space
          // without counting it; counting up to body_start makes the Data token carry the line
          // where the body starts.
          count_lines(tag_pos, body_start);
          push_data(std::move(body), line_);
          count_lines(body_start, end.first);
          return std::pair{end.first, end.second};
        }
      }
      // A "{%" that does not form endraw is part of the body; the search resumes just past it.
      p += 2;
    }
    count_lines(tag_pos, body_start);
    // Reported at the line where the raw body starts, not at the end of the source.
    return syntax("missing endraw tag", line_);
  }

  // Tokens of one tag's inside up to its end marker; the position after the tag and
  // whether it strips the white space that follows.
  Result<std::pair<std::size_t, bool>> lex_tag(std::size_t p, char kind, std::size_t tag_line) {
    // Counts open brackets so that a "}}" inside a literal does not end the tag. In "{{ {'a':
    // 1}}}", the first '}' is lexed while depth is 1, and the closing "}}" is matched only once
    // depth is back to 0.
    std::size_t depth = 0;
    std::string_view close = kind == '{' ? "}}" : "%}";
    while (true) {
      p = skip_space(p);
      if (p >= src_.size()) {
        return syntax(kind == '{' ? "unexpected end of template, expected end of print statement"
                                  : "unexpected end of template, expected end of statement block",
                      tag_line);
      }
      if (depth == 0) {
        // '+' before the close is accepted only in statement tags; in a print tag, "+}}" lexes as
        // a '+' operator. Only '-' sets the strip flag that is returned.
        bool dash = (src_[p] == '-' || (kind == '%' && src_[p] == '+'));
        if (dash && src_.substr(p + 1, 2) == close) {
          tokens_.push_back(Token{kind == '{' ? Tok::VarEnd : Tok::BlockEnd, {}, 0, 0, line_});
          return std::pair{p + 3, src_[p] == '-'};
        }
        if (src_.substr(p, 2) == close) {
          tokens_.push_back(Token{kind == '{' ? Tok::VarEnd : Tok::BlockEnd, {}, 0, 0, line_});
          return std::pair{p + 2, false};
        }
      }
      TP_TRY(next, lex_token(p));
      // Depth is adjusted from the token just pushed. A closing bracket at depth 0 leaves the
      // depth at 0, and the parser reports the stray token.
      const Token& t = tokens_.back();
      if (t.type == Tok::Op) {
        if (t.text == "(" || t.text == "[" || t.text == "{") {
          ++depth;
        } else if ((t.text == ")" || t.text == "]" || t.text == "}") && depth > 0) {
          --depth;
        }
      }
      p = next;
    }
  }

  // Lexes one token at p, which must be a non-space position inside the source, and returns the
  // position after it.
  Result<std::size_t> lex_token(std::size_t p) {
    char c = src_[p];
    if (is_name_start(c)) {
      std::size_t e = p;
      while (e < src_.size() && is_name_char(src_[e]))
        ++e;
      tokens_.push_back(Token{Tok::Name, std::string(src_.substr(p, e - p)), 0, 0, line_});
      return e;
    }
    if (is_digit(c)) return lex_number(p);
    if (c == '\'' || c == '"') return lex_string(p);
    // Two-character operators are listed first, so "**" is one token rather than two '*', and "//"
    // is not read as two '/'.
    static constexpr std::string_view kOps[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*",
                                                "/",  "%",  "~",  "(",  ")",  "[",  "]", "{", "}",
                                                ",",  ".",  ":",  "|",  "=",  "<",  ">", ";"};
    for (auto op : kOps) {
      if (src_.substr(p, op.size()) == op) {
        tokens_.push_back(Token{Tok::Op, std::string(op), 0, 0, line_});
        return p + op.size();
      }
    }
    // Decodes the whole UTF-8 character at p, so the message shows the character rather than a
    // single byte of it.
    std::size_t q = p;
    char32_t cp = utf8::decode(src_, q);
    std::string shown;
    utf8::append(shown, cp);
    return syntax("unexpected char '" + shown + "'", line_);
  }

  // Handles 0b/0o/0x integers in either case, decimal integers, and floats with a fraction and/or
  // an exponent. A '_' may separate digits. Numbers never carry a sign; '-' becomes a Neg node in
  // the parser.
  Result<std::size_t> lex_number(std::size_t p) {
    std::size_t start = p;
    // A '_' is accepted only when a digit of the same class follows it, so in "1__0" the number
    // stops after "1", and "1_" stops before the '_'.
    auto digits = [&](std::size_t q, auto pred) {
      while (q < src_.size() &&
             (pred(src_[q]) || (src_[q] == '_' && q + 1 < src_.size() && pred(src_[q + 1]))))
        ++q;
      return q;
    };
    auto is_dec = [](char ch) { return is_digit(ch); };
    if (src_[p] == '0' && p + 1 < src_.size()) {
      // OR-ing with 0x20 lowercases an ASCII letter, so "0X1F" is read like "0x1f".
      char x = static_cast<char>(src_[p + 1] | 0x20);
      int base = x == 'b' ? 2 : x == 'o' ? 8 : x == 'x' ? 16 : 0;
      if (base != 0) {
        auto in_base = [base](char ch) {
          if (ch >= '0' && ch <= '9') return ch - '0' < base;
          char l = static_cast<char>(ch | 0x20);
          return base == 16 && l >= 'a' && l <= 'f';
        };
        std::size_t q = p + 2;
        // One underscore is allowed straight after the prefix, as in "0x_ff".
        if (q < src_.size() && src_[q] == '_') ++q;
        std::size_t e = digits(q, in_base);
        if (e == q) return syntax("invalid integer literal", line_);
        std::string clean;
        for (std::size_t i = q; i < e; ++i) {
          if (src_[i] != '_') clean += src_[i];
        }
        std::int64_t value = 0;
        // Parses the digits without their prefix; a value that does not fit in int64 is a syntax
        // error, not a wrapped value.
        auto r = std::from_chars(clean.data(), clean.data() + clean.size(), value, base);
        if (r.ec != std::errc()) return syntax("integer literal too large", line_);
        tokens_.push_back(
            Token{Tok::Int, std::string(src_.substr(start, e - start)), value, 0, line_});
        return e;
      }
    }
    std::size_t e = digits(p, is_dec);
    bool is_float = false;
    // A number straight after '.' takes no fraction or exponent, so "items.0.1" lexes as items . 0
    // . 1, which the parser reads as two item lookups.
    bool after_dot = start > 0 && src_[start - 1] == '.';
    // A fraction needs a digit after the dot, so "1." lexes as Int 1 followed by a '.' operator.
    if (!after_dot && e + 1 < src_.size() && src_[e] == '.' && is_digit(src_[e + 1])) {
      e = digits(e + 1, is_dec);
      is_float = true;
    }
    // An exponent counts only if digits follow it, so "1e" lexes as Int 1 followed by the name
    // "e".
    if (!after_dot && e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      std::size_t q = e + 1;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
      if (q < src_.size() && is_digit(src_[q])) {
        e = digits(q, is_dec);
        is_float = true;
      }
    }
    std::string clean;
    for (std::size_t i = start; i < e; ++i) {
      if (src_[i] != '_') clean += src_[i];
    }
    Token t{is_float ? Tok::Float : Tok::Int, std::string(src_.substr(start, e - start)), 0, 0,
            line_};
    if (is_float) {
      auto r = std::from_chars(clean.data(), clean.data() + clean.size(), t.float_value);
      if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone on overflow; Python gives inf (or 0.0).
        bool tiny = clean.find("e-") != std::string::npos || clean.find("E-") != std::string::npos;
        // A negative exponent marks an underflow, which becomes 0.0; any other out-of-range value
        // becomes positive infinity.
        t.float_value = tiny ? 0.0 : HUGE_VAL;
      }
    } else {
      // Decimal integers with leading zeros are rejected, except for all zeros: "007" is an error,
      // while "00" and "007.5" are accepted.
      if (clean.size() > 1 && clean[0] == '0' &&
          clean.find_first_not_of('0') != std::string::npos) {
        return syntax("invalid integer literal", line_);
      }
      auto r = std::from_chars(clean.data(), clean.data() + clean.size(), t.int_value);
      if (r.ec != std::errc()) return syntax("integer literal too large", line_);
    }
    tokens_.push_back(std::move(t));
    return e;
  }

  // Decodes a quoted string with Python-style escapes into UTF-8 text. The token keeps the line of
  // the opening quote even when the literal spans several lines.
  Result<std::size_t> lex_string(std::size_t p) {
    char quote = src_[p];
    std::size_t start_line = line_;
    std::string out;
    std::size_t i = p + 1;
    // Reads exactly n hex digits starting at `at`; it gives nullopt if the source ends too soon or
    // a character is not hex.
    auto hex_value = [&](std::size_t at, std::size_t n) -> std::optional<char32_t> {
      if (at + n > src_.size()) return std::nullopt;
      char32_t v = 0;
      for (std::size_t k = 0; k < n; ++k) {
        char h = src_[at + k];
        int d;
        if (h >= '0' && h <= '9') {
          d = h - '0';
        } else if ((h | 0x20) >= 'a' && (h | 0x20) <= 'f') {
          d = (h | 0x20) - 'a' + 10;
        } else {
          return std::nullopt;
        }
        v = v * 16 + static_cast<char32_t>(d);
      }
      return v;
    };
    while (true) {
      if (i >= src_.size()) return syntax("unterminated string", start_line);
      char c = src_[i];
      if (c == quote) break;
      // A literal newline inside a string is allowed and kept, and counted toward the line number.
      if (c == '\n') ++line_;
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= src_.size()) return syntax("unterminated string", start_line);
      char e = src_[i + 1];
      i += 2;
      switch (e) {
        // A backslash before a newline joins the lines: nothing is added to the output.
        case '\n':
          ++line_;
          break;
        case '\\':
        case '\'':
        case '"':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case 'x':
        case 'u':
        case 'U': {
          std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          auto v = hex_value(i, n);
          // Rejects code points above 0x10ffff and UTF-16 surrogates, so utf8::append only
          // receives encodable values.
          if (!v || *v > 0x10ffff || (*v >= 0xd800 && *v <= 0xdfff)) {
            return syntax("invalid escape in string", line_);
          }
          utf8::append(out, *v);
          i += n;
          break;
        }
        default:
          // Up to three octal digits in total; the largest, "\777", is 511.
          if (e >= '0' && e <= '7') {
            char32_t v = static_cast<char32_t>(e - '0');
            for (int k = 0; k < 2 && i < src_.size() && src_[i] >= '0' && src_[i] <= '7';
                 ++k, ++i) {
              v = v * 8 + static_cast<char32_t>(src_[i] - '0');
            }
            utf8::append(out, v);
          } else {
            // An unknown escape is kept as written, backslash included, so "\d" stays "\d".
            out += '\\';
            out += e;
            if (e == '\n') ++line_;
          }
      }
    }
    tokens_.push_back(Token{Tok::String, std::move(out), 0, 0, start_line});
    // Returns the position just past the closing quote.
    return i + 1;
  }

  // A view only: the text must outlive the Lexer. Tokens copy their text, so the parser does not
  // depend on it.
  std::string_view src_;
  std::size_t line_ = 1;
  std::vector<Token> tokens_;
};

// Allocates a node with only its kind and line set; callers fill in the children and the other
// fields.
ExprPtr make(ExprKind kind, std::size_t line) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->line = line;
  return e;
}

// Recursive descent over the token vector. From loosest to tightest binding: the conditional, or,
// and, not, comparisons, + and -, ~, * / // %, **, then unary signs with postfixes and filters.
// The vector must end with an Eof token, which both lexers always push.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  Result<Body> parse_template() {
    std::string end;
    TP_TRY(body, subparse({}, end));
    return body;
  }

  Result<ExprPtr> parse_single_expression() {
    TP_TRY(e, parse_expression(true));
    if (cur().type != Tok::Eof) return unexpected();
    return e;
  }

 private:
  const Token& cur() const { return toks_[pos_]; }
  // Clamped to the last token, which is Eof, so looking ahead never reads past the end.
  const Token& peek(std::size_t k = 1) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
  void advance() {
    // The cursor never moves past the final Eof, so a loop waiting for a token fails through
    // expect_op or expected rather than running off the vector.
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  bool at_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool at_name(std::string_view n) const { return cur().type == Tok::Name && cur().text == n; }
  bool skip_op(std::string_view op) {
    if (!at_op(op)) return false;
    advance();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!at_name(n)) return false;
    advance();
    return true;
  }

  std::unexpected<Error> unexpected() const {
    if (cur().type == Tok::Eof) return syntax("unexpected end of template", cur().line);
    return syntax("unexpected " + describe(cur()), cur().line);
  }
  std::unexpected<Error> expected(std::string_view what) const {
    return syntax("expected " + std::string(what) + ", got " + describe(cur()), cur().line);
  }
  Result<void> expect_op(std::string_view op) {
    if (!skip_op(op)) return expected("'" + std::string(op) + "'");
    return {};
  }
  Result<void> expect(Tok type, std::string_view what) {
    if (cur().type != type) return expected(what);
    advance();
    return {};
  }
  Result<std::string> expect_name() {
    if (cur().type != Tok::Name) return expected("a name");
    std::string n = cur().text;
    advance();
    return n;
  }

  // Counts one level of nesting for as long as it lives.
  struct Nest {
    explicit Nest(std::size_t& d) : depth(d) { ++depth; }
    ~Nest() { --depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    std::size_t& depth;
  };
  // Errors once the shared Nest count exceeds kMaxNesting. The count grows in subparse,
  // parse_expression, parse_not, signed parse_unary and parse_subscript, which bounds the
  // recursion that deeply nested input can cause.
  Result<void> check_depth() const {
    if (depth_ > kMaxNesting) {
      return std::unexpected(
          Error{ErrorKind::LimitExceeded, "template nested too deeply", cur().line});
    }
    return {};
  }

  // Statements up to one of `end_tags` (left unconsumed, its name in `found`), or to the
  // end of the template when `end_tags` is empty.
  Result<Body> subparse(std::initializer_list<std::string_view> end_tags, std::string& found) {
    // Each nested statement body counts as one level, so deeply nested blocks hit the limit as
    // well.
    Nest nest(depth_);
    TP_CHECK(check_depth());
    Body body;
    while (true) {
      const Token& t = cur();
      switch (t.type) {
        case Tok::Data: {
          Stmt s;
          s.kind = StmtKind::Text;
          s.line = t.line;
          s.text = t.text;
          body.push_back(std::move(s));
          advance();
          break;
        }
        case Tok::VarBegin: {
          std::size_t line = t.line;
          advance();
          TP_TRY(e, parse_tuple(true, false));
          TP_CHECK(expect(Tok::VarEnd, "end of print statement"));
          Stmt s;
          s.kind = StmtKind::Output;
          s.line = line;
          s.expr = std::move(e);
          body.push_back(std::move(s));
          break;
        }
        case Tok::BlockBegin: {
          advance();
          // The name of a matching end tag is consumed here; its closing "%}" is left for the
          // caller to expect.
          if (cur().type == Tok::Name) {
            for (auto tag : end_tags) {
              if (cur().text == tag) {
                found = cur().text;
                advance();
                return body;
              }
            }
          }
          TP_TRY(s, parse_statement(end_tags));
          body.push_back(std::move(s));
          break;
        }
        case Tok::Eof: {
          // At the top level, Eof ends the template. Inside a block it is an error naming the
          // awaited tags, for example "unexpected end of template, expected 'elif' or 'else' or
          // 'endif'".
          if (end_tags.size() == 0) return body;
          std::string names;
          for (auto tag : end_tags) {
            if (!names.empty()) names += " or ";
            names += "'" + std::string(tag) + "'";
          }
          return syntax("unexpected end of template, expected " + names, t.line);
        }
        default:
          return unexpected();
      }
    }
  }

  // Dispatches on the tag name. A closing tag that is known but misplaced gets a message listing
  // what the current block expects: an "{% endfor %}" inside an if body gives "unexpected
  // 'endfor', expected 'elif' or 'else' or 'endif'".
  Result<Stmt> parse_statement(std::initializer_list<std::string_view> end_tags) {
    if (cur().type != Tok::Name) return expected("a statement name");
    std::string tag = cur().text;
    std::size_t line = cur().line;
    advance();
    Stmt s;
    s.line = line;
    if (tag == "if") return parse_if(std::move(s));
    if (tag == "for") return parse_for(std::move(s));
    if (tag == "set") return parse_set(std::move(s));
    if (tag == "filter") return parse_filter_block(std::move(s));
    if (tag == "with") return parse_with(std::move(s));
    static constexpr std::string_view kKnownEnds[] = {"elif",   "else",      "endif",   "endfor",
                                                      "endset", "endfilter", "endwith", "endraw"};
    for (auto e : kKnownEnds) {
      if (tag == e) {
        std::string msg = "unexpected '" + tag + "'";
        if (end_tags.size() > 0) {
          msg += ", expected ";
          bool first = true;
          for (auto t : end_tags) {
            if (!first) msg += " or ";
            first = false;
            msg += "'" + std::string(t) + "'";
          }
        }
        return syntax(msg, line);
      }
    }
    return syntax("unknown tag '" + tag + "'", line);
  }

  // Each condition and its body becomes one entry in branches, in source order. An elif loops back
  // to parse the next condition, and after else only endif may follow. The last expect consumes
  // the "%}" of endif.
  Result<Stmt> parse_if(Stmt s) {
    s.kind = StmtKind::If;
    while (true) {
      // Conditions are parsed without the inline conditional, so an "if" there ends the condition
      // expression.
      TP_TRY(cond, parse_tuple(false, false));
      TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
      std::string found;
      TP_TRY(body, subparse({"elif", "else", "endif"}, found));
      s.branches.emplace_back(std::move(cond), std::move(body));
      if (found == "elif") continue;
      if (found == "else") {
        TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
        std::string end;
        TP_TRY(else_body, subparse({"endif"}, end));
        s.else_body = std::move(else_body);
      }
      break;
    }
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    return s;
  }

  // Loop and assignment targets: a name, or names separated by commas, optionally in
  // parentheses.
  Result<void> parse_targets(Stmt& s) {
    bool parens = skip_op("(");
    while (true) {
      TP_TRY(name, expect_name());
      s.targets.push_back(std::move(name));
      if (!skip_op(",")) break;
      // A comma after any name marks unpacking, even with one target: "(a,)" unpacks into [a],
      // while "(a)" is a single plain target.
      s.unpack = true;
      if (parens && at_op(")")) break;
      if (!parens && cur().type != Tok::Name) break;
    }
    if (parens) {
      TP_CHECK(expect_op(")"));
      if (s.targets.size() > 1) s.unpack = true;
    }
    return {};
  }

  // The iterable is parsed without the inline conditional, so in "for x in items if x" the
  // trailing "if" becomes the loop's filter condition.
  Result<Stmt> parse_for(Stmt s) {
    s.kind = StmtKind::For;
    TP_CHECK(parse_targets(s));
    if (!skip_name("in")) return expected("'in'");
    TP_TRY(iter, parse_tuple(false, false));
    s.expr = std::move(iter);
    if (skip_name("if")) {
      TP_TRY(cond, parse_expression(true));
      s.condition = std::move(cond);
    }
    if (at_name("recursive")) return syntax("recursive loops are not supported", cur().line);
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    std::string found;
    TP_TRY(body, subparse({"endfor", "else"}, found));
    s.body = std::move(body);
    if (found == "else") {
      TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
      std::string end;
      TP_TRY(else_body, subparse({"endfor"}, end));
      s.else_body = std::move(else_body);
    }
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    return s;
  }

  // Three forms. "set ns.attr = v" gives SetAttr, with the object name in targets and the
  // attribute in text. "set a, b = v" gives Set. "set name | filters %}...{% endset %}" gives
  // SetBlock, whose filters have a null input.
  Result<Stmt> parse_set(Stmt s) {
    if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == ".") {
      s.kind = StmtKind::SetAttr;
      s.targets.push_back(cur().text);
      advance();
      advance();
      TP_TRY(attr, expect_name());
      s.text = std::move(attr);
      TP_CHECK(expect_op("="));
      TP_TRY(value, parse_tuple(true, false));
      s.expr = std::move(value);
      TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
      return s;
    }
    TP_CHECK(parse_targets(s));
    if (skip_op("=")) {
      s.kind = StmtKind::Set;
      TP_TRY(value, parse_tuple(true, false));
      s.expr = std::move(value);
      TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
      return s;
    }
    // The block form takes exactly one target, so "set a, b %}" is an error.
    if (s.unpack) return expected("'='");
    s.kind = StmtKind::SetBlock;
    while (skip_op("|")) {
      TP_TRY(f, parse_filter(nullptr));
      s.filters.push_back(std::move(f));
    }
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    std::string found;
    TP_TRY(body, subparse({"endset"}, found));
    s.body = std::move(body);
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    return s;
  }

  // At least one filter is required; the filters apply in the order written.
  Result<Stmt> parse_filter_block(Stmt s) {
    s.kind = StmtKind::FilterBlock;
    do {
      TP_TRY(f, parse_filter(nullptr));
      s.filters.push_back(std::move(f));
    } while (skip_op("|"));
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    std::string found;
    TP_TRY(body, subparse({"endfilter"}, found));
    s.body = std::move(body);
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    return s;
  }

  // Reads comma-separated name = expression pairs up to "%}"; "{% with %}" with no pairs is
  // accepted. Values are single expressions, so a bare tuple cannot be a value.
  Result<Stmt> parse_with(Stmt s) {
    s.kind = StmtKind::With;
    while (cur().type != Tok::BlockEnd) {
      if (!s.assignments.empty()) TP_CHECK(expect_op(","));
      TP_TRY(name, expect_name());
      TP_CHECK(expect_op("="));
      TP_TRY(value, parse_expression(true));
      s.assignments.emplace_back(std::move(name), std::move(value));
    }
    // Consumes the "%}" that ended the loop above.
    advance();
    std::string found;
    TP_TRY(body, subparse({"endwith"}, found));
    s.body = std::move(body);
    TP_CHECK(expect(Tok::BlockEnd, "end of statement block"));
    return s;
  }

  // Tokens that may end a tuple after a trailing comma, so "a, b," is a tuple of two.
  bool at_tuple_end() const {
    const Token& t = cur();
    if (t.type == Tok::VarEnd || t.type == Tok::BlockEnd || t.type == Tok::Eof) return true;
    if (t.type == Tok::Op && (t.text == ")" || t.text == "]" || t.text == "}" || t.text == "="))
      return true;
    return t.type == Tok::Name && (t.text == "in" || t.text == "if");
  }

  // Parses comma-separated expressions. A single item without a comma is returned as it is: "(a)"
  // is just a, "(a,)" is a one-item Tuple, and "()" is an empty Tuple. An empty tuple is allowed
  // only inside explicit parentheses.
  Result<ExprPtr> parse_tuple(bool with_condexpr, bool explicit_parens) {
    std::size_t line = cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) TP_CHECK(expect_op(","));
      if (!items.empty() && at_tuple_end()) break;
      if (items.empty() && explicit_parens && at_op(")")) break;
      TP_TRY(e, parse_expression(with_condexpr));
      items.push_back(std::move(e));
      if (at_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple && items.size() == 1) return std::move(items[0]);
    if (items.empty() && !explicit_parens) return expected("an expression");
    auto t = make(ExprKind::Tuple, line);
    t->children = std::move(items);
    return t;
  }

  // "a if b else c" becomes a Cond node with children [condition, then-value, else-value],
  // condition first; without else, the third child is null. The else side recurses, so "a if b
  // else c if d else e" nests to the right.
  Result<ExprPtr> parse_expression(bool with_condexpr) {
    Nest nest(depth_);
    TP_CHECK(check_depth());
    if (!with_condexpr) return parse_or();
    TP_TRY(e, parse_or());
    // The loop also accepts chains such as "a if b if c", which parse as ((a if b) if c).
    while (at_name("if")) {
      std::size_t line = cur().line;
      advance();
      TP_TRY(cond, parse_or());
      auto c = make(ExprKind::Cond, line);
      c->children.push_back(std::move(cond));
      c->children.push_back(std::move(e));
      if (skip_name("else")) {
        TP_TRY(other, parse_expression(true));
        c->children.push_back(std::move(other));
      } else {
        c->children.push_back(nullptr);
      }
      e = std::move(c);
    }
    return e;
  }

  // Left-associative: "a or b or c" becomes Or(Or(a, b), c). parse_and below works the same way.
  Result<ExprPtr> parse_or() {
    TP_TRY(left, parse_and());
    while (at_name("or")) {
      std::size_t line = cur().line;
      advance();
      TP_TRY(right, parse_and());
      auto n = make(ExprKind::Or, line);
      n->children.push_back(std::move(left));
      n->children.push_back(std::move(right));
      left = std::move(n);
    }
    return left;
  }

  Result<ExprPtr> parse_and() {
    TP_TRY(left, parse_not());
    while (at_name("and")) {
      std::size_t line = cur().line;
      advance();
      TP_TRY(right, parse_not());
      auto n = make(ExprKind::And, line);
      n->children.push_back(std::move(left));
      n->children.push_back(std::move(right));
      left = std::move(n);
    }
    return left;
  }

  // Each "not" adds one nesting level, so a long chain of nots hits the depth limit instead of
  // exhausting the stack.
  Result<ExprPtr> parse_not() {
    if (at_name("not")) {
      std::size_t line = cur().line;
      advance();
      Nest nest(depth_);
      TP_CHECK(check_depth());
      TP_TRY(inner, parse_not());
      auto n = make(ExprKind::Not, line);
      n->children.push_back(std::move(inner));
      return n;
    }
    return parse_compare();
  }

  // A comparison chain becomes one Compare node whose children are all the operands, with ops
  // between them: "a < b <= c" gives children a, b, c and ops Lt, Le. Without any operator, the
  // first operand is returned as it is.
  Result<ExprPtr> parse_compare() {
    std::size_t line = cur().line;
    TP_TRY(first, parse_math1());
    ExprPtr cmp;
    while (true) {
      CmpOp op;
      if (cur().type == Tok::Op &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == "<=" ||
           cur().text == ">" || cur().text == ">=")) {
        const std::string& t = cur().text;
        op = t == "=="   ? CmpOp::Eq
             : t == "!=" ? CmpOp::Ne
             : t == "<"  ? CmpOp::Lt
             : t == "<=" ? CmpOp::Le
             : t == ">"  ? CmpOp::Gt
                         : CmpOp::Ge;
        advance();
      } else if (at_name("in")) {
        op = CmpOp::In;
        advance();
      } else if (at_name("not") && peek().type == Tok::Name && peek().text == "in") {
        op = CmpOp::NotIn;
        advance();
        advance();
      } else {
        break;
      }
      TP_TRY(operand, parse_math1());
      if (!cmp) {
        cmp = make(ExprKind::Compare, line);
        cmp->children.push_back(std::move(first));
      }
      cmp->ops.push_back(op);
      cmp->children.push_back(std::move(operand));
    }
    if (cmp) return cmp;
    return first;
  }

  ExprPtr binary(BinOp op, ExprPtr left, ExprPtr right, std::size_t line) {
    auto n = make(ExprKind::Binary, line);
    n->op = op;
    n->children.push_back(std::move(left));
    n->children.push_back(std::move(right));
    return n;
  }

  // '~' binds tighter than '+' here: "a + b ~ c" parses as a + (b ~ c).
  Result<ExprPtr> parse_math1() {
    TP_TRY(left, parse_concat());
    while (at_op("+") || at_op("-")) {
      BinOp op = cur().text == "+" ? BinOp::Add : BinOp::Sub;
      std::size_t line = cur().line;
      advance();
      TP_TRY(right, parse_concat());
      left = binary(op, std::move(left), std::move(right), line);
    }
    return left;
  }

  // Builds one flat node rather than nesting: "a ~ b ~ c" is a single Concat with three children.
  Result<ExprPtr> parse_concat() {
    std::size_t line = cur().line;
    TP_TRY(first, parse_math2());
    if (!at_op("~")) return first;
    auto n = make(ExprKind::Concat, line);
    n->children.push_back(std::move(first));
    while (skip_op("~")) {
      TP_TRY(next, parse_math2());
      n->children.push_back(std::move(next));
    }
    return n;
  }

  Result<ExprPtr> parse_math2() {
    TP_TRY(left, parse_pow());
    while (at_op("*") || at_op("/") || at_op("//") || at_op("%")) {
      const std::string& t = cur().text;
      BinOp op = t == "*"    ? BinOp::Mul
                 : t == "/"  ? BinOp::Div
                 : t == "//" ? BinOp::FloorDiv
                             : BinOp::Mod;
      std::size_t line = cur().line;
      advance();
      TP_TRY(right, parse_pow());
      left = binary(op, std::move(left), std::move(right), line);
    }
    return left;
  }

  // Left-associative as written: "2 ** 3 ** 2" parses as (2 ** 3) ** 2. Operands already include
  // their filters, so "x|f ** 2" raises the filtered value.
  Result<ExprPtr> parse_pow() {
    TP_TRY(left, parse_unary(true));
    while (at_op("**")) {
      std::size_t line = cur().line;
      advance();
      TP_TRY(right, parse_unary(true));
      left = binary(BinOp::Pow, std::move(left), std::move(right), line);
    }
    return left;
  }

  // The operand of a sign is parsed without filters, and postfixes and filters then apply to the
  // signed node. So "-x.y" is -(x.y), while "-x|abs" is abs applied to -x.
  Result<ExprPtr> parse_unary(bool with_filter) {
    ExprPtr node;
    if (at_op("-") || at_op("+")) {
      ExprKind kind = cur().text == "-" ? ExprKind::Neg : ExprKind::Pos;
      std::size_t line = cur().line;
      advance();
      Nest nest(depth_);
      TP_CHECK(check_depth());
      TP_TRY(inner, parse_unary(false));
      node = make(kind, line);
      node->children.push_back(std::move(inner));
    } else {
      TP_TRY(primary, parse_primary());
      node = std::move(primary);
    }
    TP_TRY(post, parse_postfix(std::move(node)));
    if (!with_filter) return post;
    return parse_filter_expr(std::move(post));
  }

  // Both lowercase and capitalized spellings of true, false and none are constants. Adjacent
  // string literals join into one, so "'a' 'b'" is the constant "ab". Parentheses go through
  // parse_tuple, which makes "(1, 2)" a tuple.
  Result<ExprPtr> parse_primary() {
    const Token& t = cur();
    std::size_t line = t.line;
    switch (t.type) {
      case Tok::Name: {
        static constexpr std::pair<std::string_view, int> kConsts[] = {
            {"true", 1}, {"True", 1}, {"false", 0}, {"False", 0}, {"none", 2}, {"None", 2}};
        for (auto [word, which] : kConsts) {
          if (t.text == word) {
            auto c = make(ExprKind::Const, line);
            c->value = which == 2 ? Value::none() : Value::boolean(which == 1);
            advance();
            return c;
          }
        }
        auto n = make(ExprKind::Name, line);
        n->name = t.text;
        advance();
        return n;
      }
      case Tok::String: {
        std::string s = t.text;
        advance();
        while (cur().type == Tok::String) {
          s += cur().text;
          advance();
        }
        auto c = make(ExprKind::Const, line);
        c->value = Value::string(std::move(s));
        return c;
      }
      case Tok::Int: {
        auto c = make(ExprKind::Const, line);
        c->value = Value::integer(t.int_value);
        advance();
        return c;
      }
      case Tok::Float: {
        auto c = make(ExprKind::Const, line);
        c->value = Value::number(t.float_value);
        advance();
        return c;
      }
      case Tok::Op:
        if (t.text == "(") {
          advance();
          TP_TRY(inner, parse_tuple(true, true));
          TP_CHECK(expect_op(")"));
          return inner;
        }
        if (t.text == "[") {
          advance();
          auto l = make(ExprKind::List, line);
          while (!at_op("]")) {
            if (!l->children.empty()) {
              TP_CHECK(expect_op(","));
              // A trailing comma is allowed in lists and dicts, as in "[1, 2,]".
              if (at_op("]")) break;
            }
            TP_TRY(item, parse_expression(true));
            l->children.push_back(std::move(item));
          }
          // The loop only ends at ']', so this consumes the bracket.
          advance();
          return l;
        }
        if (t.text == "{") {
          advance();
          auto d = make(ExprKind::Dict, line);
          while (!at_op("}")) {
            if (!d->children.empty()) {
              TP_CHECK(expect_op(","));
              if (at_op("}")) break;
            }
            TP_TRY(key, parse_expression(true));
            TP_CHECK(expect_op(":"));
            TP_TRY(value, parse_expression(true));
            // Dict children alternate key and value, so the entry count is half the number of
            // children.
            d->children.push_back(std::move(key));
            d->children.push_back(std::move(value));
          }
          advance();
          return d;
        }
        return unexpected();
      default:
        return unexpected();
    }
  }

  // Applies postfixes in a loop, so "a.b[0](x)" chains from left to right. ".name" gives an Attr
  // node; ".0" gives an Item node with an integer constant, relying on the lexer keeping digits
  // after '.' as integers.
  Result<ExprPtr> parse_postfix(ExprPtr node) {
    while (true) {
      if (at_op(".")) {
        std::size_t line = cur().line;
        advance();
        if (cur().type == Tok::Name) {
          auto a = make(ExprKind::Attr, line);
          a->name = cur().text;
          a->children.push_back(std::move(node));
          node = std::move(a);
          advance();
        } else if (cur().type == Tok::Int) {
          auto i = make(ExprKind::Item, line);
          auto c = make(ExprKind::Const, line);
          c->value = Value::integer(cur().int_value);
          i->children.push_back(std::move(node));
          i->children.push_back(std::move(c));
          node = std::move(i);
          advance();
        } else {
          return expected("an attribute name");
        }
      } else if (at_op("[")) {
        TP_TRY(sub, parse_subscript(std::move(node)));
        node = std::move(sub);
      } else if (at_op("(")) {
        TP_TRY(call, parse_call(std::move(node)));
        node = std::move(call);
      } else {
        return node;
      }
    }
  }

  // "[i]" gives an Item node. Any ':' gives a Slice with exactly four children [object, start,
  // stop, step], where missing parts are null; "x[::2]" has a null start and stop and a step of 2.
  Result<ExprPtr> parse_subscript(ExprPtr node) {
    std::size_t line = cur().line;
    advance();  // [
    Nest nest(depth_);
    TP_CHECK(check_depth());
    ExprPtr start;
    if (!at_op(":")) {
      TP_TRY(s, parse_expression(true));
      if (at_op("]")) {
        advance();
        auto i = make(ExprKind::Item, line);
        i->children.push_back(std::move(node));
        i->children.push_back(std::move(s));
        return i;
      }
      start = std::move(s);
    }
    TP_CHECK(expect_op(":"));
    ExprPtr stop;
    ExprPtr step;
    if (!at_op("]") && !at_op(":")) {
      TP_TRY(s, parse_expression(true));
      stop = std::move(s);
    }
    if (skip_op(":")) {
      if (!at_op("]")) {
        TP_TRY(s, parse_expression(true));
        step = std::move(s);
      }
    }
    TP_CHECK(expect_op("]"));
    auto sl = make(ExprKind::Slice, line);
    sl->children.push_back(std::move(node));
    sl->children.push_back(std::move(start));
    sl->children.push_back(std::move(stop));
    sl->children.push_back(std::move(step));
    return sl;
  }

  // Arguments between parentheses into `target` (children after the first, kwargs).
  Result<void> parse_args(Expr& target) {
    TP_CHECK(expect_op("("));
    bool first = true;
    while (!at_op(")")) {
      if (!first) {
        TP_CHECK(expect_op(","));
        if (at_op(")")) break;
      }
      first = false;
      if (at_op("*") || at_op("**"))
        return syntax("argument unpacking is not supported", cur().line);
      // A name followed directly by '=' starts a keyword argument; anything else is a positional
      // argument.
      if (cur().type == Tok::Name && peek().type == Tok::Op && peek().text == "=") {
        std::string key = cur().text;
        advance();
        advance();
        TP_TRY(value, parse_expression(true));
        target.kwargs.emplace_back(std::move(key), std::move(value));
      } else {
        if (!target.kwargs.empty()) {
          return syntax("positional argument follows keyword argument", cur().line);
        }
        TP_TRY(value, parse_expression(true));
        target.children.push_back(std::move(value));
      }
    }
    // Consumes the closing ')' that ended the loop.
    advance();
    return {};
  }

  Result<ExprPtr> parse_call(ExprPtr node) {
    // The callee is the first child, and the node's line is that of the '('.
    auto c = make(ExprKind::Call, cur().line);
    c->children.push_back(std::move(node));
    TP_CHECK(parse_args(*c));
    return c;
  }

  // Filter and test names may be dotted, such as "a.b"; a dot not followed by a name is left for
  // the caller.
  Result<std::string> parse_dotted_name() {
    TP_TRY(name, expect_name());
    while (at_op(".") && peek().type == Tok::Name) {
      advance();
      name += "." + cur().text;
      advance();
    }
    return name;
  }

  // The input is the first child. It is null for filter blocks and set blocks, where no input
  // expression exists. Arguments are optional, so "x|upper" has no call.
  Result<ExprPtr> parse_filter(ExprPtr input) {
    auto f = make(ExprKind::Filter, cur().line);
    TP_TRY(name, parse_dotted_name());
    f->name = std::move(name);
    f->children.push_back(std::move(input));
    if (at_op("(")) TP_CHECK(parse_args(*f));
    return f;
  }

  // Applies '|' filters, "is" tests and calls after them, in a loop from left to right. A test may
  // take one argument without parentheses, as in "x is divisibleby 3"; that argument is a primary
  // with postfixes but no filters.
  Result<ExprPtr> parse_filter_expr(ExprPtr node) {
    while (true) {
      if (at_op("|")) {
        advance();
        TP_TRY(f, parse_filter(std::move(node)));
        node = std::move(f);
      } else if (at_name("is")) {
        std::size_t line = cur().line;
        advance();
        auto t = make(ExprKind::Test, line);
        // "is not" only sets the negated flag on the same Test node.
        t->negated = skip_name("not");
        TP_TRY(name, parse_dotted_name());
        t->name = std::move(name);
        t->children.push_back(std::move(node));
        const Token& c = cur();
        bool arg_start = c.type == Tok::Name || c.type == Tok::String || c.type == Tok::Int ||
                         c.type == Tok::Float ||
                         (c.type == Tok::Op && (c.text == "[" || c.text == "{"));
        if (at_op("(")) {
          TP_CHECK(parse_args(*t));
        } else if (arg_start && !(c.type == Tok::Name &&
                                  (c.text == "else" || c.text == "or" || c.text == "and" ||
                                   c.text == "if" || c.text == "in" || c.text == "not"))) {
          // A name "is" here would start a second test, as in "x is a is b", which is rejected.
          if (at_name("is")) return syntax("tests cannot be chained with 'is'", c.line);
          TP_TRY(arg, parse_primary());
          TP_TRY(post, parse_postfix(std::move(arg)));
          t->children.push_back(std::move(post));
        }
        node = std::move(t);
      } else if (at_op("(")) {
        TP_TRY(call, parse_call(std::move(node)));
        node = std::move(call);
      } else {
        return node;
      }
    }
  }

  std::vector<Token> toks_;
  // Index of the current token; it always stays within toks_.
  std::size_t pos_ = 0;
  // Shared nesting counter, changed only through Nest so that every exit path restores it.
  std::size_t depth_ = 0;
};

}  // namespace

Result<TemplateBody> parse_template(std::string_view source) {
  // normalized must stay alive while lexing because the Lexer holds a view of it; the tokens own
  // copies of their text, so parsing does not need it.
  std::string normalized = normalize_source(source);
  Lexer lexer(normalized);
  TP_TRY(tokens, lexer.lex_template());
  Parser parser(std::move(tokens));
  TP_TRY(body, parser.parse_template());
  return TemplateBody{std::move(body)};
}

// Unlike parse_template, the source is not normalized and has no tags. Any tokens left after a
// complete expression make parse_single_expression fail.
Result<ExprPtr> parse_expression(std::string_view source) {
  Lexer lexer(source);
  TP_TRY(tokens, lexer.lex_expression());
  Parser parser(std::move(tokens));
  return parser.parse_single_expression();
}

}  // namespace tp::jinja::detail
