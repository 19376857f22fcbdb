#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "jinja/context.hpp"
#include "jinja/environment.hpp"
#include "jinja/value.hpp"

namespace tp::expr {

// A failed evaluation: the engine error's kind description and detail, e.g.
// "invalid operation: not a date: 31/02/2026".
struct ExprError {
  std::string message;
  bool operator==(const ExprError&) const = default;
};

// The engine environment of one render: the standard filters and tests plus `date`,
// `days_until` (bound to `now`) and `gs1_date`.
class Environment {
 public:
  explicit Environment(std::chrono::system_clock::time_point now);

  const jinja::Environment& engine() const { return engine_; }
  std::chrono::system_clock::time_point now() const { return now_; }

 private:
  std::chrono::system_clock::time_point now_;
  jinja::Environment engine_;
};

Environment environment(std::chrono::system_clock::time_point now);

// JSON → engine value (null → none, numbers → integer or float, arrays → lists, objects →
// mappings in document order). Values nested deeper than the engine allows become none.
jinja::Value to_value(const nlohmann::json& json);
jinja::Value to_value(const nlohmann::ordered_json& json);

// The evaluation context of a render: the keys of `data` when it is an object (anything
// else contributes nothing), plus `now` in milliseconds since the epoch unless `data` has a
// key "now".
jinja::Context make_context(const nlohmann::json& data, std::chrono::system_clock::time_point now);
jinja::Context make_context(const nlohmann::ordered_json& data,
                            std::chrono::system_clock::time_point now);

// The items an `each` block visits: list items, mapping keys, characters of a text; none
// for values that cannot be iterated (none, undefined, numbers, booleans).
std::vector<jinja::Value> iteration_items(const jinja::Value& value);

// One `each` iteration: a layer in front of `parent` holding `item` under `name` and `loop`
// (index, index0, first, last, length). `parent` must outlive the returned context.
jinja::Context iteration_layer(const jinja::Context& parent, std::string_view name,
                               jinja::Value item, std::size_t index0, std::size_t length);

// Renders a template text. A text without "{{" and "{%" is returned unchanged.
std::expected<std::string, ExprError> render_text(const Environment& env, std::string_view text,
                                                  const jinja::Context& context);

// Evaluates a bare expression such as "it.expiry and (it.expiry | days_until) < 0".
std::expected<jinja::Value, ExprError> eval_expression(const Environment& env,
                                                       std::string_view expression,
                                                       const jinja::Context& context);

// False for undefined, none, false, 0, 0.0, empty texts, lists and mappings.
bool is_true(const jinja::Value& value);

}  // namespace tp::expr
