/*
 * Implements the engine's built-in filters, tests, methods on strings, maps and lists, the
 * range/namespace/dict globals, and Python-style percent formatting, mostly following Python and
 * Jinja conventions. Every filter and test receives the Renderer and uses it to iterate values,
 * follow attribute paths, call other filters or tests, and consult its size limits (check_text,
 * check_list, tick) before building large results. Arguments are matched to parameter names by
 * bind, which fills one slot per name. Filters are found by binary search in kFilters, which must
 * stay sorted, and tests by a linear scan of kTests. Method lookups return nullopt when the
 * receiver kind or the name has no builtin.
 */
#include "jinja/builtins.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "jinja/text.hpp"
#include "jinja/try.hpp"
#include "util/utf8.hpp"

namespace tp::jinja::detail {

namespace {

using Slots = std::vector<const Value*>;

// Shorthand for an InvalidOperation failure carrying `detail`, used by almost every error in this
// file.
std::unexpected<Error> invalid(std::string detail) {
  return fail(ErrorKind::InvalidOperation, std::move(detail));
}

// Matches arguments to parameter names: slot i holds the positional argument i or the
// keyword argument names[i], nullptr when absent.
Result<Slots> bind(std::string_view fn, const Args& args,
                   std::initializer_list<std::string_view> names) {
  // Positional arguments fill the first slots in order. Each keyword is then matched linearly
  // against `names`: an unknown keyword is an error, and so is a keyword for a slot already filled
  // positionally. For example, bind("replace", ("a", "b"), count=1) gives slots [a, b, 1]. The
  // slots point into `args`, so they are valid only while `args` lives.
  if (args.positional.size() > names.size()) return fail(ErrorKind::TooManyArguments);
  Slots slots(names.size(), nullptr);
  for (std::size_t i = 0; i < args.positional.size(); ++i)
    slots[i] = &args.positional[i];
  for (const auto& [name, value] : args.named) {
    std::size_t i = 0;
    for (auto n : names) {
      if (n == name) break;
      ++i;
    }
    if (i == names.size()) {
      return invalid(std::string(fn) + "() got an unexpected keyword argument '" + name + "'");
    }
    if (slots[i])
      return invalid(std::string(fn) + "() got multiple values for argument '" + name + "'");
    slots[i] = &value;
  }
  return slots;
}

Result<const Value*> required(std::string_view fn, const Slots& slots, std::size_t i,
                              std::string_view name) {
  // Only an absent argument is missing here; an explicit none or undefined passes and is returned.
  if (!slots[i]) {
    return fail(ErrorKind::MissingArgument,
                std::string(fn) + "() missing required argument '" + std::string(name) + "'");
  }
  return slots[i];
}

bool present(const Value* v) {
  // An absent slot, undefined and none all count as "not given" for optional parameters.
  return v && !v->is_undefined() && !v->is_none();
}

Result<std::int64_t> int_arg(std::string_view fn, const Value* v, std::string_view name,
                             std::int64_t dflt) {
  // Absent or undefined uses the default, and booleans count as 0 and 1. Floats, texts and none
  // are rejected, so an explicit none is an error here and not the default.
  if (!v || v->is_undefined()) return dflt;
  if (v->is_int()) return v->as_int();
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  return invalid(std::string(fn) + "() argument '" + std::string(name) +
                 "' must be an integer, not " + std::string(v->type_name()));
}

bool bool_arg(const Value* v, bool dflt) {
  // Uses the truthiness of any given value; only an absent slot takes the default.
  return v ? v->truthy() : dflt;
}

std::string str_arg(const Value* v, std::string_view dflt) {
  // Only absence takes the default; a given none becomes its own text form.
  if (!v) return std::string(dflt);
  return v->str();
}

std::unexpected<Error> undefined_error(const Value& v) {
  // Reports the undefined value's own message, for example the name that could not be found.
  return fail(ErrorKind::Undefined, v.undefined_message());
}

// The lower-cased form used by case-insensitive comparisons.
Value fold_case(const Value& v, bool case_sensitive) {
  // Texts are lowered, and lists and tuples are folded item by item while keeping their
  // list-or-tuple kind. Maps and every other kind are returned unchanged.
  if (case_sensitive) return v;
  if (v.is_string()) return Value::string(lower(v.as_string()));
  if (v.is_list()) {
    List items;
    for (const auto& item : v.as_list())
      items.push_back(fold_case(item, false));
    return v.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
  }
  return v;
}

// Key of an item for sort/min/max/unique: the item or its (comma-separated) attributes.
Result<Value> item_key(Renderer& r, const Value& item, const Value* attribute,
                       bool case_sensitive) {
  // Without an attribute, the key is the item itself. One attribute follows a single path with
  // get_path. A comma-separated attribute builds a tuple of one key per path, so tuples compare
  // field by field: "city,name" sorts by city, then by name. Parts are not trimmed, so "a, b" asks
  // for the path " b".
  if (!present(attribute)) return fold_case(item, case_sensitive);
  std::string attrs = attribute->str();
  if (attrs.find(',') == std::string::npos) {
    TP_TRY(v, r.get_path(item, attrs));
    return fold_case(v, case_sensitive);
  }
  List parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = attrs.find(',', start);
    std::string part =
        attrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    TP_TRY(v, r.get_path(item, part));
    parts.push_back(fold_case(v, case_sensitive));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return Value::tuple(std::move(parts));
}

std::unexpected<Error> not_orderable(const Value& a, const Value& b) {
  // Python's message for a failed '<', used when compare returns no result.
  return invalid("'<' not supported between instances of '" + std::string(a.type_name()) +
                 "' and '" + std::string(b.type_name()) + "'");
}

Value text_value(std::string s) {
  return Value::string(std::move(s));
}

// ---- filters -------------------------------------------------------------------------

Result<Value> f_abs(Renderer&, const Value& v, const Args& args) {
  // Binding against an empty name list rejects any argument at all.
  TP_TRY(slots, bind("abs", args, {}));
  if (v.is_int()) {
    // The most negative int64 has no positive counterpart, so its absolute value is reported as an
    // overflow.
    if (v.as_int() == std::numeric_limits<std::int64_t>::min()) return invalid("integer overflow");
    return Value::integer(std::abs(v.as_int()));
  }
  // Booleans give the integer 0 or 1, as in Python.
  if (v.is_bool()) return Value::integer(v.as_bool() ? 1 : 0);
  if (v.is_float()) return Value::number(std::fabs(v.as_float()));
  if (v.is_undefined()) return undefined_error(v);
  return invalid("bad operand type for abs(): '" + std::string(v.type_name()) + "'");
}

Result<Value> f_attr(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("attr", args, {"name"}));
  TP_TRY(name, required("attr", slots, 0, "name"));
  // The attribute name is taken as the text form of the argument, then looked up with get_attr on
  // the value.
  return r.get_attr(v, name->str());
}

Result<Value> f_batch(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("batch", args, {"linecount", "fill_with"}));
  TP_TRY(count_v, required("batch", slots, 0, "linecount"));
  TP_TRY(count, int_arg("batch", count_v, "linecount", 1));
  // A zero or negative chunk size is rejected before iterating.
  if (count < 1) return invalid("batch() argument 'linecount' must be positive");
  TP_TRY(items, r.iterate(v));
  List out;
  List current;
  for (auto& item : items) {
    current.push_back(std::move(item));
    // Items are collected into chunks of exactly `count`; a full chunk is flushed and a new one
    // started.
    if (static_cast<std::int64_t>(current.size()) == count) {
      out.push_back(Value::list(std::move(current)));
      current.clear();
    }
  }
  if (!current.empty()) {
    // Only the last, short chunk can be padded, and only when fill_with is given and not none.
    // Five items with linecount 2 and fill 0 give [[1,2],[3,4],[5,0]]. The list check runs before
    // padding, so a huge linecount fails before it can allocate.
    if (present(slots[1])) {
      TP_CHECK(r.check_list(static_cast<std::size_t>(count)));
      while (static_cast<std::int64_t>(current.size()) < count)
        current.push_back(*slots[1]);
    }
    out.push_back(Value::list(std::move(current)));
  }
  return Value::list(std::move(out));
}

Result<Value> f_capitalize(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("capitalize", args, {}));
  return text_value(capitalize(v.str()));
}

Result<Value> f_center(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("center", args, {"width"}));
  TP_TRY(width, int_arg("center", slots[0], "width", 80));
  std::string s = v.str();
  // Width is measured in code points, not bytes.
  auto len = static_cast<std::int64_t>(length(s));
  if (width <= len) return text_value(std::move(s));
  TP_CHECK(r.check_text(s.size() + static_cast<std::size_t>(width - len)));
  std::int64_t marg = width - len;
  // The extra space of an odd margin goes to the left only when the width is also odd, as Python's
  // str.center does. "ab" centred in 5 has margin 3 and goes to "  ab " (left 2); "abc" in 6 also
  // has margin 3 but goes to " abc  " (left 1).
  std::int64_t left = marg / 2 + (marg & width & 1);
  std::string out(static_cast<std::size_t>(left), ' ');
  out += s;
  out.append(static_cast<std::size_t>(marg - left), ' ');
  return text_value(std::move(out));
}

Result<Value> f_default(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("default", args, {"default_value", "boolean"}));
  // Without a default_value, the replacement is the empty text.
  Value dflt = slots[0] ? *slots[0] : Value::string("");
  bool boolean = bool_arg(slots[1], false);
  // Only undefined is replaced unless `boolean` is true, in which case any falsy value is replaced
  // as well. A none therefore passes through unchanged without `boolean`.
  if (v.is_undefined() || (boolean && !v.truthy())) return dflt;
  return v;
}

Result<Value> f_dictsort(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("dictsort", args, {"case_sensitive", "by", "reverse"}));
  // Only mappings are accepted. Sorting is case-insensitive unless case_sensitive is true, and
  // `by` chooses whether keys or values are compared.
  if (!v.is_map()) return invalid("dictsort() needs a mapping, not " + std::string(v.type_name()));
  bool case_sensitive = bool_arg(slots[0], false);
  std::string by = str_arg(slots[1], "key");
  if (by != "key" && by != "value")
    return invalid("You can only sort by either \"key\" or \"value\"");
  bool reverse = bool_arg(slots[2], false);
  std::vector<Map::Entry> entries = v.as_map().entries();
  std::optional<Error> error;
  // A comparator cannot fail, so the first comparison error is recorded and the comparator answers
  // false, letting the sort finish before the error is returned. Only a result of -1 (or 1 when
  // reversed) counts as "less", so equal and unordered pairs keep their original order.
  std::stable_sort(entries.begin(), entries.end(), [&](const Map::Entry& a, const Map::Entry& b) {
    const Value& x = by == "key" ? a.first : a.second;
    const Value& y = by == "key" ? b.first : b.second;
    auto c = compare(fold_case(x, case_sensitive), fold_case(y, case_sensitive));
    if (!c) {
      if (!error) error = not_orderable(x, y).error();
      return false;
    }
    return reverse ? *c == 1 : *c == -1;
  });
  if (error) return std::unexpected(*error);
  List out;
  // The result is a list of (key, value) tuples in sorted order.
  for (auto& [k, val] : entries)
    out.push_back(Value::tuple({k, val}));
  return Value::list(std::move(out));
}

