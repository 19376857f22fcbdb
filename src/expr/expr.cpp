/*
 * Connects the template engine to the application. It registers the date filters on each
 * Environment, turns JSON documents into engine values and evaluation contexts, and renders texts
 * or evaluates expressions. Compiled templates and expressions go through two process-wide caches,
 * one per kind, keyed by source text and guarded by a shared mutex, so renders on several threads
 * reuse one another's compiles. An Environment fixes its instant at construction: make_context
 * injects that instant as milliseconds under `now`, and days_until measures against it.
 * iteration_items and iteration_layer supply the items and the per-item scope of an `each` block.
 */
#include "expr/expr.hpp"

#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "expr/dates.hpp"
#include "jinja/template.hpp"
#include "util/utf8.hpp"

namespace tp::expr {

namespace {

using jinja::Args;
using jinja::ErrorKind;
using jinja::Result;
using jinja::Value;

// Arrays and objects at this depth or deeper become none, while scalars are kept at any depth.
// to_value starts counting at 0, and context_from starts at 1 for the values of the top-level
// keys.
constexpr std::size_t kMaxJsonDepth = 100;

ExprError to_expr_error(const jinja::Error& e) {
  return ExprError{e.message()};
}

// How a value appears after "not a date: ". none and undefined show as nothing.
std::string shown(const Value& v) {
  if (v.is_none() || v.is_undefined()) return {};
  return v.str();
}

// Turns a failed parse into an InvalidOperation error, so every date filter reports the same "not
// a date: …" text.
Result<LocalDateTime> date_arg(const Value& v) {
  if (auto t = parse_date(v)) return *t;
  return jinja::fail(ErrorKind::InvalidOperation, "not a date: " + shown(v));
}

// Accepts the format either as the single positional argument or as the keyword `format`, never
// both. A second `format`, or any other keyword, is rejected because `format` is already set or
// the name differs. A none or undefined format falls back to day/month/year, so 2026-03-05 renders
// as "05/03/2026".
Result<Value> date_filter(const Value& v, const Args& args) {
  if (args.positional.size() > 1) return jinja::fail(ErrorKind::TooManyArguments);
  const Value* format = args.positional.empty() ? nullptr : &args.positional[0];
  for (const auto& [name, value] : args.named) {
    if (name != "format" || format) {
      return jinja::fail(ErrorKind::InvalidOperation,
                         "date() got an unexpected keyword argument '" + name + "'");
    }
    format = &value;
  }
  auto t = date_arg(v);
  if (!t) return std::unexpected(t.error());
  std::string fmt = "%d/%m/%Y";
  if (format && !format->is_none() && !format->is_undefined()) fmt = format->str();
  auto out = format_date(*t, fmt);
  if (!out) return jinja::fail(ErrorKind::InvalidOperation, out.error());
  return Value::string(std::move(*out));
}

// Takes no arguments and always writes two-digit year, month and day, so 2026-03-05 gives
// "260305".
Result<Value> gs1_date_filter(const Value& v, const Args& args) {
  if (!args.positional.empty() || !args.named.empty())
    return jinja::fail(ErrorKind::TooManyArguments);
  auto t = date_arg(v);
  if (!t) return std::unexpected(t.error());
  auto out = format_date(*t, "%y%m%d");
  if (!out) return jinja::fail(ErrorKind::InvalidOperation, out.error());
  return Value::string(std::move(*out));
}

// Compiled texts and expressions, shared by all renders. Compiling is the costly part
// of evaluating a text, and a receipt evaluates the same texts once per item.
template <class T>
class CompileCache {
 public:
  // Sources longer than kMaxKeyBytes are compiled on every call and never stored. A hit copies the
  // stored Result under the shared lock. On a miss, compiling happens with no lock held, so two
  // threads can compile the same source at once. Failed compiles are cached too, so a bad text
  // reports its stored error without being compiled again.
  Result<T> get(std::string_view source) {
    if (source.size() > kMaxKeyBytes) return T::compile(source);
    std::string key(source);
    {
      std::shared_lock lock(mutex_);
      if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    }
    Result<T> compiled = T::compile(source);
    std::unique_lock lock(mutex_);
    // A full cache starts over: simple, bounded, and a steady state refills it quickly.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    // emplace keeps whichever entry was inserted first if another thread stored the same key
    // meanwhile; this caller still returns its own compile, which comes from the same source.
    entries_.emplace(std::move(key), compiled);
    return compiled;
  }

