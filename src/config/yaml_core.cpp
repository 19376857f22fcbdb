/*
 * Resolves YAML scalars by the core schema and bounds what a loaded document may cost to walk.
 * resolve checks a node's type and tag, then passes plain scalars to resolve_plain. resolve_plain
 * tries null, bool, octal, hex, decimal integer, float, infinity and NaN in that order, and uses
 * integer and to_double to compute values. load_documents first streams events through RootFinder
 * to count documents, stopping at two, and to catch a parser that makes no progress. Only after
 * that pass succeeds does it load the first document as a tree, which check_expansion can then
 * walk with an explicit stack.
 */
#include "config/yaml_core.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tp::yaml_core {
namespace {

// Empty text fails, so a bare "0x" is not hex and a lone "-" is not an integer.
bool all_of(std::string_view text, bool (*pred)(char)) {
  return !text.empty() && std::ranges::all_of(text, pred);
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  // Traces: "1." and ".5" pass, "1.e5" passes (one integer digit, no fraction digits, exponent
  // "5"), while "e3" and "1e+" fail.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i]))
    ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i]))
      ++i, ++frac_digits;
    // Catches a lone "." or "-.", which have no digits on either side of the point.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_of(s.substr(i), is_digit)) return false;
    // all_of has already checked every character up to the end, so the scan is complete.
    i = s.size();
  }
  return i == s.size();
}

double to_double(std::string_view s) {
  // from_chars rejects a leading '+', so it is dropped. The sign is taken off before the '.'
  // check, so "-.5" becomes text "0.5" and is negated at the end; "1.e3" becomes "1.0e3".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars wants a digit before the point and after it before an exponent.
  std::string text;
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  if (!s.empty() && s[0] == '.') text += '0';
  for (std::size_t i = 0; i < s.size(); ++i) {
    text += s[i];
    if (s[i] == '.' && (i + 1 == s.size() || s[i + 1] == 'e' || s[i + 1] == 'E')) text += '0';
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On out_of_range from_chars leaves `value` untouched, so the exponent's sign decides the
  // result: "1e400" gives infinity and "1e-400" gives 0. Decimal digits from integer have no
  // exponent and give infinity.
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives infinity; underflow rounds to zero like any YAML reader.
    auto exponent = text.find_first_of("eE");
    bool tiny = exponent != std::string::npos && text[exponent + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  }
  (void)ptr;
  return negative ? -value : value;
}

// A negative magnitude may reach 2^63, so -9223372036854775808 still fits. "-0" gives negative
// false. Text above the u64 maximum fails from_chars and takes the overflow path, which leaves
// `magnitude` at 0.
Resolved integer(std::string_view digits, int base, bool negative) {
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  const bool fits = ec == std::errc{} && ptr == digits.data() + digits.size() &&
                    (!negative || magnitude <= std::uint64_t{1} << 63);
  if (fits) {
    return {.kind = Kind::Int,
            .negative = negative && magnitude != 0,
            .magnitude = magnitude,
            .number = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude)};
  }
  // Beyond 64 bits (or below -2^63): the nearest floating point value.
  double value = 0;
  if (base == 10) {
    value = to_double(digits);
  } else {
    for (char c : digits) {
      // OR-ing with 0x20 lower-cases 'A'-'F'. The caller has already checked the digits against
      // the base, so d is always below base.
      int d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * base + d;
    }
  }
  return {.kind = Kind::Int,
          .negative = negative,
          .overflow = true,
          .number = negative ? -value : value};
}

// Notes where each document's root starts and whether it is empty.
class RootFinder final : public YAML::EventHandler {
 public:
  bool root_seen = false;
  bool root_is_null = false;
  YAML::Mark root_mark;

