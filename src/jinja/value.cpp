/*
 * Implements the template value model: a Value holds a variant whose heavier payloads (texts,
 * lists, maps, functions, objects) sit behind shared pointers to const data, so copying a Value
 * shares the payload. The factories build each kind, and list and tuple factories record a nesting
 * depth so that depth() answers without walking the tree. Python-style text forms come from
 * append_str and append_repr, which format floats and quote strings the way Python's repr does.
 * Map keeps entries in insertion order with a side index for string keys, and equals and compare
 * give Python-like equality and ordering across kinds.
 */
#include "jinja/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/utf8.hpp"

namespace tp::jinja {

// Lists and tuples share this payload; the flag only changes printing, type name and equality.
struct Value::ListData {
  List items;
  bool tuple = false;
  // Nesting depth cached at construction: an empty list is 1 and scalars count as 0.
  std::size_t depth = 1;
};

struct Value::FunctionData {
  std::string name;
  Function fn;
};

namespace {

// Returned by reference when a list or map pointer is null, so callers always get a valid empty
// container.
const List kEmptyList;
const Map kEmptyMap;

}  // namespace

std::string_view Error::description() const {
  switch (kind) {
    case ErrorKind::Syntax:
      return "syntax error";
    case ErrorKind::Undefined:
      return "undefined value";
    case ErrorKind::InvalidOperation:
      return "invalid operation";
    case ErrorKind::UnknownFilter:
      return "unknown filter";
    case ErrorKind::UnknownTest:
      return "unknown test";
    case ErrorKind::TooManyArguments:
      return "too many arguments";
    case ErrorKind::MissingArgument:
      return "missing argument";
    case ErrorKind::LimitExceeded:
      return "limit exceeded";
  }
  return "error";
}

std::string Error::message() const {
  std::string out(description());
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

std::string Error::full_text() const {
  std::string out = message();
  // A line of 0 means no source position, and then no line suffix is added.
  if (line > 0) {
    out += " (line " + std::to_string(line) + ")";
  }
  return out;
}

Value Value::undefined(std::string message) {
  Value v;
  v.data_ = UndefinedData{std::make_shared<const std::string>(std::move(message))};
  return v;
}

Value Value::none() {
  Value v;
  v.data_ = NoneData{};
  return v;
}

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::integer(std::int64_t i) {
  Value v;
  v.data_ = i;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.data_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

namespace {

// Example: [1, [2]] has item depths 0 and 1, so the result is 2; an empty list gives 1.
std::size_t list_depth(const List& items) {
  std::size_t depth = 0;
  for (const auto& item : items)
    depth = std::max(depth, item.depth());
  return depth + 1;
}

}  // namespace

Value Value::list(List items) {
  Value v;
  std::size_t depth = list_depth(items);
  v.data_ = std::make_shared<const ListData>(ListData{std::move(items), false, depth});
  return v;
}

Value Value::tuple(List items) {
  Value v;
  std::size_t depth = list_depth(items);
  v.data_ = std::make_shared<const ListData>(ListData{std::move(items), true, depth});
  return v;
}

Value Value::map(Map entries) {
  Value v;
  v.data_ = std::make_shared<const Map>(std::move(entries));
  return v;
}

Value Value::function(std::string name, Function fn) {
  Value v;
  v.data_ = std::make_shared<const FunctionData>(FunctionData{std::move(name), std::move(fn)});
  return v;
}

// A null object leaves `v` default-constructed rather than storing an empty pointer of Object
// kind.
Value Value::object(std::shared_ptr<const Object> object) {
  Value v;
  if (object) v.data_ = std::move(object);
  return v;
}

// std::get throws std::bad_variant_access when the value is not a list, so callers must check the
// kind first.
const List& Value::as_list() const {
  const auto& p = std::get<std::shared_ptr<const ListData>>(data_);
  return p ? p->items : kEmptyList;
}

bool Value::is_tuple() const {
  const auto* p = std::get_if<std::shared_ptr<const ListData>>(&data_);
  return p && *p && (*p)->tuple;
}

const Map& Value::as_map() const {
  const auto& p = std::get<std::shared_ptr<const Map>>(data_);
  return p ? *p : kEmptyMap;
}

// The caller must ensure the value is a function; there is no check for the kind or for a null
// payload.
Result<Value> Value::call(const Args& args) const {
  const auto& p = std::get<std::shared_ptr<const FunctionData>>(data_);
  return p->fn(args);
}

const std::string& Value::function_name() const {
  return std::get<std::shared_ptr<const FunctionData>>(data_)->name;
}

std::string Value::undefined_message() const {
  const auto* u = std::get_if<UndefinedData>(&data_);
  if (!u) return {};
  // An undefined value without a stored message reports this generic text.
  if (!u->message) return "value is undefined";
  return *u->message;
}

// Non-numeric kinds yield 0.0 rather than an error.
double Value::to_double() const {
  switch (kind()) {
    case Kind::Bool:
      return as_bool() ? 1.0 : 0.0;
    case Kind::Int:
      return static_cast<double>(as_int());
    case Kind::Float:
      return as_float();
    default:
      return 0.0;
  }
}

// A map's depth is tracked by Map::insert and a list's is cached in ListData.
std::size_t Value::depth() const {
  switch (kind()) {
    case Kind::List:
      return std::get<std::shared_ptr<const ListData>>(data_)->depth;
    case Kind::Map:
      return as_map().depth();
    default:
      return 0;
  }
}

// The payload address for reference kinds; equals falls back to it for functions and objects, so
// two such values are equal only if they share a payload. Other kinds return null.
const void* Value::identity() const {
  switch (kind()) {
    case Kind::List:
      return std::get<std::shared_ptr<const ListData>>(data_).get();
    case Kind::Map:
      return std::get<std::shared_ptr<const Map>>(data_).get();
    case Kind::Function:
      return std::get<std::shared_ptr<const FunctionData>>(data_).get();
    case Kind::Object:
      return std::get<std::shared_ptr<const Object>>(data_).get();
    default:
      return nullptr;
  }
}

// std::to_chars without a precision gives the shortest digits that read back the same value. These
// are then laid out as Python prints floats. Example: 100.0 gives "1e+02", so digits is "1" and
// exponent 2; int_len is 3, giving "100.0". 0.001 gives "0.001" and 1.5e-05 stays in exponent
// form.
void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // The '+' sign is skipped because std::from_chars does not accept a leading plus.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exponent);
  if (negative) out += '-';
  // Positional notation covers exponents from -4 to 15; 1e16 and 0.00001 switch to exponent form.
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += exponent < 0 ? '-' : '+';
  int magnitude = std::abs(exponent);
  // The exponent always has at least two digits, as in "1e+05".
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
}

// Double quotes are chosen only when the text contains a single quote and no double quote, so
// "it's" prints as "it's" in double quotes; otherwise the chosen quote is escaped.
void append_string_repr(std::string& out, std::string_view s) {
  char quote = '\'';
  if (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) {
    quote = '"';
  }
  out += quote;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    char32_t c = utf8::decode(s, pos);
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      // Printable code points copy their original bytes instead of being re-encoded.
      out.append(s.substr(start, pos - start));
    }
  }
  out += quote;
}

