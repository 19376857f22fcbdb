#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "jinja/context.hpp"
#include "jinja/environment.hpp"
#include "jinja/error.hpp"
#include "jinja/value.hpp"

namespace tp::jinja {

namespace detail {
struct TemplateBody;
struct Expr;
}  // namespace detail

// A compiled template. Immutable: one compiled template may be rendered by several
// threads at once. Copies share the compiled form.
class Template {
 public:
  // Fails with a Syntax (or LimitExceeded, for nesting too deep) error.
  static Result<Template> compile(std::string_view source);

  // Renders with the environment's filters, tests and globals and the context's names.
  Result<std::string> render(const Environment& env, const Context& context) const;

 private:
  std::shared_ptr<const detail::TemplateBody> body_;
};

// A compiled single expression (what `{{ … }}` holds, without the braces).
class Expression {
 public:
  static Result<Expression> compile(std::string_view source);

  Result<Value> evaluate(const Environment& env, const Context& context) const;

 private:
  std::shared_ptr<const detail::Expr> expr_;
};

}  // namespace tp::jinja
