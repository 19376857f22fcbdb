#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jinja/value.hpp"

namespace tp::jinja {

// Bounds that keep a hostile template from exhausting memory or time. Exceeding one is
// an error of kind LimitExceeded.
struct Limits {
  std::size_t max_output = 4u << 20;         // bytes of rendered text, and of any one string
  std::size_t max_list = 1'000'000;          // items of any list built while rendering
  std::size_t max_range = 100'000;           // items range() may produce
  std::uint64_t max_iterations = 1'000'000;  // loop iterations and filter items per render
  std::size_t max_value_depth = 128;         // nesting of lists and mappings
};

using FilterFn = std::function<Result<Value>(const Value& input, const Args& args)>;
using TestFn = std::function<Result<bool>(const Value& input, const Args& args)>;

// Filters, tests and globals a template is rendered with. The standard ones are always
// present; host additions are looked up first, so they may replace a standard one. Not
// modified while renders use it; safe to share between threads once built.
class Environment {
 public:
  Environment() = default;

  void add_filter(std::string name, FilterFn fn);
  void add_test(std::string name, TestFn fn);
  void add_global(std::string name, Value value);
  void add_function(std::string name, Function fn);

  Limits& limits() { return limits_; }
  const Limits& limits() const { return limits_; }

  const FilterFn* find_filter(std::string_view name) const;
  const TestFn* find_test(std::string_view name) const;
  const Value* find_global(std::string_view name) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using Table = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

  Table<FilterFn> filters_;
  Table<TestFn> tests_;
  Table<Value> globals_;
  Limits limits_;
};

}  // namespace tp::jinja