  // Reset for each document, so the marks describe the document just handled.
  void OnDocumentStart(const YAML::Mark&) override {
    root_seen = false;
    root_is_null = false;
    root_mark = YAML::Mark();
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { root(mark, true); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { root(mark, false); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                const std::string&) override {
    root(mark, false);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    root(mark, false);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    root(mark, false);
  }
  void OnMapEnd() override {}

 private:
  // Only the first node event of a document is its root; later nested nodes must not overwrite it.
  void root(const YAML::Mark& mark, bool is_null) {
    if (root_seen) return;
    root_seen = true;
    root_is_null = is_null;
    root_mark = mark;
  }
};

}  // namespace

Documents load_documents(std::string_view text) {
  Documents documents;
  {
    std::istringstream stream{std::string(text)};
    YAML::Parser parser(stream);
    RootFinder finder;
    std::optional<YAML::Mark> previous;
    // Stops after the second document, since callers only need to know whether there are several.
    while (documents.count < 2 && parser.HandleNextDocument(finder)) {
      // An empty document where the last one began consumed nothing: yaml-cpp
      // would make it again forever.
      if (previous && finder.root_is_null && finder.root_mark.pos == previous->pos) {
        // Clamped at 0 before it is used as an index into the text; the character there picks the
        // message.
        const auto at = static_cast<std::size_t>(std::max(finder.root_mark.pos, 0));
        const bool comma = at < text.size() && text[at] == ',';
        throw YAML::ParserException(finder.root_mark,
                                    comma ? "illegal flow entry" : "unexpected token");
      }
      previous = finder.root_mark;
      ++documents.count;
      if (documents.count == 2) {
        documents.second_mark = finder.root_mark;
        documents.second_is_null = finder.root_is_null;
      }
    }
  }
  // Loaded only when the event pass has thrown nothing. YAML::Load returns the first document's
  // root.
  if (documents.count > 0) documents.first = YAML::Load(std::string(text));
  return documents;
}

std::optional<ExpansionProblem> check_expansion(const YAML::Node& root, std::size_t max_nodes,
                                                std::size_t max_depth) {
  struct Frame {
    YAML::Node node;
    std::size_t depth;
  };
  // An explicit stack instead of recursion, so deep nesting cannot exhaust the call stack.
  std::vector<Frame> stack{{root, 0}};
  std::size_t count = 0;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    // Every visit counts, including each revisit through an alias, and map keys count as well as
    // values.
    if (++count > max_nodes) {
      return ExpansionProblem{"the document has more than " + std::to_string(max_nodes) +
                                  " values with its aliases expanded",
                              frame.node.Mark()};
    }
    // The root has depth 0. A node that contains itself gains a level on each pass, so this check
    // ends the walk.
    if (frame.depth > max_depth) {
      return ExpansionProblem{"the document nests deeper than " + std::to_string(max_depth) +
                                  " levels with its aliases expanded",
                              frame.node.Mark()};
    }
    if (frame.node.IsSequence()) {
      for (const auto& item : frame.node)
        stack.push_back({item, frame.depth + 1});
    } else if (frame.node.IsMap()) {
      for (auto it = frame.node.begin(); it != frame.node.end(); ++it) {
        stack.push_back({it->first, frame.depth + 1});
        stack.push_back({it->second, frame.depth + 1});
      }
    }
  }
  return std::nullopt;
}

Resolved resolve_plain(std::string_view s) {
  // Empty text is tested first, so the indexing of s[0] below is always in range.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {};
  if (s == "true" || s == "True" || s == "TRUE") return {.kind = Kind::Bool, .boolean = true};
  if (s == "false" || s == "False" || s == "FALSE") return {.kind = Kind::Bool};
  // The prefixes are case-sensitive: "0o17" gives 15 and "0x1F" gives 31, but "0X1F" falls through
  // to String.
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) return integer(s.substr(2), 8, false);
  if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) return integer(s.substr(2), 16, false);
  {
    std::string_view digits = s;
    bool negative = false;
    if (digits[0] == '-' || digits[0] == '+') {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    // Signed decimal only: "+12" gives 12, while "1.0" and "1e3" go on to the float test and
    // become Float.
    if (all_of(digits, is_digit)) return integer(digits, 10, negative);
  }
  if (is_core_float(s)) return {.kind = Kind::Float, .number = to_double(s)};
  static constexpr std::array<std::string_view, 3> kInf = {"inf", "Inf", "INF"};
  // Accepts ".inf", "-.Inf" and "+.INF"; NaN below has no signed form.
  std::string_view unsigned_part = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (unsigned_part.starts_with('.') &&
      std::ranges::find(kInf, unsigned_part.substr(1)) != kInf.end()) {
    double inf = std::numeric_limits<double>::infinity();
    return {.kind = Kind::Float, .number = s[0] == '-' ? -inf : inf};
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return {.kind = Kind::Float, .number = std::numeric_limits<double>::quiet_NaN()};
  }
  // Anything else stays text, for example "yes", "0x" or "1_000".
  return {.kind = Kind::String};
}

Resolved resolve(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return {.kind = Kind::Sequence};
    case YAML::NodeType::Map:
      return {.kind = Kind::Map};
    case YAML::NodeType::Scalar:
      // Any other tag, such as "?" or an explicit !!int, has its text resolved as if plain.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return {.kind = Kind::String};
      return resolve_plain(node.Scalar());
    default:
      // Also covers an undefined node, such as a missing map key, which reads as Null.
      return {};  // yaml-cpp already resolves ~, null, Null, NULL and empty
  }
}

}  // namespace tp::yaml_core
