#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jinja/renderer.hpp"
#include "jinja/value.hpp"

namespace tp::jinja::detail {

using BuiltinFilter = Result<Value> (*)(Renderer&, const Value&, const Args&);
using BuiltinTest = Result<bool> (*)(Renderer&, const Value&, const Args&);

BuiltinFilter find_builtin_filter(std::string_view name);
BuiltinTest find_builtin_test(std::string_view name);
// range, namespace, dict.
std::optional<Value> builtin_global(const Renderer& r, std::string_view name);
// obj.name(args) for the methods of texts and mappings templates use; nullopt when `obj`
// has no such method.
std::optional<Result<Value>> call_builtin_method(Renderer& r, const Value& obj,
                                                 std::string_view name, const Args& args);
// Python's printf-style formatting: `fmt % values`.
Result<std::string> percent_format(Renderer& r, std::string_view fmt, const Value& values);

}  // namespace tp::jinja::detail