 private:
  static constexpr std::size_t kMaxEntries = 2048;
  static constexpr std::size_t kMaxKeyBytes = 16 * 1024;
  std::shared_mutex mutex_;
  std::unordered_map<std::string, Result<T>> entries_;
};

// Function-local statics are created once, on first use and in a thread-safe way, and are shared
// by every Environment.
CompileCache<jinja::Template>& template_cache() {
  static CompileCache<jinja::Template> cache;
  return cache;
}

CompileCache<jinja::Expression>& expression_cache() {
  static CompileCache<jinja::Expression> cache;
  return cache;
}

template <class Json>
Value convert(const Json& j, std::size_t depth) {
  using Type = typename Json::value_t;
  switch (j.type()) {
    case Type::null:
    case Type::discarded:
      return Value::none();
    case Type::boolean:
      return Value::boolean(j.template get<bool>());
    case Type::number_integer:
      return Value::integer(j.template get<std::int64_t>());
    // Unsigned values above the int64 maximum cannot be integers and become floats, losing
    // precision: 18446744073709551615 becomes about 1.8446744073709552e19.
    case Type::number_unsigned: {
      auto u = j.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value::integer(static_cast<std::int64_t>(u));
      }
      return Value::number(static_cast<double>(u));
    }
    case Type::number_float:
      return Value::number(j.template get<double>());
    case Type::string:
      return Value::string(j.template get_ref<const std::string&>());
    case Type::array: {
      if (depth >= kMaxJsonDepth) return Value::none();
      jinja::List items;
      items.reserve(j.size());
      for (const auto& item : j)
        items.push_back(convert(item, depth + 1));
      return Value::list(std::move(items));
    }
    case Type::object: {
      if (depth >= kMaxJsonDepth) return Value::none();
      jinja::Map map;
      // Entries are inserted in the order the Json type iterates them: sorted by key for
      // nlohmann::json, and document order for ordered_json.
      for (auto it = j.begin(); it != j.end(); ++it)
        map.insert(it.key(), convert(it.value(), depth + 1));
      return Value::map(std::move(map));
    }
    case Type::binary:
      return Value::none();
  }
  return Value::none();
}

template <class Json>
jinja::Context context_from(const Json& data, std::chrono::system_clock::time_point now) {
  jinja::Context ctx;
  bool has_now = false;
  if (data.is_object()) {
    // Keys from `data` are set as they come. A "now" key from the data is kept and suppresses the
    // injected one.
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (it.key() == "now") has_now = true;
      ctx.set(it.key(), convert(it.value(), 1));
    }
  }
  if (!has_now) {
    // Milliseconds since the epoch are well above 100 000 000 000, so parse_date reads this
    // injected value as milliseconds and not as seconds.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    ctx.set("now", Value::integer(static_cast<std::int64_t>(ms)));
  }
  return ctx;
}

}  // namespace

Environment::Environment(std::chrono::system_clock::time_point now) : now_(now) {
  engine_.add_filter("date", date_filter);
  engine_.add_filter("gs1_date", gs1_date_filter);
  // The lambda captures the Environment's instant by value, so every render with this Environment
  // counts days from the same moment and not from the wall clock at render time. The result is
  // positive when the value's calendar date is later than today's: today 2026-03-05 and a value of
  // 2026-03-10 give 5.
  engine_.add_filter("days_until", [now](const Value& v, const Args& args) -> Result<Value> {
    if (!args.positional.empty() || !args.named.empty())
      return jinja::fail(ErrorKind::TooManyArguments);
    auto t = date_arg(v);
    if (!t) return std::unexpected(t.error());
    auto today = local_from_time_point(now);
    if (!today) return jinja::fail(ErrorKind::InvalidOperation, "the current time is not a date");
    return Value::integer(days_between(*today, *t));
  });
}