// Works byte by byte. UTF-8 continuation bytes never match these ASCII characters, so multi-byte
// characters pass through unchanged.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Value> f_escape(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("escape", args, {}));
  // There is no marked-safe text, so escaping an already escaped text escapes it again: "&amp;"
  // becomes "&amp;amp;".
  std::string out = html_escape(v.str());
  TP_CHECK(r.check_text(out.size()));
  return text_value(std::move(out));
}

Result<Value> f_first(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("first", args, {}));
  // Lists are read directly without copying through iterate. An empty input gives an undefined
  // value that carries a message, not an error, so the problem surfaces only if the result is
  // used.
  if (v.is_list()) {
    if (v.as_list().empty()) return Value::undefined("No first item, sequence was empty.");
    return v.as_list().front();
  }
  TP_TRY(items, r.iterate(v));
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}

Result<Value> f_last(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("last", args, {}));
  // Same rules as first: the undefined value for an empty input reports only when it is used.
  if (v.is_list()) {
    if (v.as_list().empty()) return Value::undefined("No last item, sequence was empty.");
    return v.as_list().back();
  }
  TP_TRY(items, r.iterate(v));
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

// Python's float() of a text: optional white space, sign, digits, inf/nan.
std::optional<double> parse_float(std::string_view s) {
  // After surrounding white space is removed, `clean` is never empty past the loop, because a
  // leading '_' is rejected and every other character is either appended or rejected, so l[0]
  // below always exists.
  std::string t = strip(s, nullptr, true, true);
  if (t.empty()) return std::nullopt;
  std::string clean;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    // An underscore is allowed only between two digits: "1_000" is accepted, while "1__0" and "_1"
    // are not.
    if (c == '_') {
      if (i == 0 || i + 1 == t.size() || !std::isdigit(static_cast<unsigned char>(t[i - 1])) ||
          !std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
        return std::nullopt;
      }
      continue;
    }
    // Only letters, digits, '.', '+' and '-' may reach strtod.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-'))
      return std::nullopt;
    clean += c;
  }
  std::string l = lower(clean);
  std::string body = (l[0] == '+' || l[0] == '-') ? l.substr(1) : l;
  // Infinity and NaN spellings are matched case-insensitively, with an optional sign.
  if (body == "inf" || body == "infinity" || body == "nan") {
    double d = body == "nan" ? std::nan("") : HUGE_VAL;
    return l[0] == '-' ? -d : d;
  }
  // strtod accepts hexadecimal floats such as "0x1p3"; any 'x' or 'p' is refused so that only
  // decimal notation parses.
  if (body.find_first_of("xp") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(clean.c_str(), &end);
  // The whole text must be consumed, so "1.5abc" is not a number.
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  return d;
}

std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  std::string t = strip(s, nullptr, true, true);
  bool negative = false;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
  }
  // A "0x", "0o" or "0b" prefix is taken only when the base is 0 or matches the prefix. "0x1F"
  // with base 16 gives 31, while with base 10 the 'x' stays and fails as a digit of value 33.
  if (t.size() > i + 1 && t[i] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so the prefix letters may be written in either
    // case.
    char p = static_cast<char>(t[i + 1] | 0x20);
    int prefixed = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (prefixed != 0 && (base == 0 || base == prefixed)) {
      base = prefixed;
      i += 2;
    }
  }
  if (base == 0) base = 10;
  std::string digits;
  for (; i < t.size(); ++i) {
    // Underscores are dropped wherever they appear, even next to each other or at the ends.
    if (t[i] == '_') continue;
    digits += t[i];
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Rejects the digit before `value * base + d` could pass the uint64 maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                    static_cast<std::uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (negative) {
    // A negative result may reach a magnitude of 2^63, which is the int64 minimum; 0 - value wraps
    // in unsigned arithmetic before the conversion.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return std::nullopt;
    return static_cast<std::int64_t>(0 - value);
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

Result<Value> f_float(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("float", args, {"default"}));
  Value dflt = slots[0] ? *slots[0] : Value::number(0.0);
  // Integers and booleans are converted, texts are parsed, and everything else, including an
  // unparsable text, returns the default as given (0.0 unless one is passed).
  if (v.is_float()) return v;
  if (v.is_int() || v.is_bool()) return Value::number(v.to_double());
  if (v.is_string()) {
    if (auto d = parse_float(v.as_string())) return Value::number(*d);
  }
  return dflt;
}

Result<Value> f_int(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("int", args, {"default", "base"}));
  Value dflt = slots[0] ? *slots[0] : Value::integer(0);
  // `base` is validated as an integer even when the input is not a text.
  TP_TRY(base, int_arg("int", slots[1], "base", 10));
  if (v.is_int()) return v;
  if (v.is_bool()) return Value::integer(v.as_bool() ? 1 : 0);
  auto from_double = [&](double d) -> Result<Value> {
    // NaN and infinity have no integer form and give the default. The range test on ±2^63 comes
    // before the cast because converting an out-of-range double to int64 is undefined.
    if (std::isnan(d) || std::isinf(d)) return dflt;
    double t = std::trunc(d);
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18)
      return invalid("integer overflow");
    return Value::integer(static_cast<std::int64_t>(t));
  };
  if (v.is_float()) return from_double(v.as_float());
  if (v.is_string()) {
    // Bases 0 and 2 to 36 go to parse_int. If that fails, the text is read as a float and
    // truncated, so "3.7" gives 3, and "12" with base 2 still gives 12 through the float route.
    if (base >= 0 && base <= 36 && base != 1) {
      if (auto i = parse_int(v.as_string(), static_cast<int>(base))) return Value::integer(*i);
    }
    if (auto d = parse_float(v.as_string())) return from_double(*d);
  }
  return dflt;
}

Result<Value> f_format(Renderer& r, const Value& v, const Args& args) {
  // Python's % operator cannot mix a tuple with named keys, so the two argument styles are
  // exclusive.
  if (!args.positional.empty() && !args.named.empty()) {
    return invalid("can't handle positional and keyword arguments at the same time");
  }
  Value values;
  // Keyword arguments become one mapping for %(name)s keys; positional arguments become one tuple
  // consumed left to right. "%s-%d" with ("a", 3) gives "a-3".
  if (!args.named.empty()) {
    Map m;
    for (const auto& [k, val] : args.named)
      m.insert(k, val);
    values = Value::map(std::move(m));
  } else {
    values = Value::tuple(args.positional);
  }
  TP_TRY(s, percent_format(r, v.str(), values));
  return text_value(std::move(s));
}

// Lines split the way Python's str.splitlines() does for \n, \r\n and \r.
std::vector<std::string> split_lines(std::string_view s) {
  // A terminator at the very end adds no empty line, while blank lines inside are kept: "a\n\nb\n"
  // gives ["a", "", "b"]. Other Unicode line separators are not split.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.emplace_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.emplace_back(s.substr(start));
  return lines;
}

Result<Value> f_indent(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("indent", args, {"width", "first", "blank"}));
  std::string indention;
  // A text width is used verbatim as the indentation; a number gives that many spaces, and zero or
  // a negative number gives none.
  if (slots[0] && slots[0]->is_string()) {
    indention = slots[0]->as_string();
  } else {
    TP_TRY(width, int_arg("indent", slots[0], "width", 4));
    if (width > 0) {
      TP_CHECK(r.check_text(static_cast<std::size_t>(width)));
      indention.assign(static_cast<std::size_t>(width), ' ');
    }
  }
  bool first = bool_arg(slots[1], false);
  bool blank = bool_arg(slots[2], false);
  // The added newline makes split_lines keep a trailing line break: "a\n" splits into ["a", ""]
  // and comes out as "a\n" again, while "a" comes out unchanged.
  std::string s = v.str() + "\n";
  std::vector<std::string> lines = split_lines(s);
  // The size check is an upper bound: every line is counted as if indented.
  TP_CHECK(r.check_text(s.size() + lines.size() * indention.size()));
  std::string out;
  // With `blank`, empty lines are indented as well; otherwise they stay empty. The first line is
  // indented only when `first` is true.
  if (blank) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += "\n" + indention;
      out += lines[i];
    }
  } else {
    out = lines.empty() ? std::string() : lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) {
      out += "\n";
      if (!lines[i].empty()) out += indention;
      out += lines[i];
    }
  }
  if (first) out = indention + out;
  return text_value(std::move(out));
}

Result<Value> f_items(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("items", args, {}));
  // Undefined gives an empty list, so looping over the items of a missing mapping is not an error.
  if (v.is_undefined()) return Value::list({});
  if (!v.is_map()) return invalid("Can only get item pairs from a mapping.");
  List out;
  for (const auto& [k, val] : v.as_map().entries())
    out.push_back(Value::tuple({k, val}));
  return Value::list(std::move(out));
}

Result<Value> f_join(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("join", args, {"d", "attribute"}));
  std::string sep = str_arg(slots[0], "");
  TP_TRY(items, r.iterate(v));
  std::string out;
  bool first = true;
  // The separator goes before every item but the first. With an attribute, the item's path value
  // is joined instead of the item, and the size is checked after each item so a runaway join stops
  // early.
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    if (present(slots[1])) {
      TP_TRY(a, r.get_path(item, slots[1]->str()));
      a.append_str(out);
    } else {
      item.append_str(out);
    }
    TP_CHECK(r.check_text(out.size()));
  }
  return text_value(std::move(out));
}

Result<std::int64_t> length_of(const Value& v) {
  // Undefined has length 0, texts count code points, lists and maps count entries, and other kinds
  // are errors.
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return 0;
    case Value::Kind::String:
      return static_cast<std::int64_t>(length(v.as_string()));
    case Value::Kind::List:
      return static_cast<std::int64_t>(v.as_list().size());
    case Value::Kind::Map:
      return static_cast<std::int64_t>(v.as_map().size());
    default:
      return invalid("object of type '" + std::string(v.type_name()) + "' has no len()");
  }
}

Result<Value> f_length(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("length", args, {}));
  TP_TRY(n, length_of(v));
  return Value::integer(n);
}

