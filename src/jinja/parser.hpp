/*
 * Entry points that parse template source into a body, or one expression into a tree.
 */
#pragma once

#include <string_view>

#include "jinja/ast.hpp"
#include "jinja/error.hpp"

namespace tp::jinja::detail {

Result<TemplateBody> parse_template(std::string_view source);
Result<ExprPtr> parse_expression(std::string_view source);

}  // namespace tp::jinja::detail