// Undefined prints as nothing and strings print without quotes; every other kind prints its repr.
void Value::append_str(std::string& out) const {
  switch (kind()) {
    case Kind::Undefined:
      return;
    case Kind::String:
      out += as_string();
      return;
    default:
      append_repr(out);
  }
}

std::string Value::str() const {
  std::string out;
  append_str(out);
  return out;
}

void Value::append_repr(std::string& out) const {
  switch (kind()) {
    case Kind::Undefined:
      out += "Undefined";
      return;
    case Kind::None:
      out += "None";
      return;
    case Kind::Bool:
      out += as_bool() ? "True" : "False";
      return;
    case Kind::Int:
      out += std::to_string(as_int());
      return;
    case Kind::Float:
      append_float(out, as_float());
      return;
    case Kind::String:
      append_string_repr(out, as_string());
      return;
    case Kind::List: {
      bool tuple = is_tuple();
      const auto& items = as_list();
      out += tuple ? '(' : '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        items[i].append_repr(out);
      }
      // A one-item tuple gets a trailing comma, as in "(1,)", so it is not read as a parenthesised
      // value.
      if (tuple && items.size() == 1) out += ',';
      out += tuple ? ')' : ']';
      return;
    }
    case Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : as_map().entries()) {
        if (!first) out += ", ";
        first = false;
        k.append_repr(out);
        out += ": ";
        v.append_repr(out);
      }
      out += '}';
      return;
    }
    case Kind::Function:
      out += "<function " + function_name() + ">";
      return;
    case Kind::Object:
      out += as_object().repr();
      return;
  }
}

std::string Value::repr() const {
  std::string out;
  append_repr(out);
  return out;
}