Result<Value> f_list(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("list", args, {}));
  TP_TRY(items, r.iterate(v));
  return Value::list(std::move(items));
}

Result<Value> f_lower(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("lower", args, {}));
  return text_value(lower(v.str()));
}

Result<Value> f_upper(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("upper", args, {}));
  return text_value(upper(v.str()));
}

Result<Value> f_map(Renderer& r, const Value& v, const Args& args) {
  // The input is iterated before the arguments are checked, so an iteration error is reported
  // first.
  TP_TRY(items, r.iterate(v));
  List out;
  out.reserve(items.size());
  // A keyword `attribute` selects the attribute form, which allows no positional arguments and
  // only the keywords attribute and default.
  if (const Value* attribute = args.find_named("attribute")) {
    if (!args.positional.empty()) return fail(ErrorKind::TooManyArguments);
    const Value* dflt = args.find_named("default");
    for (const auto& [name, val] : args.named) {
      if (name != "attribute" && name != "default") {
        return invalid("map() got an unexpected keyword argument '" + name + "'");
      }
    }
    std::string path = attribute->str();
    for (const auto& item : items) {
      TP_TRY(a, r.get_path(item, path));
      // `default` replaces only undefined results, not none.
      if (a.is_undefined() && dflt) a = *dflt;
      out.push_back(std::move(a));
    }
    return Value::list(std::move(out));
  }
  if (args.positional.empty()) {
    return fail(ErrorKind::MissingArgument, "map() needs a filter name or an attribute");
  }
  // Otherwise the first positional argument names a filter. The remaining positional arguments and
  // all keywords are passed to that filter for every item.
  std::string filter = args.positional[0].str();
  Args rest;
  rest.positional.assign(args.positional.begin() + 1, args.positional.end());
  rest.named = args.named;
  for (const auto& item : items) {
    TP_TRY(mapped, r.apply_filter(filter, item, rest));
    out.push_back(std::move(mapped));
  }
  return Value::list(std::move(out));
}

Result<Value> min_max(Renderer& r, const Value& v, const Args& args, bool want_max,
                      std::string_view fn) {
  TP_TRY(slots, bind(fn, args, {"case_sensitive", "attribute"}));
  bool case_sensitive = bool_arg(slots[0], false);
  TP_TRY(items, r.iterate(v));
  // An empty sequence gives an undefined value with a message, not an error.
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  std::size_t best = 0;
  TP_TRY(best_key, item_key(r, items[0], slots[1], case_sensitive));
  for (std::size_t i = 1; i < items.size(); ++i) {
    TP_TRY(key, item_key(r, items[i], slots[1], case_sensitive));
    auto c = compare(key, best_key);
    if (!c) return not_orderable(key, best_key);
    // An unordered comparison (2) never replaces the best item. Strict comparison keeps the first
    // of equal items, so min of ["b", "A", "a"] without case sensitivity is "A". The result is the
    // original item, not its folded key.
    if (*c != 2 && (want_max ? *c > 0 : *c < 0)) {
      best = i;
      best_key = std::move(key);
    }
  }
  return items[best];
}

Result<Value> f_max(Renderer& r, const Value& v, const Args& args) {
  return min_max(r, v, args, true, "max");
}
Result<Value> f_min(Renderer& r, const Value& v, const Args& args) {
  return min_max(r, v, args, false, "min");
}

Result<Value> f_pprint(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("pprint", args, {}));
  return text_value(v.repr());
}

// select/reject and their attribute forms.
Result<Value> select_items(Renderer& r, const Value& v, const Args& args, bool keep, bool by_attr,
                           std::string_view fn) {
  // These filters take no keywords at all.
  if (!args.named.empty()) {
    return invalid(std::string(fn) + "() got an unexpected keyword argument '" +
                   args.named[0].first + "'");
  }
  std::size_t next = 0;
  std::string attribute;
  // The attribute forms read the attribute path from the first positional argument.
  if (by_attr) {
    if (args.positional.empty()) {
      return fail(ErrorKind::MissingArgument,
                  std::string(fn) + "() missing required argument 'attribute'");
    }
    attribute = args.positional[0].str();
    next = 1;
  }
  std::optional<std::string> test;
  Args test_args;
  // The next positional argument, if any, names a test, and all later ones are passed to it:
  // selectattr("qty", "gt", 0) keeps items whose qty is greater than 0. Without a test, truthiness
  // decides.
  if (next < args.positional.size()) {
    test = args.positional[next].str();
    test_args.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(next) + 1,
                                args.positional.end());
  }
  TP_TRY(items, r.iterate(v));
  List out;
  for (const auto& item : items) {
    Value subject = item;
    if (by_attr) {
      TP_TRY(a, r.get_path(item, attribute));
      subject = std::move(a);
    }
    bool ok;
    if (test) {
      TP_TRY(t, r.apply_test(*test, subject, test_args));
      ok = t;
    } else {
      ok = subject.truthy();
    }
    // The original item is kept, even in the attribute forms where the test looked at its
    // attribute.
    if (ok == keep) out.push_back(item);
  }
  return Value::list(std::move(out));
}

Result<Value> f_select(Renderer& r, const Value& v, const Args& a) {
  return select_items(r, v, a, true, false, "select");
}
Result<Value> f_reject(Renderer& r, const Value& v, const Args& a) {
  return select_items(r, v, a, false, false, "reject");
}
Result<Value> f_selectattr(Renderer& r, const Value& v, const Args& a) {
  return select_items(r, v, a, true, true, "selectattr");
}
Result<Value> f_rejectattr(Renderer& r, const Value& v, const Args& a) {
  return select_items(r, v, a, false, true, "rejectattr");
}

Result<std::string> replace_text(Renderer& r, const std::string& s, const std::string& old,
                                 const std::string& repl, std::int64_t count) {
  std::string out;
  std::int64_t done = 0;
  // An empty `old` inserts `repl` before every code point and once at the end, up to `count`
  // insertions: "ab" with "-" gives "-a-b-", and with count 2 it gives "-a-b".
  if (old.empty()) {
    std::size_t pos = 0;
    while (true) {
      if (count < 0 || done < count) {
        out += repl;
        ++done;
      }
      if (pos >= s.size()) break;
      std::size_t start = pos;
      utf8::decode(s, pos);
      out.append(s, start, pos - start);
      TP_CHECK(r.check_text(out.size()));
    }
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    // Once `count` replacements are done, no further search is made and the rest of the text is
    // copied unchanged. Matches do not overlap, because the search resumes after each match.
    std::size_t found = (count < 0 || done < count) ? s.find(old, pos) : std::string::npos;
    if (found == std::string::npos) {
      out.append(s, pos);
      break;
    }
    out.append(s, pos, found - pos);
    out += repl;
    ++done;
    pos = found + old.size();
    TP_CHECK(r.check_text(out.size()));
  }
  TP_CHECK(r.check_text(out.size()));
  return out;
}

Result<Value> f_replace(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("replace", args, {"old", "new", "count"}));
  TP_TRY(old, required("replace", slots, 0, "old"));
  TP_TRY(repl, required("replace", slots, 1, "new"));
  std::int64_t count = -1;
  // Only a given, non-none count limits replacements; absent, none and undefined all mean every
  // occurrence.
  if (present(slots[2])) {
    TP_TRY(c, int_arg("replace", slots[2], "count", -1));
    count = c;
  }
  TP_TRY(out, replace_text(r, v.str(), old->str(), repl->str(), count));
  return text_value(std::move(out));
}

Result<Value> f_reverse(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("reverse", args, {}));
  // Texts are reversed by code point, so multi-byte characters stay intact.
  if (v.is_string()) {
    std::u32string u = utf8::to_u32(v.as_string());
    std::string out;
    for (auto it = u.rbegin(); it != u.rend(); ++it)
      utf8::append(out, *it);
    return text_value(std::move(out));
  }
  // Lists, maps (their keys) and undefined (empty) go through iterate; other kinds, such as
  // numbers, are errors.
  if (v.is_list() || v.is_map() || v.is_undefined()) {
    TP_TRY(items, r.iterate(v));
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  return invalid("argument to reverse must be iterable");
}

double round_half_even(double x, std::int64_t precision) {
  if (std::isnan(x) || std::isinf(x)) return x;
  // With a non-negative precision, snprintf rounds the stored binary value to that many decimals
  // and strtod reads it back, so 2.675 (stored just below) gives 2.67. Precisions above 17 leave
  // the value unchanged, and magnitudes of 1e300 or more are returned as they were.
  if (precision >= 0) {
    if (precision > 17) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(precision), x);
    if (std::fabs(x) >= 1e300) return x;
    return std::strtod(buf, nullptr);
  }
  // Below -308 the scale would overflow, so the result is zero carrying the sign of x.
  if (precision < -308) return 0.0 * x;
  // For a negative precision, the value is divided by 10^-precision and rounded with nearbyint in
  // the default rounding mode, where ties go to even: 25 with precision -1 gives 2.5, rounded to
  // 2, which gives 20.
  double scale = std::pow(10.0, static_cast<double>(-precision));
  return std::nearbyint(x / scale) * scale;
}

Result<Value> f_round(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("round", args, {"precision", "method"}));
  TP_TRY(precision, int_arg("round", slots[0], "precision", 0));
  std::string method = str_arg(slots[1], "common");
  if (method != "common" && method != "ceil" && method != "floor") {
    return invalid("method must be 'common', 'ceil' or 'floor'");
  }
  // Only numbers and booleans can be rounded; undefined reports its own message.
  if (!v.is_int() && !v.is_float() && !v.is_bool()) {
    if (v.is_undefined()) return undefined_error(v);
    return invalid("type " + std::string(v.type_name()) + " doesn't define __round__ method");
  }
  if (method == "common") {
    // Integers and booleans stay integers. A non-negative precision returns them unchanged, while
    // a negative precision rounds through a double, checked so the result fits back into int64.
    if (!v.is_float()) {
      std::int64_t i = v.is_bool() ? v.as_bool() : v.as_int();
      if (precision >= 0) return Value::integer(i);
      double d = round_half_even(static_cast<double>(i), precision);
      if (std::fabs(d) >= 9.2e18) return invalid("integer overflow");
      return Value::integer(static_cast<std::int64_t>(d));
    }
    return Value::number(round_half_even(v.as_float(), precision));
  }
  // ceil and floor shift by 10^precision, round, and shift back, always producing a float: 1.27
  // with precision 1 and floor gives 12.7, floored to 12, which gives 1.2.
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = v.to_double() * scale;
  x = method == "ceil" ? std::ceil(x) : std::floor(x);
  return Value::number(x / scale);
}

