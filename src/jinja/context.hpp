#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "jinja/value.hpp"

namespace tp::jinja {

// The names a template is rendered with. A context may be a layer in front of a parent
// context: names are looked up in the layer first, then in the parent. The parent must
// outlive the layer and stay where it is.
class Context {
 public:
  Context() = default;
  explicit Context(const Context* parent) : parent_(parent) {}

  void set(std::string name, Value value);
  // The value bound to `name` in this layer or a parent; nullptr when unbound.
  const Value* find(std::string_view name) const;
  const Context* parent() const { return parent_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const Context* parent_ = nullptr;
  std::unordered_map<std::string, Value, Hash, std::equal_to<>> vars_;
};

}  // namespace tp::jinja