// Empty texts, lists and maps, zero numbers, None and Undefined are false; functions and objects
// are always true.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::Undefined:
    case Kind::None:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int() != 0;
    case Kind::Float:
      return as_float() != 0.0;
    case Kind::String:
      return !as_string().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
    case Kind::Function:
    case Kind::Object:
      return true;
  }
  return false;
}

std::string_view Value::type_name() const {
  switch (kind()) {
    case Kind::Undefined:
      return "Undefined";
    case Kind::None:
      return "NoneType";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "str";
    case Kind::List:
      return is_tuple() ? "tuple" : "list";
    case Kind::Map:
      return "dict";
    case Kind::Function:
      return "function";
    case Kind::Object:
      return "object";
  }
  return "object";
}

// String keys are found through index_, and other keys through a linear scan with equals.
// Replacing a value keeps the entry in its original position. depth_ is only raised here and never
// lowered.
void Map::insert(Value key, Value value) {
  depth_ = std::max(depth_, value.depth() + 1);
  if (key.is_string()) {
    if (auto it = index_.find(key.as_string()); it != index_.end()) {
      entries_[it->second].second = std::move(value);
      return;
    }
    // The index records entries_.size() before the emplace_back below, which is the position the
    // new entry takes.
    index_.emplace(key.as_string(), entries_.size());
  } else {
    for (auto& entry : entries_) {
      // Because equals compares numbers across kinds, 1, 1.0 and True are the same key.
      if (!entry.first.is_string() && equals(entry.first, key)) {
        entry.second = std::move(value);
        return;
      }
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// This overload sees only string keys, because only those are indexed.
const Value* Map::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Value* Map::find(const Value& key) const {
  if (key.is_string()) return find(std::string_view(key.as_string()));
  for (const auto& entry : entries_) {
    if (!entry.first.is_string() && equals(entry.first, key)) return &entry.second;
  }
  return nullptr;
}

// When a name repeats, the first match wins.
const Value* Args::find_named(std::string_view name) const {
  for (const auto& [n, v] : named) {
    if (n == name) return &v;
  }
  return nullptr;
}

// nullopt means the object has no such method, which is distinct from a method that ran and
// failed.
std::optional<Result<Value>> Object::call_method(std::string_view, const Args&) const {
  return std::nullopt;
}

namespace {

bool numeric(const Value& v) {
  return v.is_bool() || v.is_int() || v.is_float();
}

// Exact comparison of two numbers (int64 against double without rounding surprises).
int compare_numbers(const Value& a, const Value& b) {
  // Integers and booleans compare exactly as int64; only a float forces the wider path below.
  if (!a.is_float() && !b.is_float()) {
    std::int64_t x = a.is_bool() ? a.as_bool() : a.as_int();
    std::int64_t y = b.is_bool() ? b.as_bool() : b.as_int();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  auto wide = [](const Value& v) -> long double {
    if (v.is_float()) return v.as_float();
    if (v.is_int()) return static_cast<long double>(v.as_int());
    return v.as_bool() ? 1.0L : 0.0L;
  };
  long double x = wide(a);
  long double y = wide(b);
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  // compare passes this 2 through unchanged, and equals treats it as not equal.
  return 2;  // NaN: unordered
}

}  // namespace

// Numbers compare by value across kinds, so True == 1 == 1.0. A tuple never equals a list with the
// same items, and maps compare regardless of entry order.
bool equals(const Value& a, const Value& b) {
  if (numeric(a) && numeric(b)) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None:
      return true;
    case Value::Kind::String:
      return a.as_string() == b.as_string();
    case Value::Kind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (a.is_tuple() != b.is_tuple() || x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!equals(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x.entries()) {
        const Value* other = y.find(k);
        if (!other || !equals(v, *other)) return false;
      }
      return true;
    }
    default:
      return a.identity() == b.identity();
  }
}

// Returns nullopt for pairs that have no order. Strings compare bytewise and lists compare
// lexicographically: [1, 2] against [1, 3] gives -1, and [1] against [1, 2] gives -1 by length.
std::optional<int> compare(const Value& a, const Value& b) {
  if (numeric(a) && numeric(b)) return compare_numbers(a, b);
  if (a.is_string() && b.is_string()) {
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (equals(x[i], y[i])) continue;
      // The first unequal pair decides, and this can be nullopt when those two items have no
      // order.
      return compare(x[i], y[i]);
    }
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
  return std::nullopt;
}

}  // namespace tp::jinja