Result<Value> f_slice(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("slice", args, {"slices", "fill_with"}));
  TP_TRY(n_v, required("slice", slots, 0, "slices"));
  TP_TRY(slices, int_arg("slice", n_v, "slices", 1));
  if (slices < 1) return invalid("slice() argument 'slices' must be positive");
  // Both limits are checked with the slice count before iterating, so a huge count fails before
  // any work.
  TP_CHECK(r.check_list(static_cast<std::size_t>(slices)));
  TP_CHECK(r.tick(static_cast<std::uint64_t>(slices)));
  TP_TRY(seq, r.iterate(v));
  auto len = static_cast<std::int64_t>(seq.size());
  // The first len % slices slices get one extra item. Seven items in 3 slices give sizes 3, 2 and
  // 2. `offset` counts the extra items handed out so far, which shifts the later start and end
  // positions.
  std::int64_t per = len / slices;
  std::int64_t extra = len % slices;
  std::int64_t offset = 0;
  List out;
  for (std::int64_t k = 0; k < slices; ++k) {
    std::int64_t start = offset + k * per;
    if (k < extra) ++offset;
    std::int64_t end = offset + (k + 1) * per;
    List part(seq.begin() + start, seq.begin() + end);
    // fill_with is appended only to the slices without an extra item, so all slices come out the
    // same length; when the length divides evenly, every slice gets one.
    if (present(slots[1]) && k >= extra) part.push_back(*slots[1]);
    out.push_back(Value::list(std::move(part)));
  }
  return Value::list(std::move(out));
}

Result<Value> f_sort(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("sort", args, {"reverse", "case_sensitive", "attribute"}));
  bool reverse = bool_arg(slots[0], false);
  bool case_sensitive = bool_arg(slots[1], false);
  TP_TRY(items, r.iterate(v));
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  // Keys are computed once, before sorting, so an attribute lookup error is reported before any
  // comparison happens.
  for (auto& item : items) {
    TP_TRY(key, item_key(r, item, slots[2], case_sensitive));
    keyed.emplace_back(std::move(key), std::move(item));
  }
  std::optional<Error> error;
  // The sort is stable and `reverse` only flips the comparator, so equal keys keep their input
  // order even when reversed. Comparison errors are recorded and reported after the sort, as in
  // dictsort.
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    auto c = compare(a.first, b.first);
    if (!c) {
      if (!error) error = not_orderable(a.first, b.first).error();
      return false;
    }
    return reverse ? *c == 1 : *c == -1;
  });
  if (error) return std::unexpected(*error);
  List out;
  out.reserve(keyed.size());
  for (auto& [k, item] : keyed)
    out.push_back(std::move(item));
  return Value::list(std::move(out));
}

Result<Value> f_string(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("string", args, {}));
  return text_value(v.str());
}

std::string unescape_html(std::string_view s) {
  // Only these six names are decoded, and names are case-sensitive.
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t semi = s.find(';', i);
    // An entity needs a ';' at most 10 bytes after its '&'. Otherwise the '&' is copied and
    // scanning resumes at the next byte, so "&amp" without a semicolon stays as written.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i++];
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = false;
    // Numeric references are decimal ("&#65;") or hexadecimal ("&#x41;"). All digits must be
    // consumed, and code point 0 and the surrogate range are refused and left as text.
    if (!name.empty() && name[0] == '#') {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end == digits.c_str() + digits.size() && cp > 0 && cp <= 0x10ffff &&
          !(cp >= 0xd800 && cp <= 0xdfff)) {
        utf8::append(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else {
      for (auto [n, repl] : kNamed) {
        if (name == n) {
          out += repl;
          done = true;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      // An unknown or malformed entity is kept literally, one byte at a time.
      out += s[i++];
    }
  }
  return out;
}

Result<Value> f_striptags(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("striptags", args, {}));
  std::string s = v.str();
  std::string stripped;
  std::size_t i = 0;
  while (i < s.size()) {
    // Comments are removed before tags, so a '>' inside a comment does not end it early. An
    // unclosed comment or an unclosed '<' is kept as text.
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t end = s.find("-->", i + 4);
      if (end != std::string::npos) {
        i = end + 3;
        continue;
      }
    }
    if (s[i] == '<') {
      std::size_t end = s.find('>', i + 1);
      if (end != std::string::npos) {
        i = end + 1;
        continue;
      }
    }
    stripped += s[i++];
  }
  // Collapse white space runs to one space, as " ".join(s.split()) does.
  std::string collapsed;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < stripped.size()) {
    std::size_t start = pos;
    char32_t c = utf8::decode(stripped, pos);
    if (is_space(c)) {
      // A space is remembered only once something has been written, and a pending space is written
      // only before the next character, so leading and trailing white space disappear.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed += ' ';
    pending_space = false;
    collapsed.append(stripped, start, pos - start);
  }
  // Entities are decoded after the collapsing, so spaces produced by them, such as &nbsp;,
  // survive.
  return text_value(unescape_html(collapsed));
}

Result<Value> f_sum(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("sum", args, {"attribute", "start"}));
  // Without `start`, the total begins at the integer 0.
  Value total = slots[1] ? *slots[1] : Value::integer(0);
  TP_TRY(items, r.iterate(v));
  for (const auto& item : items) {
    Value x = item;
    if (present(slots[0])) {
      TP_TRY(a, r.get_path(item, slots[0]->str()));
      x = std::move(a);
    }
    // Each step uses the engine's own +, so mixed types follow its rules and an unsupported pair
    // fails the whole sum.
    TP_TRY(next, binary_op(r, BinOp::Add, total, x));
    total = std::move(next);
  }
  return total;
}

Result<Value> f_title(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("title", args, {}));
  std::string s = v.str();
  std::string out;
  std::size_t pos = 0;
  bool word_start = true;
  while (pos < s.size()) {
    char32_t c = utf8::decode(s, pos);
    // A word starts after white space or one of "-({[<". Every other character, including an
    // apostrophe, continues the word and is lower-cased: "o'neil mc-DONALD" gives "O'neil
    // Mc-Donald".
    bool separator = is_space(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
    if (separator) {
      utf8::append(out, c);
      word_start = true;
    } else {
      utf8::append(out, word_start ? to_upper(c) : to_lower(c));
      word_start = false;
    }
  }
  return text_value(std::move(out));
}

void json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u4 = [&](char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
      out += kHex[(c >> shift) & 0xf];
  };
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    char32_t c = utf8::decode(s, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
      case '\'':
        u4(c);
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          if (c >= 0x10000) {
            char32_t v = c - 0x10000;
            u4(0xd800 + (v >> 10));
            u4(0xdc00 + (v & 0x3ff));
          } else {
            u4(c);
          }
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

Result<void> json_dump(Renderer& r, std::string& out, const Value& v, const std::string* indent,
                       std::size_t level) {
  // The size check runs on entry to every nested value, so deep or wide output stops early.
  TP_CHECK(r.check_text(out.size()));
  // With an indent, each item starts on a new line indented `lvl` times; the size is checked
  // before anything is written.
  auto newline = [&](std::size_t lvl) -> Result<void> {
    TP_CHECK(r.check_text(out.size() + 1 + lvl * indent->size()));
    out += '\n';
    for (std::size_t i = 0; i < lvl; ++i)
      out += *indent;
    return {};
  };
  switch (v.kind()) {
    case Value::Kind::None:
      out += "null";
      return {};
    case Value::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return {};
    case Value::Kind::Int:
      out += std::to_string(v.as_int());
      return {};
    case Value::Kind::Float: {
      double d = v.as_float();
      // NaN and the infinities are written as NaN, Infinity and -Infinity, which JSON parsers in
      // strict mode reject.
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-Infinity" : "Infinity";
      } else {
        append_float(out, d);
      }
      return {};
    }
    case Value::Kind::String:
      json_string(out, v.as_string());
      return {};
    case Value::Kind::List: {
      const List& items = v.as_list();
      if (items.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Without an indent, items are separated by ", " on one line; with an indent, by ","
        // followed by a newline.
        if (i > 0) out += indent ? "," : ", ";
        if (indent) TP_CHECK(newline(level + 1));
        TP_CHECK(json_dump(r, out, items[i], indent, level + 1));
      }
      if (indent) TP_CHECK(newline(level));
      out += ']';
      return {};
    }
    case Value::Kind::Map: {
      std::vector<std::pair<std::string, const Value*>> entries;
      for (const auto& [k, val] : v.as_map().entries()) {
        std::string key;
        // Keys are converted to text first: none, booleans and numbers take their JSON spelling,
        // and any other key kind is an error. Different keys can end up with the same text, such
        // as 1 and "1", and both are written.
        if (k.is_string()) {
          key = k.as_string();
        } else if (k.is_none()) {
          key = "null";
        } else if (k.is_bool()) {
          key = k.as_bool() ? "true" : "false";
        } else if (k.is_int() || k.is_float()) {
          key = k.str();
        } else {
          return invalid("keys must be str, int, float, bool or None, not " +
                         std::string(k.type_name()));
        }
        entries.emplace_back(std::move(key), &val);
      }
      if (entries.empty()) {
        out += "{}";
        return {};
      }
      // Entries are sorted by their converted key text, so output does not depend on the map's
      // order.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += indent ? "," : ", ";
        if (indent) TP_CHECK(newline(level + 1));
        json_string(out, entries[i].first);
        out += ": ";
        TP_CHECK(json_dump(r, out, *entries[i].second, indent, level + 1));
      }
      if (indent) TP_CHECK(newline(level));
      out += '}';
      return {};
    }
    default:
      return invalid("Object of type " + std::string(v.type_name()) + " is not JSON serializable");
  }
}

Result<Value> f_tojson(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("tojson", args, {"indent"}));
  std::optional<std::string> indent;
  // A text indent is used verbatim, and a number gives that many spaces. A zero or negative number
  // gives an empty indent, which still breaks lines but does not indent them. Absent, none or
  // undefined produce compact one-line output.
  if (present(slots[0])) {
    if (slots[0]->is_string()) {
      indent = slots[0]->as_string();
    } else {
      TP_TRY(n, int_arg("tojson", slots[0], "indent", 0));
      TP_CHECK(r.check_text(static_cast<std::size_t>(std::max<std::int64_t>(n, 0))));
      indent = std::string(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)), ' ');
    }
  }
  std::string out;
  TP_CHECK(json_dump(r, out, v, indent ? &*indent : nullptr, 0));
  TP_CHECK(r.check_text(out.size()));
  return text_value(std::move(out));
}

