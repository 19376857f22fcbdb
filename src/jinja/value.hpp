#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "jinja/error.hpp"

namespace tp::jinja {

// Declared ahead of the type names it repeats (List, Map, ...).
enum class ValueKind : std::uint8_t {
  Undefined,
  None,
  Bool,
  Int,
  Float,
  String,
  List,
  Map,
  Function,
  Object
};

class Value;
class Map;
class Object;
struct Args;

using List = std::vector<Value>;
// A callable value (a global function or a host function).
using Function = std::function<Result<Value>(const Args&)>;

// A dynamically typed template value. Cheap to copy: texts, lists, mappings, functions and
// objects are shared and immutable once built.
class Value {
 public:
  using Kind = ValueKind;

  Value() = default;  // undefined

  // An undefined value that reports `message` (e.g. "'x' is undefined") when used wrongly.
  static Value undefined(std::string message);
  static Value none();
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value number(double d);
  static Value string(std::string s);
  static Value list(List items);
  static Value tuple(List items);
  static Value map(Map entries);
  static Value function(std::string name, Function fn);
  static Value object(std::shared_ptr<const Object> object);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  bool is_function() const { return kind() == Kind::Function; }
  bool is_object() const { return kind() == Kind::Object; }
  // int or float (booleans excluded)
  bool is_number() const { return is_int() || is_float(); }

  // Accessors; calling one for another kind is a programming error.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const {
    return *std::get<std::shared_ptr<const std::string>>(data_);
  }
  const List& as_list() const;
  bool is_tuple() const;
  const Map& as_map() const;
  const Object& as_object() const { return *std::get<std::shared_ptr<const Object>>(data_); }
  const std::shared_ptr<const Object>& object_ptr() const {
    return std::get<std::shared_ptr<const Object>>(data_);
  }
  // Result of calling a function value.
  Result<Value> call(const Args& args) const;
  const std::string& function_name() const;

  // The message an undefined value reports when used; empty for other kinds.
  std::string undefined_message() const;

  // Numeric view of bool/int/float (true → 1).
  double to_double() const;

  // Nesting depth of lists and mappings (0 for scalars).
  std::size_t depth() const;

  // The text `{{ value }}` prints: Python's str() (None, True, [1, 'a'], 1.0, 1e+20).
  std::string str() const;
  void append_str(std::string& out) const;
  // Python's repr(): strings quoted.
  std::string repr() const;
  void append_repr(std::string& out) const;
  // Python's truth rule; undefined is false.
  bool truthy() const;
  // "int", "str", "dict", ... as Python names the type.
  std::string_view type_name() const;

  // Identity of shared containers (for `sameas`).
  const void* identity() const;

 private:
  struct UndefinedData {
    std::shared_ptr<const std::string> message;
  };
  struct NoneData {};
  struct ListData;
  struct FunctionData;

  // Texts are shared like containers: copying a value never copies its text.
  std::variant<UndefinedData, NoneData, bool, std::int64_t, double,
               std::shared_ptr<const std::string>, std::shared_ptr<const ListData>,
               std::shared_ptr<const Map>, std::shared_ptr<const FunctionData>,
               std::shared_ptr<const Object>>
      data_;
};

// An insertion-ordered mapping. Keys are unique; inserting an existing key replaces its
// value in place.
class Map {
 public:
  using Entry = std::pair<Value, Value>;

  void insert(Value key, Value value);
  void insert(std::string key, Value value) {
    insert(Value::string(std::move(key)), std::move(value));
  }
  const Value* find(std::string_view key) const;
  const Value* find(const Value& key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t depth() const { return depth_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
  std::size_t depth_ = 1;
};

// Positional and keyword arguments of a call, filter or test.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> named;

  const Value* find_named(std::string_view name) const;
};

// Host or engine objects with attributes and methods (the loop variable, namespaces).
class Object {
 public:
  virtual ~Object() = default;
  // An attribute; undefined when there is none.
  virtual Value attribute(std::string_view name) const = 0;
  // The result of `object.name(args)`, or nullopt when there is no such method.
  virtual std::optional<Result<Value>> call_method(std::string_view name, const Args& args) const;
  virtual std::string repr() const = 0;
};

// Python's ==.
bool equals(const Value& a, const Value& b);
// Python's ordering: -1, 0 or 1; 2 when both are numbers but unordered (NaN), so every
// comparison is false; nullopt when the two kinds cannot be ordered at all.
std::optional<int> compare(const Value& a, const Value& b);

// Python's repr() of a float ("1.0", "0.1", "1e+20", "inf").
void append_float(std::string& out, double d);
// Python's repr() of a text ('it''s' → "it's" quoted the way Python chooses).
void append_string_repr(std::string& out, std::string_view s);

}  // namespace tp::jinja
