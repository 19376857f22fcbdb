#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/ast.hpp"
#include "jinja/context.hpp"
#include "jinja/environment.hpp"
#include "jinja/value.hpp"

namespace tp::jinja::detail {

// The state of one render or evaluation: variable frames, budgets. Used by one thread.
class Renderer {
 public:
  Renderer(const Environment& env, const Context& context);

  Result<void> render(const Body& body, std::string& out);
  Result<Value> eval(const Expr& e);

  const Limits& limits() const { return env_.limits(); }
  // Spends `n` units of the iteration budget.
  Result<void> tick(std::uint64_t n = 1);
  // Fails when a text of `bytes` bytes or a list of `items` items would be too large.
  Result<void> check_text(std::size_t bytes) const;
  Result<void> check_list(std::size_t items) const;
  Result<void> check_depth(const Value& v) const;
  // Spends budget in proportion to the size of a value just produced, so that building
  // many large texts or lists runs out of budget instead of memory.
  Result<void> charge(const Value& produced);

  Result<Value> apply_filter(std::string_view name, const Value& input, const Args& args);
  Result<bool> apply_test(std::string_view name, const Value& input, const Args& args);
  bool has_filter(std::string_view name) const;
  bool has_test(std::string_view name) const;

  // obj.name and obj[key] as templates see them.
  Result<Value> get_attr(const Value& obj, std::string_view name) const;
  Result<Value> get_item(const Value& obj, const Value& key) const;
  // Follows a dotted path such as "user.name" or "items.0".
  Result<Value> get_path(const Value& obj, std::string_view path) const;

  // The items a for loop visits: list items, mapping keys, characters of a text.
  Result<List> iterate(const Value& v) const;

 private:
  using Frame = std::vector<std::pair<std::string, Value>>;

  Result<void> render_stmt(const Stmt& s, std::string& out);
  Result<void> render_for(const Stmt& s, std::string& out);
  Result<void> append_output(std::string& out, std::string_view text) const;
  Result<Value> eval_call(const Expr& e);
  Result<Args> eval_args(const Expr& e, std::size_t first);
  Result<Value> eval_compare(const Expr& e);
  Result<Value> lookup(const std::string& name) const;
  void bind(std::string name, Value value);
  Result<void> bind_targets(const std::vector<std::string>& targets, bool unpack, const Value& v);
  Result<Value> apply_filter_chain(const std::vector<ExprPtr>& filters, Value v);

  const Environment& env_;
  const Context& context_;
  std::vector<Frame> frames_;
  std::uint64_t steps_ = 0;
};

// Operators with Python's semantics.
Result<Value> binary_op(Renderer& r, BinOp op, const Value& a, const Value& b);
Result<bool> contains(const Value& container, const Value& item);
Result<Value> negate(const Value& v);

// A mutable attribute holder created by namespace(); assignments go through `set`.
class Namespace : public Object {
 public:
  Value attribute(std::string_view name) const override;
  std::string repr() const override;
  void set(std::string name, Value value) const;

 private:
  mutable Map attrs_;
};

// "'dict object'", "'None'" ... as undefined-value messages name the holder of a missing
// attribute.
std::string holder_name(const Value& v);

}  // namespace tp::jinja::detail