Result<Value> f_trim(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("trim", args, {"chars"}));
  // `chars` is a set of code points removed from both ends; without it, white space is removed.
  if (present(slots[0])) {
    std::u32string chars = utf8::to_u32(slots[0]->str());
    return text_value(strip(v.str(), &chars, true, true));
  }
  return text_value(strip(v.str(), nullptr, true, true));
}

Result<Value> f_truncate(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("truncate", args, {"length", "killwords", "end", "leeway"}));
  TP_TRY(len, int_arg("truncate", slots[0], "length", 255));
  bool killwords = bool_arg(slots[1], false);
  std::string end = str_arg(slots[2], "...");
  std::int64_t leeway = 5;
  if (present(slots[3])) {
    TP_TRY(l, int_arg("truncate", slots[3], "leeway", 5));
    leeway = l;
  }
  // The marker counts towards the length, so a length shorter than the marker is rejected.
  auto end_len = static_cast<std::int64_t>(length(end));
  if (len < end_len)
    return invalid("expected length >= " + std::to_string(end_len) + ", got " +
                   std::to_string(len));
  if (leeway < 0) return invalid("expected leeway >= 0, got " + std::to_string(leeway));
  std::string s = v.str();
  std::u32string u = utf8::to_u32(s);
  auto n = static_cast<std::int64_t>(u.size());
  // A text that exceeds the length by no more than leeway is kept whole.
  if (n - len <= leeway) return text_value(std::move(s));
  // Otherwise the text is cut to length minus the marker's length and, unless killwords, backed
  // off to before the last space: "hello world foo" with length 11 and leeway 0 keeps "hello wo",
  // then "hello", and returns "hello...". A head without a space is cut mid-word.
  std::u32string head = u.substr(0, static_cast<std::size_t>(len - end_len));
  if (!killwords) {
    auto space = head.rfind(U' ');
    if (space != std::u32string::npos) head.resize(space);
  }
  std::string out;
  for (char32_t c : head)
    utf8::append(out, c);
  out += end;
  return text_value(std::move(out));
}

Result<Value> f_unique(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("unique", args, {"case_sensitive", "attribute"}));
  bool case_sensitive = bool_arg(slots[0], false);
  TP_TRY(items, r.iterate(v));
  std::unordered_set<std::string> seen;
  List out;
  for (const auto& item : items) {
    TP_TRY(key, item_key(r, item, slots[1], case_sensitive));
    // Equal numbers (1, 1.0, True) share one key, as they do in Python.
    std::string id;
    // Booleans, integers and integral floats below 9e18 share a numeric identity, so 1, 1.0 and
    // true count as one value. Other values are told apart by type name and repr.
    if (key.is_bool() || key.is_int() ||
        (key.is_float() && key.as_float() == std::trunc(key.as_float()) &&
         std::fabs(key.as_float()) < 9e18)) {
      id = "n" + std::to_string(key.is_float()  ? static_cast<std::int64_t>(key.as_float())
                                : key.is_bool() ? key.as_bool()
                                                : key.as_int());
    } else {
      id = std::string(key.type_name()) + ":" + key.repr();
    }
    // The first occurrence is kept. Keys are folded by default, so "A" and "a" keep only "A".
    if (seen.insert(std::move(id)).second) out.push_back(item);
  }
  return Value::list(std::move(out));
}

Result<Value> f_wordcount(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("wordcount", args, {}));
  std::string s = v.str();
  std::int64_t count = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    bool w = is_word(utf8::decode(s, pos));
    // Counts runs of word characters, so each character that is not a word character ends a word.
    if (w && !in_word) ++count;
    in_word = w;
  }
  return Value::integer(count);
}

Result<Value> f_wordwrap(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots,
         bind("wordwrap", args, {"width", "break_long_words", "wrapstring", "break_on_hyphens"}));
  TP_TRY(width_i, int_arg("wordwrap", slots[0], "width", 79));
  if (width_i <= 0) return invalid("invalid width " + std::to_string(width_i) + " (must be > 0)");
  auto width = static_cast<std::size_t>(width_i);
  bool break_long = bool_arg(slots[1], true);
  std::string wrap = present(slots[2]) ? slots[2]->str() : "\n";
  std::string out;
  bool first_para = true;
  // Each input line is wrapped separately, and lines are joined by the wrap string; blank input
  // lines stay blank. Runs of white space inside a line become single spaces. Lengths are counted
  // in code points.
  for (const auto& para : split_lines(v.str())) {
    if (!first_para) out += wrap;
    first_para = false;
    std::vector<std::u32string> words;
    std::u32string cur;
    for (char32_t c : utf8::to_u32(para)) {
      if (is_space(c)) {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    std::u32string line;
    bool first_line = true;
    auto flush = [&]() {
      if (!first_line) out += wrap;
      first_line = false;
      for (char32_t c : line)
        utf8::append(out, c);
      line.clear();
    };
    for (auto& word : words) {
      // With break_long_words, a word longer than the width is cut into width-sized pieces, each
      // on its own line. "aaa bb cccccccc" at width 5 gives "aaa", "bb", "ccccc" and "ccc".
      while (break_long && word.size() > width) {
        if (!line.empty()) flush();
        line = word.substr(0, width);
        word.erase(0, width);
        flush();
      }
      if (word.empty()) continue;
      // A word that does not fit with a separating space starts a new line.
      if (!line.empty() && line.size() + 1 + word.size() > width) flush();
      if (!line.empty()) line += U' ';
      line += word;
    }
    if (!line.empty()) flush();
    TP_CHECK(r.check_text(out.size()));
  }
  return text_value(std::move(out));
}

Result<Value> f_filesizeformat(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("filesizeformat", args, {"binary"}));
  bool binary = bool_arg(slots[0], false);
  double bytes;
  if (v.is_number() || v.is_bool()) {
    bytes = v.to_double();
  } else if (auto d = v.is_string() ? parse_float(v.as_string()) : std::nullopt) {
    bytes = *d;
  } else {
    return invalid("filesizeformat() needs a number");
  }
  double base = binary ? 1024 : 1000;
  static constexpr std::string_view kDecimal[] = {"kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  static constexpr std::string_view kBinary[] = {"KiB", "MiB", "GiB", "TiB",
                                                 "PiB", "EiB", "ZiB", "YiB"};
  // Exactly 1 is "1 Byte". Values below the base are truncated to an integer and printed as "N
  // Bytes", which negative values also take.
  if (bytes == 1) return text_value("1 Byte");
  if (bytes < base) return text_value(std::to_string(static_cast<std::int64_t>(bytes)) + " Bytes");
  double unit = base;
  // Picks the first unit where the value is below base^(i+2) and prints value / base^(i+1) with
  // one decimal: 1500000 in decimal units fails 1e6, passes 1e9, and gives "1.5 MB". Values beyond
  // the last unit are still shown in YB or YiB.
  for (int i = 0; i < 8; ++i) {
    unit = std::pow(base, i + 2);
    if (bytes < unit || i == 7) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f %s", base * bytes / unit,
                    std::string(binary ? kBinary[i] : kDecimal[i]).c_str());
      return text_value(buf);
    }
  }
  return text_value("");
}

Result<Value> f_safe(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("safe", args, {}));
  // There is no marked-safe text, so this only turns the value into its text form.
  return text_value(v.str());
}

Result<Value> f_groupby(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("groupby", args, {"attribute", "default", "case_sensitive"}));
  TP_TRY(attr, required("groupby", slots, 0, "attribute"));
  bool case_sensitive = bool_arg(slots[2], false);
  TP_TRY(items, r.iterate(v));
  std::vector<std::pair<Value, Value>> keyed;  // (sort key, item)
  std::vector<Value> groupers;
  for (auto& item : items) {
    TP_TRY(g, r.get_path(item, attr->str()));
    // `default` replaces only an undefined grouper.
    if (g.is_undefined() && slots[1]) g = *slots[1];
    keyed.emplace_back(fold_case(g, case_sensitive), item);
    groupers.push_back(std::move(g));
  }
  std::vector<std::size_t> order(keyed.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::optional<Error> error;
  // Indices are sorted stably by folded key, so items within a group keep their input order, and
  // comparison errors are recorded and reported after the sort.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    auto c = compare(keyed[a].first, keyed[b].first);
    if (!c) {
      if (!error) error = not_orderable(keyed[a].first, keyed[b].first).error();
      return false;
    }
    return *c == -1;
  });
  if (error) return std::unexpected(*error);
  List out;
  std::size_t i = 0;
  while (i < order.size()) {
    const Value& key = keyed[order[i]].first;
    List group;
    // The shown grouper is the unfolded value of the first item in sorted order, and the group
    // runs while folded keys are equal. Cities "Paris", "paris" and "Lyon" without case
    // sensitivity give [("Lyon", …), ("Paris", [both])].
    Value grouper = groupers[order[i]];
    while (i < order.size() && equals(keyed[order[i]].first, key)) {
      group.push_back(keyed[order[i]].second);
      ++i;
    }
    out.push_back(Value::tuple({std::move(grouper), Value::list(std::move(group))}));
  }
  return Value::list(std::move(out));
}

std::string url_quote(std::string_view s, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Works byte by byte: ASCII letters, digits, "_.-~" and the `safe` characters stay, and every
    // other byte becomes %XX in uppercase hex. A space becomes %20, never '+'.
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        safe.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

Result<Value> f_urlencode(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("urlencode", args, {}));
  // A mapping gives key=value pairs joined by '&', with both sides fully quoted. Any other value
  // is quoted as one text, keeping '/'.
  if (v.is_map()) {
    std::string out;
    for (const auto& [k, val] : v.as_map().entries()) {
      if (!out.empty()) out += '&';
      out += url_quote(k.str(), "") + "=" + url_quote(val.str(), "");
    }
    return text_value(std::move(out));
  }
  return text_value(url_quote(v.str(), "/"));
}

struct NamedFilter {
  std::string_view name;
  BuiltinFilter fn;
};