Environment environment(std::chrono::system_clock::time_point now) {
  return Environment(now);
}

Value to_value(const nlohmann::json& json) {
  return convert(json, 0);
}
Value to_value(const nlohmann::ordered_json& json) {
  return convert(json, 0);
}

jinja::Context make_context(const nlohmann::json& data, std::chrono::system_clock::time_point now) {
  return context_from(data, now);
}

jinja::Context make_context(const nlohmann::ordered_json& data,
                            std::chrono::system_clock::time_point now) {
  return context_from(data, now);
}

std::vector<Value> iteration_items(const Value& value) {
  std::vector<Value> items;
  // Lists are returned as a copy of their items. Maps yield their keys in map order, strings yield
  // one item per UTF-8 sequence, and every other kind yields an empty vector.
  if (value.is_list()) return value.as_list();
  if (value.is_map()) {
    for (const auto& [k, v] : value.as_map().entries())
      items.push_back(k);
    return items;
  }
  if (value.is_string()) {
    const std::string& s = value.as_string();
    std::size_t pos = 0;
    while (pos < s.size()) {
      std::size_t start = pos;
      // decode advances `pos` past one encoded character, so each substring is that character's
      // bytes.
      utf8::decode(s, pos);
      items.push_back(Value::string(s.substr(start, pos - start)));
    }
  }
  return items;
}

jinja::Context iteration_layer(const jinja::Context& parent, std::string_view name, Value item,
                               std::size_t index0, std::size_t length) {
  // The layer keeps a pointer to `parent`, which is why the caller must keep the parent alive
  // while the layer is in use.
  jinja::Context layer(&parent);
  layer.set(std::string(name), std::move(item));
  jinja::Map loop;
  loop.insert("index", Value::integer(static_cast<std::int64_t>(index0) + 1));
  loop.insert("index0", Value::integer(static_cast<std::int64_t>(index0)));
  loop.insert("first", Value::boolean(index0 == 0));
  // `last` is true only for the final position: index0 2 with length 3 gives index 3 and last
  // true.
  loop.insert("last", Value::boolean(index0 + 1 == length));
  loop.insert("length", Value::integer(static_cast<std::int64_t>(length)));
  layer.set("loop", Value::map(std::move(loop)));
  return layer;
}

std::expected<std::string, ExprError> render_text(const Environment& env, std::string_view text,
                                                  const jinja::Context& context) {
  // Texts with neither marker skip both the compile and the cache entirely.
  if (text.find("{{") == std::string_view::npos && text.find("{%") == std::string_view::npos) {
    return std::string(text);
  }
  auto compiled = template_cache().get(text);
  if (!compiled) return std::unexpected(to_expr_error(compiled.error()));
  auto out = compiled->render(env.engine(), context);
  if (!out) return std::unexpected(to_expr_error(out.error()));
  return std::move(*out);
}

std::expected<Value, ExprError> eval_expression(const Environment& env, std::string_view expression,
                                                const jinja::Context& context) {
  // Expressions have no fast path; every one is compiled through the expression cache, even a bare
  // name.
  auto compiled = expression_cache().get(expression);
  if (!compiled) return std::unexpected(to_expr_error(compiled.error()));
  auto out = compiled->evaluate(env.engine(), context);
  if (!out) return std::unexpected(to_expr_error(out.error()));
  return std::move(*out);
}

bool is_true(const Value& value) {
  return value.truthy();
}

}  // namespace tp::expr