// find_builtin_filter searches this table by binary search, so entries must stay sorted by name;
// the static_assert below checks this at compile time. Aliases share one function: count with
// length, d with default, and e and forceescape with escape.
constexpr NamedFilter kFilters[] = {
    {"abs", f_abs},
    {"attr", f_attr},
    {"batch", f_batch},
    {"capitalize", f_capitalize},
    {"center", f_center},
    {"count", f_length},
    {"d", f_default},
    {"default", f_default},
    {"dictsort", f_dictsort},
    {"e", f_escape},
    {"escape", f_escape},
    {"filesizeformat", f_filesizeformat},
    {"first", f_first},
    {"float", f_float},
    {"forceescape", f_escape},
    {"format", f_format},
    {"groupby", f_groupby},
    {"indent", f_indent},
    {"int", f_int},
    {"items", f_items},
    {"join", f_join},
    {"last", f_last},
    {"length", f_length},
    {"list", f_list},
    {"lower", f_lower},
    {"map", f_map},
    {"max", f_max},
    {"min", f_min},
    {"pprint", f_pprint},
    {"reject", f_reject},
    {"rejectattr", f_rejectattr},
    {"replace", f_replace},
    {"reverse", f_reverse},
    {"round", f_round},
    {"safe", f_safe},
    {"select", f_select},
    {"selectattr", f_selectattr},
    {"slice", f_slice},
    {"sort", f_sort},
    {"string", f_string},
    {"striptags", f_striptags},
    {"sum", f_sum},
    {"title", f_title},
    {"tojson", f_tojson},
    {"trim", f_trim},
    {"truncate", f_truncate},
    {"unique", f_unique},
    {"upper", f_upper},
    {"urlencode", f_urlencode},
    {"wordcount", f_wordcount},
    {"wordwrap", f_wordwrap},
};
static_assert(std::ranges::is_sorted(kFilters, {}, &NamedFilter::name));

// ---- tests -------------------------------------------------------------------------------

Result<bool> no_args(std::string_view name, const Args& args) {
  // Binding against an empty name list rejects any argument.
  TP_TRY(slots, bind(name, args, {}));
  return true;
}

// Defines a test that accepts no arguments and returns `expr`, evaluated with the tested value as
// `v`.
#define TP_SIMPLE_TEST(fn, name, expr)                           \
  Result<bool> fn(Renderer&, const Value& v, const Args& args) { \
    TP_CHECK(no_args(name, args));                               \
    return (expr);                                               \
  }

TP_SIMPLE_TEST(t_defined, "defined", !v.is_undefined())
TP_SIMPLE_TEST(t_undefined, "undefined", v.is_undefined())
TP_SIMPLE_TEST(t_none, "none", v.is_none())
TP_SIMPLE_TEST(t_boolean, "boolean", v.is_bool())
TP_SIMPLE_TEST(t_true, "true", v.is_bool() && v.as_bool())
TP_SIMPLE_TEST(t_false, "false", v.is_bool() && !v.as_bool())
TP_SIMPLE_TEST(t_number, "number", v.is_int() || v.is_float() || v.is_bool())
TP_SIMPLE_TEST(t_integer, "integer", v.is_int())
TP_SIMPLE_TEST(t_float, "float", v.is_float())
TP_SIMPLE_TEST(t_string, "string", v.is_string())
TP_SIMPLE_TEST(t_mapping, "mapping", v.is_map())
TP_SIMPLE_TEST(t_iterable, "iterable",
               v.is_string() || v.is_list() || v.is_map() || v.is_undefined())
TP_SIMPLE_TEST(t_sequence, "sequence",
               v.is_string() || v.is_list() || v.is_map() || v.is_undefined())
TP_SIMPLE_TEST(t_callable, "callable", v.is_function())
TP_SIMPLE_TEST(t_escaped, "escaped", (static_cast<void>(v), false))

#undef TP_SIMPLE_TEST

Result<bool> t_lower(Renderer&, const Value& v, const Args& args) {
  TP_CHECK(no_args("lower", args));
  if (!v.is_string()) return false;
  // True only for a text with at least one lower-case letter and no upper-case one: "abc1" is
  // lower, while "123" is neither lower nor upper.
  bool cased = false;
  std::size_t pos = 0;
  while (pos < v.as_string().size()) {
    char32_t c = utf8::decode(v.as_string(), pos);
    if (is_cased_upper(c)) return false;
    if (is_cased_lower(c)) cased = true;
  }
  return cased;
}

Result<bool> t_upper(Renderer&, const Value& v, const Args& args) {
  TP_CHECK(no_args("upper", args));
  if (!v.is_string()) return false;
  bool cased = false;
  std::size_t pos = 0;
  while (pos < v.as_string().size()) {
    char32_t c = utf8::decode(v.as_string(), pos);
    if (is_cased_lower(c)) return false;
    if (is_cased_upper(c)) cased = true;
  }
  return cased;
}

Result<bool> divisible(Renderer& r, const Value& v, const Value& by) {
  // Relies on the engine's modulo, so operands it cannot divide fail the test with its error.
  TP_TRY(m, binary_op(r, BinOp::Mod, v, by));
  return equals(m, Value::integer(0));
}

Result<bool> t_even(Renderer& r, const Value& v, const Args& args) {
  TP_CHECK(no_args("even", args));
  return divisible(r, v, Value::integer(2));
}

Result<bool> t_odd(Renderer& r, const Value& v, const Args& args) {
  TP_CHECK(no_args("odd", args));
  // Compares the remainder with 1, not with "not 0".
  TP_TRY(m, binary_op(r, BinOp::Mod, v, Value::integer(2)));
  return equals(m, Value::integer(1));
}

Result<bool> t_divisibleby(Renderer& r, const Value& v, const Args& args) {
  TP_TRY(slots, bind("divisibleby", args, {"num"}));
  TP_TRY(num, required("divisibleby", slots, 0, "num"));
  return divisible(r, v, *num);
}

Result<bool> t_in(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("in", args, {"seq"}));
  TP_TRY(seq, required("in", slots, 0, "seq"));
  // Argument order is reversed here: the tested value is looked for inside `seq`.
  return contains(*seq, v);
}

Result<bool> t_sameas(Renderer&, const Value& v, const Args& args) {
  TP_TRY(slots, bind("sameas", args, {"other"}));
  TP_TRY(other, required("sameas", slots, 0, "other"));
  // Different kinds are never the same. Undefined and none are each unique, scalars compare by
  // value, and lists, maps, functions and objects compare by identity.
  if (v.kind() != other->kind()) return false;
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
      return true;
    case Value::Kind::Bool:
    case Value::Kind::Int:
    case Value::Kind::Float:
    case Value::Kind::String:
      return equals(v, *other);
    default:
      return v.identity() == other->identity();
  }
}

template <CmpOp Op>
Result<bool> t_compare(Renderer&, const Value& v, const Args& args) {
  // The argument is bound under the name "compare" whichever alias was used, so error messages say
  // compare().
  TP_TRY(slots, bind("compare", args, {"other"}));
  TP_TRY(other, required("compare", slots, 0, "other"));
  // Equality and inequality accept undefined operands. The ordering tests instead report an
  // undefined operand, fail on kinds that cannot be ordered, and answer false for an unordered
  // result (2).
  if constexpr (Op == CmpOp::Eq) return equals(v, *other);
  if constexpr (Op == CmpOp::Ne) return !equals(v, *other);
  if (v.is_undefined()) return undefined_error(v);
  if (other->is_undefined()) return undefined_error(*other);
  auto c = compare(v, *other);
  if (!c) return not_orderable(v, *other);
  if (*c == 2) return false;
  if constexpr (Op == CmpOp::Lt) return *c < 0;
  if constexpr (Op == CmpOp::Le) return *c <= 0;
  if constexpr (Op == CmpOp::Gt) return *c > 0;
  return *c >= 0;
}

Result<bool> t_filter(Renderer& r, const Value& v, const Args& args) {
  TP_CHECK(no_args("filter", args));
  // True only for a text that names a filter the renderer knows.
  return v.is_string() && r.has_filter(v.as_string());
}

Result<bool> t_test(Renderer& r, const Value& v, const Args& args) {
  TP_CHECK(no_args("test", args));
  return v.is_string() && r.has_test(v.as_string());
}

struct NamedTest {
  std::string_view name;
  BuiltinTest fn;
};

// find_builtin_test scans this table linearly, so its order does not matter for lookup. Several
// spellings map to one comparison, for example "==", "eq" and "equalto".
constexpr NamedTest kTests[] = {
    {"!=", t_compare<CmpOp::Ne>},
    {"<", t_compare<CmpOp::Lt>},
    {"<=", t_compare<CmpOp::Le>},
    {"==", t_compare<CmpOp::Eq>},
    {">", t_compare<CmpOp::Gt>},
    {">=", t_compare<CmpOp::Ge>},
    {"boolean", t_boolean},
    {"callable", t_callable},
    {"defined", t_defined},
    {"divisibleby", t_divisibleby},
    {"eq", t_compare<CmpOp::Eq>},
    {"equalto", t_compare<CmpOp::Eq>},
    {"escaped", t_escaped},
    {"even", t_even},
    {"false", t_false},
    {"filter", t_filter},
    {"float", t_float},
    {"ge", t_compare<CmpOp::Ge>},
    {"greaterthan", t_compare<CmpOp::Gt>},
    {"gt", t_compare<CmpOp::Gt>},
    {"in", t_in},
    {"integer", t_integer},
    {"iterable", t_iterable},
    {"le", t_compare<CmpOp::Le>},
    {"lessthan", t_compare<CmpOp::Lt>},
    {"lower", t_lower},
    {"lt", t_compare<CmpOp::Lt>},
    {"mapping", t_mapping},
    {"ne", t_compare<CmpOp::Ne>},
    {"none", t_none},
    {"number", t_number},
    {"odd", t_odd},
    {"sameas", t_sameas},
    {"sequence", t_sequence},
    {"string", t_string},
    {"test", t_test},
    {"true", t_true},
    {"undefined", t_undefined},
    {"upper", t_upper},
};

// ---- methods -------------------------------------------------------------------------------

Result<Value> split_text(const std::string& s, const Value* sep_v, std::int64_t maxsplit) {
  // Without a separator, the text is split on runs of white space, and no empty items are
  // produced. Once maxsplit splits are done, the rest becomes one item with its trailing white
  // space trimmed: " a  b c " with maxsplit 1 gives ["a", "b c"].
  List out;
  if (!present(sep_v)) {
    std::u32string u = utf8::to_u32(s);
    std::size_t i = 0;
    std::int64_t splits = 0;
    while (i < u.size()) {
      while (i < u.size() && is_space(u[i]))
        ++i;
      if (i >= u.size()) break;
      std::size_t start = i;
      if (maxsplit >= 0 && splits >= maxsplit) {
        std::size_t end = u.size();
        while (end > start && is_space(u[end - 1]))
          --end;
        i = end;
      } else {
        while (i < u.size() && !is_space(u[i]))
          ++i;
        ++splits;
      }
      std::string part;
      for (std::size_t k = start; k < i; ++k)
        utf8::append(part, u[k]);
      out.push_back(Value::string(std::move(part)));
      if (maxsplit >= 0 && splits > maxsplit) break;
    }
    return Value::list(std::move(out));
  }
  // With a separator, splitting is exact and byte-based, and empty items are kept: "a,,b" split on
  // "," gives ["a", "", "b"]. After maxsplit splits, the rest of the text is the last item.
  std::string sep = sep_v->str();
  if (sep.empty()) return invalid("empty separator");
  std::size_t pos = 0;
  std::int64_t splits = 0;
  while (true) {
    std::size_t found = (maxsplit < 0 || splits < maxsplit) ? s.find(sep, pos) : std::string::npos;
    if (found == std::string::npos) {
      out.push_back(Value::string(s.substr(pos)));
      break;
    }
    out.push_back(Value::string(s.substr(pos, found - pos)));
    pos = found + sep.size();
    ++splits;
  }
  return Value::list(std::move(out));
}

Result<bool> affix_match(const std::string& s, const Value& affix, bool prefix) {
  // Comparison is byte-based. An affix longer than the text never matches.
  auto one = [&](const Value& a) -> Result<bool> {
    if (!a.is_string())
      return invalid("startswith/endswith arguments must be str or a tuple of str");
    const std::string& t = a.as_string();
    if (t.size() > s.size()) return false;
    return prefix ? s.compare(0, t.size(), t) == 0
                  : s.compare(s.size() - t.size(), t.size(), t) == 0;
  };
  // A list or tuple matches if any item matches. Items are checked in order, so a non-text item
  // after the first match is never examined.
  if (affix.is_list()) {
    for (const auto& a : affix.as_list()) {
      TP_TRY(m, one(a));
      if (m) return true;
    }
    return false;
  }
  return one(affix);
}

std::optional<Result<Value>> string_method(Renderer& r, const std::string& s, std::string_view name,
                                           const Args& args) {
  auto as_result = [](Result<Value> v) { return std::optional<Result<Value>>(std::move(v)); };
  auto checked = [&](std::initializer_list<std::string_view> names) {
    return bind(name, args, names);
  };
  // These methods wrap the text in a value and reuse the filters of the same name.
  if (name == "upper" || name == "lower" || name == "title" || name == "capitalize") {
    auto slots = checked({});
    if (!slots) return as_result(std::unexpected(slots.error()));
    Value v = Value::string(s);
    if (name == "upper") return as_result(f_upper(r, v, args));
    if (name == "lower") return as_result(f_lower(r, v, args));
    if (name == "title") return as_result(f_title(r, v, args));
    return as_result(f_capitalize(r, v, args));
  }
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    auto slots = checked({"chars"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    // strip trims both ends, lstrip only the start and rstrip only the end.
    bool left = name != "rstrip";
    bool right = name != "lstrip";
    if (present((*slots)[0])) {
      std::u32string chars = utf8::to_u32((*slots)[0]->str());
      return as_result(Value::string(strip(s, &chars, left, right)));
    }
    return as_result(Value::string(strip(s, nullptr, left, right)));
  }
  if (name == "split") {
    auto slots = checked({"sep", "maxsplit"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    auto maxsplit = int_arg("split", (*slots)[1], "maxsplit", -1);
    if (!maxsplit) return as_result(std::unexpected(maxsplit.error()));
    return as_result(split_text(s, (*slots)[0], *maxsplit));
  }
  if (name == "startswith" || name == "endswith") {
    auto slots = checked({"affix"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    auto affix = required(name, *slots, 0, "affix");
    if (!affix) return as_result(std::unexpected(affix.error()));
    auto m = affix_match(s, **affix, name == "startswith");
    if (!m) return as_result(std::unexpected(m.error()));
    return as_result(Value::boolean(*m));
  }
  if (name == "replace") {
    auto slots = checked({"old", "new", "count"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    // Here an explicit none count is an error (int_arg rejects none), while the replace filter
    // treats none as every occurrence.
    if (!(*slots)[0] || !(*slots)[1])
      return as_result(fail(ErrorKind::MissingArgument, "replace() needs 2 arguments"));
    auto count = int_arg("replace", (*slots)[2], "count", -1);
    if (!count) return as_result(std::unexpected(count.error()));
    auto out = replace_text(r, s, (*slots)[0]->str(), (*slots)[1]->str(), *count);
    if (!out) return as_result(std::unexpected(out.error()));
    return as_result(Value::string(std::move(*out)));
  }
  if (name == "count" || name == "find") {
    auto slots = checked({"sub"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    auto sub = required(name, *slots, 0, "sub");
    if (!sub) return as_result(std::unexpected(sub.error()));
    std::string t = (**sub).str();
    if (name == "find") {
      // find returns the match's position in code points, not bytes, or -1 when absent.
      std::size_t at = s.find(t);
      if (at == std::string::npos) return as_result(Value::integer(-1));
      return as_result(
          Value::integer(static_cast<std::int64_t>(length(std::string_view(s).substr(0, at)))));
    }
    // An empty substring counts once per code point plus once, as in Python: "abc".count("") is 4.
    if (t.empty()) return as_result(Value::integer(static_cast<std::int64_t>(length(s)) + 1));
    std::int64_t n = 0;
    // Matches do not overlap: "aaaa".count("aa") is 2.
    for (std::size_t at = s.find(t); at != std::string::npos; at = s.find(t, at + t.size()))
      ++n;
    return as_result(Value::integer(n));
  }
  if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace" ||
      name == "islower" || name == "isupper") {
    auto slots = checked({});
    if (!slots) return as_result(std::unexpected(slots.error()));
    Value v = Value::string(s);
    if (name == "islower" || name == "isupper") {
      auto t = name == "islower" ? t_lower(r, v, args) : t_upper(r, v, args);
      if (!t) return as_result(std::unexpected(t.error()));
      return as_result(Value::boolean(*t));
    }
    // The empty text passes none of these checks. isdigit accepts only ASCII 0 to 9, isalpha
    // accepts word characters without digits or '_', and isalnum accepts word characters without
    // '_'.
    if (s.empty()) return as_result(Value::boolean(false));
    std::size_t pos = 0;
    while (pos < s.size()) {
      char32_t c = utf8::decode(s, pos);
      bool digit = c >= '0' && c <= '9';
      bool ok = name == "isdigit"   ? digit
                : name == "isspace" ? is_space(c)
                : name == "isalpha" ? (is_word(c) && !digit && c != '_')
                                    : (is_word(c) && c != '_');
      if (!ok) return as_result(Value::boolean(false));
    }
    return as_result(Value::boolean(true));
  }
  if (name == "zfill") {
    auto slots = checked({"width"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    auto width = int_arg("zfill", (*slots)[0], "width", 0);
    if (!width) return as_result(std::unexpected(width.error()));
    auto len = static_cast<std::int64_t>(length(s));
    if (*width <= len) return as_result(Value::string(s));
    if (auto ok = r.check_text(static_cast<std::size_t>(*width)); !ok)
      return as_result(std::unexpected(ok.error()));
    std::string pad(static_cast<std::size_t>(*width - len), '0');
    // Zeros go after a leading sign, and the width counts code points: "-42".zfill(5) gives
    // "-0042".
    if (!s.empty() && (s[0] == '-' || s[0] == '+'))
      return as_result(Value::string(s.substr(0, 1) + pad + s.substr(1)));
    return as_result(Value::string(pad + s));
  }
  if (name == "join") {
    auto slots = checked({"iterable"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    auto it = required("join", *slots, 0, "iterable");
    if (!it) return as_result(std::unexpected(it.error()));
    Args join_args;
    // sep.join(iterable) is the join filter with the receiver as the separator.
    join_args.positional.push_back(Value::string(s));
    return as_result(f_join(r, **it, join_args));
  }
  return std::nullopt;
}

std::optional<Result<Value>> map_method(const Value& obj, std::string_view name, const Args& args) {
  auto as_result = [](Result<Value> v) { return std::optional<Result<Value>>(std::move(v)); };
  const Map& m = obj.as_map();
  // The results follow the map's entry order; items gives (key, value) tuples.
  if (name == "items" || name == "keys" || name == "values") {
    auto slots = bind(name, args, {});
    if (!slots) return as_result(std::unexpected(slots.error()));
    List out;
    for (const auto& [k, v] : m.entries()) {
      if (name == "items") {
        out.push_back(Value::tuple({k, v}));
      } else {
        out.push_back(name == "keys" ? k : v);
      }
    }
    return as_result(Value::list(std::move(out)));
  }
  if (name == "get") {
    auto slots = bind("get", args, {"key", "default"});
    if (!slots) return as_result(std::unexpected(slots.error()));
    auto key = required("get", *slots, 0, "key");
    if (!key) return as_result(std::unexpected(key.error()));
    // A missing key gives the default, or none without one; it is never an error.
    if (const Value* v = m.find(**key)) return as_result(*v);
    return as_result((*slots)[1] ? *(*slots)[1] : Value::none());
  }
  return std::nullopt;
}

std::optional<Result<Value>> list_method(const Value& obj, std::string_view name,
                                         const Args& args) {
  auto as_result = [](Result<Value> v) { return std::optional<Result<Value>>(std::move(v)); };
  // Only index and count exist on lists; any other name gives nullopt.
  if (name != "index" && name != "count") return std::nullopt;
  auto slots = bind(name, args, {"value"});
  if (!slots) return as_result(std::unexpected(slots.error()));
  auto value = required(name, *slots, 0, "value");
  if (!value) return as_result(std::unexpected(value.error()));
  const List& items = obj.as_list();
  std::int64_t count = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!equals(items[i], **value)) continue;
    if (name == "index") return as_result(Value::integer(static_cast<std::int64_t>(i)));
    ++count;
  }
  // index returns the first equal position and fails when there is none; count counts all equal
  // items.
  if (name == "index") return as_result(invalid((**value).repr() + " is not in list"));
  return as_result(Value::integer(count));
}

}  // namespace

BuiltinFilter find_builtin_filter(std::string_view name) {
  // Binary search is valid only because kFilters is sorted, which the static_assert checks.
  // Unknown names give nullptr.
  auto it = std::lower_bound(std::begin(kFilters), std::end(kFilters), name,
                             [](const NamedFilter& f, std::string_view n) { return f.name < n; });
  if (it != std::end(kFilters) && it->name == name) return it->fn;
  return nullptr;
}

BuiltinTest find_builtin_test(std::string_view name) {
  for (const auto& t : kTests) {
    if (t.name == name) return t.fn;
  }
  return nullptr;
}

std::optional<Result<Value>> call_builtin_method(Renderer& r, const Value& obj,
                                                 std::string_view name, const Args& args) {
  // The receiver's kind picks the method table. Other kinds, such as numbers, have no builtin
  // methods and give nullopt.
  if (obj.is_string()) return string_method(r, obj.as_string(), name, args);
  if (obj.is_map()) return map_method(obj, name, args);
  if (obj.is_list()) return list_method(obj, name, args);
  return std::nullopt;
}

std::optional<Value> builtin_global(const Renderer& r, std::string_view name) {
  if (name == "range") {
    // The limit is read when the global is looked up and is captured by the function.
    std::size_t max = r.limits().max_range;
    return Value::function("range", [max](const Args& args) -> Result<Value> {
      if (!args.named.empty()) return invalid("range() takes no keyword arguments");
      if (args.positional.empty())
        return fail(ErrorKind::MissingArgument, "range expected at least 1 argument, got 0");
      if (args.positional.size() > 3) return fail(ErrorKind::TooManyArguments);
      std::int64_t p[3] = {};
      for (std::size_t i = 0; i < args.positional.size(); ++i) {
        const Value& a = args.positional[i];
        if (!a.is_int() && !a.is_bool()) {
          return invalid("'" + std::string(a.type_name()) +
                         "' object cannot be interpreted as an integer");
        }
        // Arguments follow Python: (stop), (start, stop) or (start, stop, step). Booleans count as
        // 0 and 1.
        p[i] = a.is_bool() ? a.as_bool() : a.as_int();
      }
      std::int64_t start = 0;
      std::int64_t stop = p[0];
      std::int64_t step = 1;
      if (args.positional.size() >= 2) {
        start = p[0];
        stop = p[1];
      }
      if (args.positional.size() == 3) step = p[2];
      if (step == 0) return invalid("range() arg 3 must not be zero");
      // Count without overflow: work in unsigned 128-bit arithmetic.
      __int128 span =
          step > 0 ? static_cast<__int128>(stop) - start : static_cast<__int128>(start) - stop;
      __int128 abs_step = step > 0 ? static_cast<__int128>(step) : -static_cast<__int128>(step);
      // The count is ceil(span / |step|), computed in 128 bits because a span such as INT64_MAX
      // minus INT64_MIN does not fit in 64 bits. range(10, 0, -3) has span 10 and step 3, giving 4
      // items: 10, 7, 4, 1.
      __int128 count = span <= 0 ? 0 : (span + abs_step - 1) / abs_step;
      if (count > static_cast<__int128>(max)) {
        return fail(ErrorKind::LimitExceeded,
                    "range() longer than " + std::to_string(max) + " items");
      }
      List out;
      out.reserve(static_cast<std::size_t>(count));
      for (__int128 i = 0; i < count; ++i) {
        // Every produced value lies between start and stop, so it fits back into int64.
        out.push_back(Value::integer(static_cast<std::int64_t>(start + i * step)));
      }
      return Value::list(std::move(out));
    });
  }
  // Both take at most one mapping, then keywords that override its keys. dict returns a plain
  // mapping. namespace builds a Namespace object with text keys and refuses a namespace as one of
  // its values. The error for a non-mapping argument names dict() for both.
  if (name == "namespace" || name == "dict") {
    bool ns = name == "namespace";
    return Value::function(std::string(name), [ns](const Args& args) -> Result<Value> {
      Map m;
      if (args.positional.size() > 1) return fail(ErrorKind::TooManyArguments);
      if (!args.positional.empty()) {
        if (!args.positional[0].is_map()) return invalid("dict() argument must be a mapping");
        m = args.positional[0].as_map();
      }
      for (const auto& [k, v] : args.named)
        m.insert(k, v);
      if (!ns) return Value::map(std::move(m));
      auto space = std::make_shared<Namespace>();
      for (const auto& [k, v] : m.entries()) {
        if (v.is_object() && dynamic_cast<const Namespace*>(&v.as_object())) {
          return invalid("a namespace cannot hold a namespace");
        }
        space->set(k.str(), v);
      }
      return Value::object(std::move(space));
    });
  }
  return std::nullopt;
}

Result<std::string> percent_format(Renderer& r, std::string_view fmt, const Value& values) {
  std::vector<Value> positional;
  const Map* named = nullptr;
  // A tuple supplies positional arguments. Any other value is the only positional argument, and a
  // mapping also makes %(key) lookups available.
  if (values.is_tuple()) {
    positional = values.as_list();
  } else {
    positional.push_back(values);
    if (values.is_map()) named = &values.as_map();
  }
  std::size_t next = 0;
  bool used_named = false;
  std::string out;
  std::size_t i = 0;
  auto take = [&]() -> Result<Value> {
    if (next >= positional.size()) return invalid("not enough arguments for format string");
    return positional[next++];
  };
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= fmt.size()) return invalid("incomplete format");
    std::optional<Value> arg;
    // %(key) takes its argument from the mapping, and the key ends at the first ')'.
    if (fmt[i] == '(') {
      std::size_t close = fmt.find(')', i);
      if (close == std::string_view::npos) return invalid("incomplete format key");
      if (!named) return invalid("format requires a mapping");
      std::string key(fmt.substr(i + 1, close - i - 1));
      const Value* v = named->find(key);
      if (!v) return invalid("format key '" + key + "' is missing");
      arg = *v;
      used_named = true;
      i = close + 1;
    }
    std::string flags;
    // Flags are collected as written and passed on to snprintf for numeric conversions.
    while (i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos)
      flags += fmt[i++];
    // A '*' takes the value from the next positional argument, clamped to ±1e9; digits are read
    // with the same cap. The result tells whether any width or precision was written.
    auto number = [&](std::int64_t& into) -> Result<bool> {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        TP_TRY(v, take());
        if (!v.is_int()) return invalid("* wants int");
        into = std::clamp<std::int64_t>(v.as_int(), -1'000'000'000, 1'000'000'000);
        return true;
      }
      bool any = false;
      into = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        into = std::min<std::int64_t>(into * 10 + (fmt[i] - '0'), 1'000'000'000);
        ++i;
        any = true;
      }
      return any;
    };
    std::int64_t width = 0;
    TP_TRY(has_width, number(width));
    // A negative '*' width means left alignment, as in C.
    if (width < 0) {
      flags += '-';
      width = -width;
    }
    std::int64_t precision = -1;
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      std::int64_t p = 0;
      TP_TRY(has_precision, number(p));
      precision = std::max<std::int64_t>(p, 0);
      (void)has_precision;
    }
    (void)has_width;
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L'))
      ++i;
    if (i >= fmt.size()) return invalid("incomplete format");
    char conv = fmt[i++];
    // "%%" writes a single '%' and consumes no argument.
    if (conv == '%') {
      out += '%';
      continue;
    }
    // Widths and precisions above 100000 are refused before any padding is built.
    if (width > 100000 || precision > 100000)
      return fail(ErrorKind::LimitExceeded, "format width or precision too large");
    if (!arg) {
      TP_TRY(a, take());
      arg = std::move(a);
    }
    bool left = flags.find('-') != std::string::npos;
    std::string piece;
    switch (conv) {
      case 's':
      case 'r':
      case 'a': {
        std::string s = conv == 's' ? arg->str() : arg->repr();
        // For s, r and a, the precision cuts the text to that many code points, and the width pads
        // with spaces counted in code points: "%-5s|" with "ab" gives "ab   |".
        if (precision >= 0) {
          std::u32string u = utf8::to_u32(s);
          if (static_cast<std::int64_t>(u.size()) > precision) {
            u.resize(static_cast<std::size_t>(precision));
            s.clear();
            for (char32_t ch : u)
              utf8::append(s, ch);
          }
        }
        auto len = static_cast<std::int64_t>(length(s));
        std::string pad(static_cast<std::size_t>(std::max<std::int64_t>(width - len, 0)), ' ');
        piece = left ? s + pad : pad + s;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c': {
        std::int64_t n;
        // Integer conversions accept integers and booleans. Floats are truncated only for d, i and
        // u.
        if (arg->is_int() || arg->is_bool()) {
          n = arg->is_bool() ? arg->as_bool() : arg->as_int();
        } else if (arg->is_float() && conv != 'o' && conv != 'x' && conv != 'X' && conv != 'c') {
          double d = std::trunc(arg->as_float());
          if (!(d > -9.2e18 && d < 9.2e18)) return invalid("cannot convert float to integer");
          n = static_cast<std::int64_t>(d);
        } else if (conv == 'c' && arg->is_string() && length(arg->as_string()) == 1) {
          std::string s = arg->as_string();
          std::string pad(static_cast<std::size_t>(std::max<std::int64_t>(width - 1, 0)), ' ');
          piece = left ? s + pad : pad + s;
          break;
        } else {
          return invalid("%" + std::string(1, conv) + " format: a real number is required, not " +
                         std::string(arg->type_name()));
        }
        if (conv == 'c') {
          if (n < 0 || n > 0x10ffff) return invalid("%c arg not in range(0x110000)");
          std::string s;
          utf8::append(s, static_cast<char32_t>(n));
          std::string pad(static_cast<std::size_t>(std::max<std::int64_t>(width - 1, 0)), ' ');
          piece = left ? s + pad : pad + s;
          break;
        }
        // The C format is rebuilt from the parsed parts with "ll", and i and u are written as d.
        // The first snprintf measures the output and the second writes it into a buffer one byte
        // larger for the terminator, which is then dropped.
        std::string spec = "%" + flags;
        if (has_width) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        spec += "ll";
        spec += conv == 'i' || conv == 'u' ? 'd' : conv;
        int size = std::snprintf(nullptr, 0, spec.c_str(), static_cast<long long>(n));
        piece.resize(static_cast<std::size_t>(size) + 1);
        std::snprintf(piece.data(), piece.size(), spec.c_str(), static_cast<long long>(n));
        piece.pop_back();
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G': {
        if (!arg->is_int() && !arg->is_float() && !arg->is_bool()) {
          return invalid("must be real number, not " + std::string(arg->type_name()));
        }
        // Float conversions accept any number or boolean and format it as a double: "%05.1f" with
        // 3.14159 gives "003.1".
        double d = arg->to_double();
        std::string spec = "%" + flags;
        if (has_width) spec += std::to_string(width);
        if (precision >= 0) spec += "." + std::to_string(precision);
        spec += conv;
        int size = std::snprintf(nullptr, 0, spec.c_str(), d);
        piece.resize(static_cast<std::size_t>(size) + 1);
        std::snprintf(piece.data(), piece.size(), spec.c_str(), d);
        piece.pop_back();
        break;
      }
      default:
        return invalid(std::string("unsupported format character '") + conv + "'");
    }
    out += piece;
    TP_CHECK(r.check_text(out.size()));
  }
  // Leftover positional arguments are an error only when neither a mapping nor any %(key) was
  // used: "%d items" with (3, 4) fails.
  if (!used_named && next < positional.size() && !named) {
    return invalid("not all arguments converted during string formatting");
  }
  return out;
}

}  // namespace tp::jinja::detail
