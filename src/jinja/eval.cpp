/*
 * Evaluates parsed templates and expressions with Python-like semantics, and also holds the small
 * lookup methods of Context and Environment. Template::render and Expression::evaluate each build
 * a fresh detail::Renderer, so the step budget, scope frames and loop state belong to a single
 * render. Renderer::eval walks the expression tree and sends operators, calls, filters and tests
 * to the helpers above it. Renderer::render walks statements and writes into one output string.
 * Names resolve through the renderer's frames first, then the Context chain, then host globals,
 * then builtin globals. Every path that builds text or lists checks it against Limits and charges
 * the shared step counter.
 */
#include <cmath>
#include <limits>
#include <utility>

#include "jinja/builtins.hpp"
#include "jinja/parser.hpp"
#include "jinja/renderer.hpp"
#include "jinja/template.hpp"
#include "jinja/text.hpp"
#include "jinja/try.hpp"
#include "util/utf8.hpp"

namespace tp::jinja {

// Rebinding a name in the same layer replaces its value; parent layers are never touched.
void Context::set(std::string name, Value value) {
  vars_.insert_or_assign(std::move(name), std::move(value));
}

// Walks from this layer out through each parent, so the nearest layer that binds `name` wins. The
// returned pointer refers into that layer's map.
const Value* Context::find(std::string_view name) const {
  for (const Context* c = this; c; c = c->parent_) {
    if (auto it = c->vars_.find(name); it != c->vars_.end()) return &it->second;
  }
  return nullptr;
}

// A second registration under the same name replaces the first. Because renderers ask the host
// tables before the builtin ones, a host entry also shadows a standard filter, test or global of
// that name.
void Environment::add_filter(std::string name, FilterFn fn) {
  filters_.insert_or_assign(std::move(name), std::move(fn));
}
void Environment::add_test(std::string name, TestFn fn) {
  tests_.insert_or_assign(std::move(name), std::move(fn));
}
void Environment::add_global(std::string name, Value value) {
  globals_.insert_or_assign(std::move(name), std::move(value));
}
// Wraps the callable as a function value that carries its own name, then stores it like any other
// global.
void Environment::add_function(std::string name, Function fn) {
  Value v = Value::function(name, std::move(fn));
  add_global(std::move(name), std::move(v));
}

const FilterFn* Environment::find_filter(std::string_view name) const {
  auto it = filters_.find(name);
  return it == filters_.end() ? nullptr : &it->second;
}
const TestFn* Environment::find_test(std::string_view name) const {
  auto it = tests_.find(name);
  return it == tests_.end() ? nullptr : &it->second;
}
const Value* Environment::find_global(std::string_view name) const {
  auto it = globals_.find(name);
  return it == globals_.end() ? nullptr : &it->second;
}

// The parsed tree is held through a shared pointer to const, so copies of a Template share one
// immutable body.
Result<Template> Template::compile(std::string_view source) {
  TP_TRY(body, detail::parse_template(source));
  Template t;
  t.body_ = std::make_shared<const detail::TemplateBody>(std::move(body));
  return t;
}

// Output is returned only when the whole body renders. On error the partial text is dropped and
// only the Error comes back.
Result<std::string> Template::render(const Environment& env, const Context& context) const {
  detail::Renderer r(env, context);
  std::string out;
  TP_CHECK(r.render(body_->body, out));
  return out;
}

// The parser's owning pointer is converted into a shared pointer to const, so copies of an
// Expression share the tree.
Result<Expression> Expression::compile(std::string_view source) {
  TP_TRY(expr, detail::parse_expression(source));
  Expression e;
  e.expr_ = std::shared_ptr<const detail::Expr>(std::move(expr));
  return e;
}

Result<Value> Expression::evaluate(const Environment& env, const Context& context) const {
  detail::Renderer r(env, context);
  return r.eval(*expr_);
}

namespace detail {

namespace {

// The message comes from the undefined value itself, so the reason recorded when it was created is
// what the user sees.
std::unexpected<Error> undefined_error(const Value& v) {
  return fail(ErrorKind::Undefined, v.undefined_message());
}

// Type mismatches, arithmetic faults and bad unpacking all surface as InvalidOperation.
std::unexpected<Error> type_error(std::string detail) {
  return fail(ErrorKind::InvalidOperation, std::move(detail));
}

// Booleans count as integers here, as in Python, so True + 1 gives 2 through to_int.
bool intlike(const Value& v) {
  return v.is_int() || v.is_bool();
}
bool numeric(const Value& v) {
  return v.is_int() || v.is_bool() || v.is_float();
}
std::int64_t to_int(const Value& v) {
  return v.is_bool() ? (v.as_bool() ? 1 : 0) : v.as_int();
}

std::string_view op_symbol(BinOp op) {
  switch (op) {
    case BinOp::Add:
      return "+";
    case BinOp::Sub:
      return "-";
    case BinOp::Mul:
      return "*";
    case BinOp::Div:
      return "/";
    case BinOp::FloorDiv:
      return "//";
    case BinOp::Mod:
      return "%";
    case BinOp::Pow:
      return "**";
  }
  return "?";
}

std::unexpected<Error> overflow() {
  return type_error("integer overflow");
}
std::unexpected<Error> zero_division() {
  return type_error("division by zero");
}

// Square-and-multiply on int64, with every product checked for overflow. Example 3**5, exp 0b101:
// result 3, base 9; then base 81; then result 243. The squaring is skipped once exp reaches 0, so
// a final square that would overflow but is never used does not raise an error.
Result<Value> int_pow(std::int64_t base, std::int64_t exp) {
  std::int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return overflow();
    }
    exp >>= 1;
    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return overflow();
  }
  return Value::integer(result);
}

// Python's float floor division and modulo. The remainder takes the sign of the divisor, and the
// quotient is computed from the adjusted remainder. Example -7.0 and 2.0: fmod gives -1, div is
// -3, the signs differ so mod becomes 1 and div -4, and the result is 1 or -4.
Result<Value> float_floordiv_mod(double x, double y, bool want_mod) {
  if (y == 0.0) return zero_division();
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0.0) {
    if ((y < 0) != (mod < 0)) {
      mod += y;
      div -= 1.0;
    }
  } else {
    // An exact remainder still carries the divisor's sign, so 4.0 % -2.0 yields -0.0.
    mod = std::copysign(0.0, y);
  }
  double floordiv;
  if (div != 0.0) {
    floordiv = std::floor(div);
    // div comes from inexact float arithmetic, so it may sit just below an integer. Rounding up
    // when the fractional part exceeds one half recovers the intended quotient.
    if (div - floordiv > 0.5) floordiv += 1.0;
  } else {
    // A zero quotient is given the sign of the true quotient x / y.
    floordiv = std::copysign(0.0, x / y);
  }
  return Value::number(want_mod ? mod : floordiv);
}

// Implements sequence * n for strings, lists and tuples. A negative count acts as zero.
Result<Value> repeat(Renderer& r, const Value& seq, std::int64_t n) {
  if (n < 0) n = 0;
  auto count = static_cast<std::uint64_t>(n);
  if (seq.is_string()) {
    const std::string& s = seq.as_string();
    if (s.empty()) return Value::string("");  // however many times
    // The count is compared with max / size rather than multiplying, so size * count cannot
    // overflow. Example with max_output 4194304 and a 3-byte string: counts up to 1398101 pass.
    // The error is built through check_text so its message matches other text-limit failures.
    if (count > r.limits().max_output / s.size()) {
      return std::unexpected(r.check_text(r.limits().max_output + 1).error());
    }
    std::string out;
    out.reserve(s.size() * count);
    for (std::uint64_t i = 0; i < count; ++i)
      out += s;
    // Text is charged one step per 64 bytes produced, the same rate used by charge().
    TP_CHECK(r.tick(out.size() / 64));
    return Value::string(std::move(out));
  }
  const List& items = seq.as_list();
  // An empty list or tuple is returned as it is, keeping tuple-ness, and needs no limit check.
  if (items.empty()) return seq;  // however many times
  if (count > r.limits().max_list / items.size()) {
    return std::unexpected(r.check_list(r.limits().max_list + 1).error());
  }
  List out;
  out.reserve(items.size() * count);
  for (std::uint64_t i = 0; i < count; ++i)
    out.insert(out.end(), items.begin(), items.end());
  TP_CHECK(r.tick(out.size()));
  return seq.is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
}

}  // namespace

// Builds the subject of "has no attribute" messages, e.g. "'list object'"; None and objects get
// fixed names.
std::string holder_name(const Value& v) {
  if (v.is_none()) return "'None'";
  if (v.is_object()) return "'object'";
  return "'" + std::string(v.type_name()) + " object'";
}

// An undefined operand on either side is an error, unlike plain attribute access, which keeps
// undefined values flowing. Each branch tries the integer form first, then float, then the
// sequence forms, and anything left over reports both type names.
Result<Value> binary_op(Renderer& r, BinOp op, const Value& a, const Value& b) {
  if (a.is_undefined()) return undefined_error(a);
  if (b.is_undefined()) return undefined_error(b);
  auto unsupported = [&]() {
    return type_error("unsupported operand type(s) for " + std::string(op_symbol(op)) + ": '" +
                      std::string(a.type_name()) + "' and '" + std::string(b.type_name()) + "'");
  };
  bool ints = intlike(a) && intlike(b);
  bool nums = numeric(a) && numeric(b);
  switch (op) {
    case BinOp::Add:
      if (ints) {
        std::int64_t out;
        if (__builtin_add_overflow(to_int(a), to_int(b), &out)) return overflow();
        return Value::integer(out);
      }
      // Mixed int and float operands, or two floats, fall through to double arithmetic.
      if (nums) return Value::number(a.to_double() + b.to_double());
      if (a.is_string() && b.is_string()) {
        TP_CHECK(r.check_text(a.as_string().size() + b.as_string().size()));
        TP_CHECK(r.tick((a.as_string().size() + b.as_string().size()) / 64));
        return Value::string(a.as_string() + b.as_string());
      }
      // A list and a tuple are never concatenated with each other; the result keeps the operands'
      // kind.
      if (a.is_list() && b.is_list() && a.is_tuple() == b.is_tuple()) {
        TP_CHECK(r.check_list(a.as_list().size() + b.as_list().size()));
        TP_CHECK(r.tick(a.as_list().size() + b.as_list().size()));
        List out = a.as_list();
        out.insert(out.end(), b.as_list().begin(), b.as_list().end());
        return a.is_tuple() ? Value::tuple(std::move(out)) : Value::list(std::move(out));
      }
      return unsupported();
    case BinOp::Sub:
      if (ints) {
        std::int64_t out;
        if (__builtin_sub_overflow(to_int(a), to_int(b), &out)) return overflow();
        return Value::integer(out);
      }
      if (nums) return Value::number(a.to_double() - b.to_double());
      return unsupported();
    case BinOp::Mul:
      if (ints) {
        std::int64_t out;
        if (__builtin_mul_overflow(to_int(a), to_int(b), &out)) return overflow();
        return Value::integer(out);
      }
      if (nums) return Value::number(a.to_double() * b.to_double());
      // Either operand order works for repetition, e.g. 3 * "ab" and "ab" * 3 both give "ababab".
      if ((a.is_string() || a.is_list()) && intlike(b)) return repeat(r, a, to_int(b));
      if ((b.is_string() || b.is_list()) && intlike(a)) return repeat(r, b, to_int(a));
      return unsupported();
    case BinOp::Div:
      if (nums) {
        // The zero check runs on the double value, so 0, 0.0 and False all count as zero divisors.
        if (b.to_double() == 0.0) return zero_division();
        if (ints) {
          // True division of two integers always yields a float. The operands go through long
          // double, which on platforms where it is wider keeps more precision for large int64
          // values before the single rounding to double.
          return Value::number(static_cast<double>(static_cast<long double>(to_int(a)) /
                                                   static_cast<long double>(to_int(b))));
        }
        return Value::number(a.to_double() / b.to_double());
      }
      return unsupported();
    case BinOp::FloorDiv:
    case BinOp::Mod:
      if (ints) {
        std::int64_t x = to_int(a);
        std::int64_t y = to_int(b);
        if (y == 0) return zero_division();
        // INT64_MIN / -1 is undefined behaviour in C++, so it is handled first. Its remainder is
        // exactly 0, while its quotient does not fit and reports overflow.
        if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
          if (op == BinOp::Mod) return Value::integer(0);
          return overflow();
        }
        std::int64_t q = x / y;
        std::int64_t m = x % y;
        // Converts C++ truncating division into Python floor division. Example -7 // 2: q -3 and m
        // -1; the signs of m and y differ, so m becomes 1 and q -4.
        if (m != 0 && ((m < 0) != (y < 0))) {
          m += y;
          q -= 1;
        }
        return Value::integer(op == BinOp::Mod ? m : q);
      }
      if (nums) return float_floordiv_mod(a.to_double(), b.to_double(), op == BinOp::Mod);
      // A string on the left of % means printf-style formatting with the right operand as values.
      if (op == BinOp::Mod && a.is_string()) {
        TP_TRY(s, percent_format(r, a.as_string(), b));
        return Value::string(std::move(s));
      }
      return unsupported();
    case BinOp::Pow:
      if (ints) {
        std::int64_t x = to_int(a);
        std::int64_t y = to_int(b);
        // A non-negative integer exponent stays integral. A negative one goes through std::pow and
        // yields a float, e.g. 2 ** -1 gives 0.5.
        if (y >= 0) return int_pow(x, y);
        if (x == 0) return type_error("0.0 cannot be raised to a negative power");
        return Value::number(std::pow(static_cast<double>(x), static_cast<double>(y)));
      }
      if (nums) {
        double x = a.to_double();
        double y = b.to_double();
        if (x == 0.0 && y < 0) return type_error("0.0 cannot be raised to a negative power");
        // A negative base with a non-integral exponent would be complex in Python, so it is
        // refused instead of returning NaN.
        if (x < 0 && y != std::floor(y))
          return type_error("negative number cannot be raised to a fractional power");
        return Value::number(std::pow(x, y));
      }
      return unsupported();
  }
  return unsupported();
}

// Implements `item in container`. An undefined container contains nothing, strings test for a
// substring, lists compare each element with equals(), and maps test their keys.
Result<bool> contains(const Value& container, const Value& item) {
  switch (container.kind()) {
    case Value::Kind::Undefined:
      return false;
    case Value::Kind::String:
      if (!item.is_string()) {
        return type_error("'in <string>' requires string as left operand, not " +
                          std::string(item.type_name()));
      }
      return container.as_string().find(item.as_string()) != std::string::npos;
    case Value::Kind::List:
      for (const auto& v : container.as_list()) {
        if (equals(v, item)) return true;
      }
      return false;
    case Value::Kind::Map:
      return container.as_map().find(item) != nullptr;
    default:
      return type_error("argument of type '" + std::string(container.type_name()) +
                        "' is not iterable");
  }
}

// Booleans are negated as integers, and INT64_MIN has no positive counterpart in int64, so it
// reports overflow.
Result<Value> negate(const Value& v) {
  if (v.is_undefined()) return undefined_error(v);
  if (intlike(v)) {
    std::int64_t x = to_int(v);
    if (x == std::numeric_limits<std::int64_t>::min()) return overflow();
    return Value::integer(-x);
  }
  if (v.is_float()) return Value::number(-v.as_float());
  return type_error("bad operand type for unary -: '" + std::string(v.type_name()) + "'");
}

// A missing attribute yields an undefined value carrying a message, not an error, so defined tests
// and defaults work on it.
Value Namespace::attribute(std::string_view name) const {
  if (const Value* v = attrs_.find(name)) return *v;
  return Value::undefined("'Namespace object' has no attribute '" + std::string(name) + "'");
}

std::string Namespace::repr() const {
  std::string out = "<Namespace ";
  Value::map(attrs_).append_repr(out);
  out += ">";
  return out;
}

void Namespace::set(std::string name, Value value) const {
  attrs_.insert(std::move(name), std::move(value));
}

namespace {

// Shared by every LoopObject of one for-statement, so loop.changed() can remember its arguments
// from one iteration to the next.
struct LoopState {
  std::optional<List> last_changed;
};

// The `loop` variable inside a for body. Each iteration gets its own object holding its index into
// the shared list of kept items. Because the list is shared and reference counted, a loop object
// kept past its iteration still answers from that list. depth is always 1 and depth0 always 0.
class LoopObject : public Object {
 public:
  LoopObject(std::shared_ptr<const List> items, std::size_t index, std::shared_ptr<LoopState> state)
      : items_(std::move(items)), index_(index), state_(std::move(state)) {}

  Value attribute(std::string_view name) const override {
    auto n = static_cast<std::int64_t>(items_->size());
    auto i = static_cast<std::int64_t>(index_);
    if (name == "index") return Value::integer(i + 1);
    if (name == "index0") return Value::integer(i);
    if (name == "revindex") return Value::integer(n - i);
    if (name == "revindex0") return Value::integer(n - i - 1);
    if (name == "first") return Value::boolean(i == 0);
    if (name == "last") return Value::boolean(i == n - 1);
    if (name == "length") return Value::integer(n);
    if (name == "depth") return Value::integer(1);
    if (name == "depth0") return Value::integer(0);
    if (name == "previtem") {
      if (index_ == 0) return Value::undefined("there is no previous item");
      return (*items_)[index_ - 1];
    }
    if (name == "nextitem") {
      if (index_ + 1 >= items_->size()) return Value::undefined("there is no next item");
      return (*items_)[index_ + 1];
    }
    return Value::undefined("'LoopContext object' has no attribute '" + std::string(name) + "'");
  }

  std::optional<Result<Value>> call_method(std::string_view name, const Args& args) const override {
    if (name == "cycle") {
      if (args.positional.empty())
        return fail(ErrorKind::MissingArgument, "no items for cycling given");
      // Picks the argument at index mod count, e.g. in the fifth iteration (index 4) with three
      // arguments it returns the second one.
      return args.positional[index_ % args.positional.size()];
    }
    if (name == "changed") {
      // True on the first call and whenever the arguments differ from the last call in count or in
      // any value under equals(); the new arguments are then stored.
      if (state_->last_changed && state_->last_changed->size() == args.positional.size()) {
        bool same = true;
        for (std::size_t k = 0; k < args.positional.size() && same; ++k) {
          same = equals((*state_->last_changed)[k], args.positional[k]);
        }
        if (same) return Value::boolean(false);
      }
      state_->last_changed = args.positional;
      return Value::boolean(true);
    }
    return std::nullopt;
  }

  std::string repr() const override {
    return "<LoopContext " + std::to_string(index_ + 1) + "/" + std::to_string(items_->size()) +
           ">";
  }

 private:
  std::shared_ptr<const List> items_;
  std::size_t index_;
  std::shared_ptr<LoopState> state_;
};

// Searches lists and maps recursively for a Namespace object; SetAttr uses it to refuse storing a
// namespace inside a namespace.
bool contains_namespace(const Value& v) {
  if (v.is_object()) return dynamic_cast<const Namespace*>(&v.as_object()) != nullptr;
  if (v.is_list()) {
    for (const auto& item : v.as_list()) {
      if (contains_namespace(item)) return true;
    }
  }
  if (v.is_map()) {
    for (const auto& [k, item] : v.as_map().entries()) {
      if (contains_namespace(item)) return true;
    }
  }
  return false;
}

}  // namespace

// A base frame is pushed so that bind() always has a frames_.back() to write into, even outside
// any loop or with block.
Renderer::Renderer(const Environment& env, const Context& context) : env_(env), context_(context) {
  frames_.emplace_back();
}

// steps_ accumulates over the whole render, so loops, filters and string building all draw on one
// max_iterations budget.
Result<void> Renderer::tick(std::uint64_t n) {
  steps_ += n;
  if (steps_ > limits().max_iterations) {
    return fail(ErrorKind::LimitExceeded, "more than " + std::to_string(limits().max_iterations) +
                                              " loop iterations and items");
  }
  return {};
}

Result<void> Renderer::check_text(std::size_t bytes) const {
  if (bytes > limits().max_output) {
    return fail(ErrorKind::LimitExceeded,
                "text longer than " + std::to_string(limits().max_output) + " bytes");
  }
  return {};
}

Result<void> Renderer::check_list(std::size_t items) const {
  if (items > limits().max_list) {
    return fail(ErrorKind::LimitExceeded,
                "list longer than " + std::to_string(limits().max_list) + " items");
  }
  return {};
}

Result<void> Renderer::check_depth(const Value& v) const {
  if (v.depth() > limits().max_value_depth) {
    return fail(
        ErrorKind::LimitExceeded,
        "value nested more than " + std::to_string(limits().max_value_depth) + " levels deep");
  }
  return {};
}

// Cost of a value just produced: one step per 64 bytes of text, or per list item or map entry.
// Scalars are free.
Result<void> Renderer::charge(const Value& produced) {
  std::uint64_t cost = 0;
  if (produced.is_string()) {
    cost = produced.as_string().size() / 64;
  } else if (produced.is_list()) {
    cost = produced.as_list().size();
  } else if (produced.is_map()) {
    cost = produced.as_map().size();
  }
  if (cost == 0) return {};
  return tick(cost);
}

// The size is checked before appending, so `out` never grows past max_output, and on failure it is
// left unchanged.
Result<void> Renderer::append_output(std::string& out, std::string_view text) const {
  if (out.size() + text.size() > limits().max_output) {
    return fail(ErrorKind::LimitExceeded,
                "output longer than " + std::to_string(limits().max_output) + " bytes");
  }
  out += text;
  return {};
}

bool Renderer::has_filter(std::string_view name) const {
  return env_.find_filter(name) || find_builtin_filter(name);
}

bool Renderer::has_test(std::string_view name) const {
  return env_.find_test(name) || find_builtin_test(name);
}

// The input is charged before the filter runs, one step plus its size, e.g. 11 for a ten-item
// list. The result is charged again after a successful call. Host filters are tried first and do
// not receive the renderer, so their own work is not counted beyond these charges.
Result<Value> Renderer::apply_filter(std::string_view name, const Value& input, const Args& args) {
  std::size_t cost = 1;
  if (input.is_list()) cost += input.as_list().size();
  if (input.is_map()) cost += input.as_map().size();
  if (input.is_string()) cost += input.as_string().size() / 64;
  TP_CHECK(tick(cost));
  Result<Value> result = Value();
  if (const FilterFn* host = env_.find_filter(name)) {
    result = (*host)(input, args);
  } else if (BuiltinFilter builtin = find_builtin_filter(name)) {
    result = builtin(*this, input, args);
  } else {
    return fail(ErrorKind::UnknownFilter, "no filter named '" + std::string(name) + "'");
  }
  if (result) TP_CHECK(charge(*result));
  return result;
}

// Every test costs one step, and host tests shadow builtin ones of the same name.
Result<bool> Renderer::apply_test(std::string_view name, const Value& input, const Args& args) {
  TP_CHECK(tick(1));
  if (const TestFn* t = env_.find_test(name)) return (*t)(input, args);
  if (BuiltinTest t = find_builtin_test(name)) return t(*this, input, args);
  return fail(ErrorKind::UnknownTest, "no test named '" + std::string(name) + "'");
}

// Attribute lookup on an undefined value is an error, but a missing key or attribute on any other
// value yields an undefined value, so a chain like a.b.c fails only when the next access is made
// on the undefined result.
Result<Value> Renderer::get_attr(const Value& obj, std::string_view name) const {
  switch (obj.kind()) {
    case Value::Kind::Undefined:
      return undefined_error(obj);
    case Value::Kind::Map:
      if (const Value* v = obj.as_map().find(name)) return *v;
      break;
    case Value::Kind::Object:
      return obj.as_object().attribute(name);
    case Value::Kind::List:
      // groupby() yields (grouper, list) pairs that also answer to these names.
      if (obj.is_tuple() && obj.as_list().size() == 2) {
        if (name == "grouper") return obj.as_list()[0];
        if (name == "list") return obj.as_list()[1];
      }
      break;
    default:
      break;
  }
  return Value::undefined(holder_name(obj) + " has no attribute '" + std::string(name) + "'");
}

namespace {

// Python's index normalisation; nullopt when out of range.
std::optional<std::size_t> normalize_index(std::int64_t i, std::size_t size) {
  auto n = static_cast<std::int64_t>(size);
  if (i < 0) i += n;
  if (i < 0 || i >= n) return std::nullopt;
  return static_cast<std::size_t>(i);
}

}  // namespace

// Missing elements yield undefined values, not errors. String keys reuse the attribute wording so
// both access forms report alike.
Result<Value> Renderer::get_item(const Value& obj, const Value& key) const {
  auto missing = [&]() {
    if (key.is_string()) {
      return Value::undefined(holder_name(obj) + " has no attribute '" + key.as_string() + "'");
    }
    return Value::undefined(holder_name(obj) + " has no element " + key.repr());
  };
  switch (obj.kind()) {
    case Value::Kind::Undefined:
      return undefined_error(obj);
    case Value::Kind::Map: {
      // Lists and maps cannot be map keys, matching Python's unhashable rule, and are refused
      // before lookup.
      if (key.is_list() || key.is_map()) {
        return type_error("unhashable type: '" + std::string(key.type_name()) + "'");
      }
      if (const Value* v = obj.as_map().find(key)) return *v;
      return missing();
    }
    case Value::Kind::List:
      if (intlike(key)) {
        if (auto i = normalize_index(to_int(key), obj.as_list().size())) return obj.as_list()[*i];
      }
      return missing();
    case Value::Kind::String:
      if (intlike(key)) {
        // Strings are indexed by code point, not byte, so "héllo"[1] gives "é". The whole string
        // is decoded on each access.
        std::u32string u = utf8::to_u32(obj.as_string());
        if (auto i = normalize_index(to_int(key), u.size())) {
          std::string out;
          utf8::append(out, u[*i]);
          return Value::string(std::move(out));
        }
      }
      return missing();
    case Value::Kind::Object:
      // An object indexed with a string is treated as attribute access.
      if (key.is_string()) return get_attr(obj, key.as_string());
      return missing();
    default:
      return missing();
  }
}

// Follows a dotted path one part at a time through get_item. Example "items.0.name" looks up key
// "items", index 0 and key "name". All-digit parts shorter than 18 characters become integer
// indices, which fits std::stoll without overflow; longer digit runs and empty parts, e.g. from
// "a..b", are used as string keys.
Result<Value> Renderer::get_path(const Value& obj, std::string_view path) const {
  Value v = obj;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view part =
        path.substr(start, dot == std::string_view::npos ? path.npos : dot - start);
    bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    Result<Value> next = Value();
    if (digits && part.size() < 18) {
      next = get_item(v, Value::integer(std::stoll(std::string(part))));
    } else {
      next = get_item(v, Value::string(std::string(part)));
    }
    // The first failing step ends the walk, and its error is returned as it is.
    if (!next) return next;
    v = std::move(*next);
    if (dot == std::string_view::npos) return v;
    start = dot + 1;
  }
}

// Produces the items a for-loop visits. Undefined gives no items, maps give their keys in entry
// order, strings give one string per UTF-8 sequence, and other kinds are not iterable.
Result<List> Renderer::iterate(const Value& v) const {
  switch (v.kind()) {
    case Value::Kind::Undefined:
      return List{};
    case Value::Kind::List:
      return v.as_list();
    case Value::Kind::Map: {
      List keys;
      keys.reserve(v.as_map().size());
      for (const auto& [k, item] : v.as_map().entries())
        keys.push_back(k);
      return keys;
    }
    case Value::Kind::String: {
      List chars;
      const std::string& s = v.as_string();
      std::size_t pos = 0;
      while (pos < s.size()) {
        std::size_t start = pos;
        // decode() moves pos past one encoded character, so the substring spans exactly that
        // character's bytes.
        utf8::decode(s, pos);
        chars.push_back(Value::string(s.substr(start, pos - start)));
      }
      return chars;
    }
    default:
      return type_error("'" + std::string(v.type_name()) + "' object is not iterable");
  }
}

// Scope order: innermost frame first, and within a frame the newest entry first, then the render
// Context, host globals and finally builtin globals. An unknown name is not an error; it yields an
// undefined value naming it.
Result<Value> Renderer::lookup(const std::string& name) const {
  for (auto f = frames_.rbegin(); f != frames_.rend(); ++f) {
    for (auto it = f->rbegin(); it != f->rend(); ++it) {
      if (it->first == name) return it->second;
    }
  }
  if (const Value* v = context_.find(name)) return *v;
  if (const Value* v = env_.find_global(name)) return *v;
  if (auto g = builtin_global(*this, name)) return *g;
  return Value::undefined("'" + name + "' is undefined");
}

// Writes only to the innermost frame, so a set inside a loop or with body never changes an outer
// binding and is gone when that frame is popped.
void Renderer::bind(std::string name, Value value) {
  Frame& frame = frames_.back();
  for (auto& [n, v] : frame) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  frame.emplace_back(std::move(name), std::move(value));
}

// Without unpacking only targets[0] is used, so `targets` must hold at least one name. With
// unpacking the value must be a list or tuple whose length equals the target count exactly.
Result<void> Renderer::bind_targets(const std::vector<std::string>& targets, bool unpack,
                                    const Value& v) {
  if (!unpack) {
    bind(targets[0], v);
    return {};
  }
  if (!v.is_list()) {
    if (v.is_undefined()) return undefined_error(v);
    return type_error("cannot unpack non-iterable " + std::string(v.type_name()) + " object");
  }
  const List& items = v.as_list();
  if (items.size() > targets.size()) {
    return type_error("too many values to unpack (expected " + std::to_string(targets.size()) +
                      ")");
  }
  if (items.size() < targets.size()) {
    return type_error("not enough values to unpack (expected " + std::to_string(targets.size()) +
                      ", got " + std::to_string(items.size()) + ")");
  }
  for (std::size_t i = 0; i < targets.size(); ++i)
    bind(targets[i], items[i]);
  return {};
}

// Children from index `first` are positional arguments, evaluated in order, followed by the
// keyword arguments; the first failure stops evaluation.
Result<Args> Renderer::eval_args(const Expr& e, std::size_t first) {
  Args args;
  for (std::size_t i = first; i < e.children.size(); ++i) {
    TP_TRY(v, eval(*e.children[i]));
    args.positional.push_back(std::move(v));
  }
  for (const auto& [name, expr] : e.kwargs) {
    TP_TRY(v, eval(*expr));
    args.named.emplace_back(name, std::move(v));
  }
  return args;
}

Result<Value> Renderer::eval_call(const Expr& e) {
  const Expr& callee = *e.children[0];
  auto call_value = [&](const Value& fn, const Args& args) -> Result<Value> {
    if (fn.is_function()) return fn.call(args);
    if (fn.is_undefined()) return undefined_error(fn);
    return type_error("'" + std::string(fn.type_name()) + "' object is not callable");
  };
  // For obj.name(args) the receiver is evaluated first, then the arguments. An undefined receiver
  // is an error here. Dispatch tries the object's own methods, then the builtin string and mapping
  // methods, then an attribute that holds a function.
  if (callee.kind == ExprKind::Attr) {
    TP_TRY(obj, eval(*callee.children[0]));
    if (obj.is_undefined()) return undefined_error(obj);
    TP_TRY(args, eval_args(e, 1));
    if (obj.is_object()) {
      if (auto res = obj.as_object().call_method(callee.name, args)) return std::move(*res);
    }
    if (auto res = call_builtin_method(*this, obj, callee.name, args)) return std::move(*res);
    TP_TRY(fn, get_attr(obj, callee.name));
    return call_value(fn, args);
  }
  TP_TRY(fn, eval(callee));
  TP_TRY(args, eval_args(e, 1));
  return call_value(fn, args);
}

// Evaluates chains like a < b < c as Python does: each middle operand is evaluated once and reused
// as the next left side. The first false link returns false without evaluating the operands after
// it.
Result<Value> Renderer::eval_compare(const Expr& e) {
  TP_TRY(left, eval(*e.children[0]));
  for (std::size_t i = 0; i < e.ops.size(); ++i) {
    TP_TRY(right, eval(*e.children[i + 1]));
    bool ok = false;
    CmpOp op = e.ops[i];
    switch (op) {
      case CmpOp::Eq:
        ok = equals(left, right);
        break;
      case CmpOp::Ne:
        ok = !equals(left, right);
        break;
      case CmpOp::In:
      case CmpOp::NotIn: {
        // contains() takes the container first, so the right operand is the container.
        TP_TRY(found, contains(right, left));
        ok = (op == CmpOp::In) == found;
        break;
      }
      default: {
        if (left.is_undefined()) return undefined_error(left);
        if (right.is_undefined()) return undefined_error(right);
        auto c = compare(left, right);
        if (!c) {
          std::string_view sym = op == CmpOp::Lt   ? "<"
                                 : op == CmpOp::Le ? "<="
                                 : op == CmpOp::Gt ? ">"
                                                   : ">=";
          return type_error("'" + std::string(sym) + "' not supported between instances of '" +
                            std::string(left.type_name()) + "' and '" +
                            std::string(right.type_name()) + "'");
        }
        int r = *c;
        // A compare() result of 2 makes every ordering operator false.
        if (r == 2) {
          ok = false;
        } else {
          ok = op == CmpOp::Lt   ? r < 0
               : op == CmpOp::Le ? r <= 0
               : op == CmpOp::Gt ? r > 0
                                 : r >= 0;
        }
      }
    }
    if (!ok) return Value::boolean(false);
    left = std::move(right);
  }
  return Value::boolean(true);
}

Result<Value> Renderer::eval(const Expr& e) {
  // Attaches this node's line only when no inner node has already set one, so the deepest location
  // is reported.
  auto located = [&](Result<Value> r) -> Result<Value> {
    if (!r && r.error().line == 0) r.error().line = e.line;
    return r;
  };
  switch (e.kind) {
    case ExprKind::Const:
      return e.value;
    case ExprKind::Name:
      return lookup(e.name);
    case ExprKind::List:
    case ExprKind::Tuple: {
      List items;
      items.reserve(e.children.size());
      for (const auto& c : e.children) {
        TP_TRY(v, eval(*c));
        items.push_back(std::move(v));
      }
      // Literals are checked against max_value_depth because nesting built here is unbounded
      // otherwise.
      Value v =
          e.kind == ExprKind::List ? Value::list(std::move(items)) : Value::tuple(std::move(items));
      if (auto d = check_depth(v); !d) return located(std::unexpected(d.error()));
      return v;
    }
    case ExprKind::Dict: {
      Map m;
      // Each key is evaluated before its value. The i + 1 bound ignores a trailing unpaired child.
      for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
        TP_TRY(k, eval(*e.children[i]));
        TP_TRY(v, eval(*e.children[i + 1]));
        if (k.is_list() || k.is_map() || k.is_undefined()) {
          if (k.is_undefined()) return located(undefined_error(k));
          return located(type_error("unhashable type: '" + std::string(k.type_name()) + "'"));
        }
        m.insert(std::move(k), std::move(v));
      }
      Value v = Value::map(std::move(m));
      if (auto d = check_depth(v); !d) return located(std::unexpected(d.error()));
      return v;
    }
    case ExprKind::Attr: {
      TP_TRY(obj, eval(*e.children[0]));
      return located(get_attr(obj, e.name));
    }
    case ExprKind::Item: {
      TP_TRY(obj, eval(*e.children[0]));
      TP_TRY(key, eval(*e.children[1]));
      return located(get_item(obj, key));
    }
    case ExprKind::Slice: {
      TP_TRY(obj, eval(*e.children[0]));
      // children[1..3] hold start, stop and step and may be null when omitted. An explicit none
      // counts as omitted as well.
      std::optional<std::int64_t> parts[3];
      for (int k = 0; k < 3; ++k) {
        if (!e.children[k + 1]) continue;
        TP_TRY(p, eval(*e.children[k + 1]));
        if (p.is_none()) continue;
        if (!intlike(p)) {
          if (p.is_undefined()) return located(undefined_error(p));
          return located(type_error("slice indices must be integers or None"));
        }
        parts[k] = to_int(p);
      }
      // The indices are evaluated before the object is checked, so an index error is reported
      // ahead of an undefined object.
      if (obj.is_undefined()) return located(undefined_error(obj));
      if (parts[2] && *parts[2] == 0) return located(type_error("slice step cannot be zero"));
      bool is_string = obj.is_string();
      if (!is_string && !obj.is_list())
        return Value::undefined(holder_name(obj) + " is not subscriptable");
      std::u32string u;
      if (is_string) u = utf8::to_u32(obj.as_string());
      auto n = static_cast<std::int64_t>(is_string ? u.size() : obj.as_list().size());
      std::int64_t step = parts[2].value_or(1);
      // Python's slice clamping: negative bounds count from the end and out-of-range bounds are
      // pulled to the nearest end, which for negative steps is -1 or n-1. Example "abcdef"[::-2]:
      // n 6, start 5, stop -1, visiting 5, 3 and 1 to give "fdb".
      auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt) {
        if (!v) return dflt;
        std::int64_t x = *v;
        if (x < 0) {
          x += n;
          if (x < 0) x = step < 0 ? -1 : 0;
        } else if (x >= n) {
          x = step < 0 ? n - 1 : n;
        }
        return x;
      };
      std::int64_t start = clamp(parts[0], step < 0 ? n - 1 : 0);
      std::int64_t stop = clamp(parts[1], step < 0 ? -1 : n);
      std::string s;
      List items;
      for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        if (is_string) {
          utf8::append(s, u[static_cast<std::size_t>(i)]);
        } else {
          items.push_back(obj.as_list()[static_cast<std::size_t>(i)]);
        }
        // Stops before i += step would overflow int64, which huge step values could otherwise
        // cause.
        if (step > 0 ? i > std::numeric_limits<std::int64_t>::max() - step
                     : i < std::numeric_limits<std::int64_t>::min() - step) {
          break;
        }
      }
      if (is_string) return Value::string(std::move(s));
      return obj.is_tuple() ? Value::tuple(std::move(items)) : Value::list(std::move(items));
    }
    case ExprKind::Call: {
      auto result = eval_call(e);
      if (result) {
        // Results of calls are charged like filter results, so host functions that return large
        // values still use up the budget.
        if (auto ok = charge(*result); !ok) return located(std::unexpected(ok.error()));
      }
      return located(std::move(result));
    }
    case ExprKind::Filter: {
      TP_TRY(input, eval(*e.children[0]));
      TP_TRY(args, eval_args(e, 1));
      return located(apply_filter(e.name, input, args));
    }
    case ExprKind::Test: {
      TP_TRY(input, eval(*e.children[0]));
      TP_TRY(args, eval_args(e, 1));
      auto r = apply_test(e.name, input, args);
      if (!r) return located(std::unexpected(r.error()));
      // The test result is flipped for `is not` by comparing it with the negated flag.
      return Value::boolean(*r != e.negated);
    }
    case ExprKind::Neg: {
      TP_TRY(v, eval(*e.children[0]));
      return located(negate(v));
    }
    case ExprKind::Pos: {
      TP_TRY(v, eval(*e.children[0]));
      if (v.is_undefined()) return located(undefined_error(v));
      // Unary plus turns a bool into an integer and returns other numbers unchanged.
      if (v.is_bool()) return Value::integer(v.as_bool() ? 1 : 0);
      if (!v.is_number()) {
        return located(
            type_error("bad operand type for unary +: '" + std::string(v.type_name()) + "'"));
      }
      return v;
    }
    case ExprKind::Not: {
      TP_TRY(v, eval(*e.children[0]));
      return Value::boolean(!v.truthy());
    }
    case ExprKind::Binary: {
      TP_TRY(a, eval(*e.children[0]));
      TP_TRY(b, eval(*e.children[1]));
      return located(binary_op(*this, e.op, a, b));
    }
    case ExprKind::And: {
      TP_TRY(a, eval(*e.children[0]));
      // And and Or return the deciding operand itself rather than a bool, and the right side is
      // evaluated only when needed.
      if (!a.truthy()) return a;
      return eval(*e.children[1]);
    }
    case ExprKind::Or: {
      TP_TRY(a, eval(*e.children[0]));
      if (a.truthy()) return a;
      return eval(*e.children[1]);
    }
    case ExprKind::Concat: {
      std::string s;
      for (const auto& c : e.children) {
        TP_TRY(v, eval(*c));
        v.append_str(s);
        // The length is checked after each part is appended, so an over-long concatenation stops
        // as soon as it crosses the limit.
        if (auto ok = check_text(s.size()); !ok) return located(std::unexpected(ok.error()));
      }
      if (auto ok = tick(s.size() / 64); !ok) return located(std::unexpected(ok.error()));
      return Value::string(std::move(s));
    }
    case ExprKind::Compare:
      return located(eval_compare(e));
    case ExprKind::Cond: {
      TP_TRY(cond, eval(*e.children[0]));
      if (cond.truthy()) return eval(*e.children[1]);
      if (e.children[2]) return eval(*e.children[2]);
      // A false condition without an else yields an undefined value naming the line, and it prints
      // or errors according to how undefined values are used later.
      return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined");
    }
  }
  return Value();
}

// Each filter's arguments are evaluated in the current scope just before it runs, and its input is
// the previous filter's output.
Result<Value> Renderer::apply_filter_chain(const std::vector<ExprPtr>& filters, Value v) {
  for (const auto& f : filters) {
    TP_TRY(args, eval_args(*f, 1));
    auto r = apply_filter(f->name, v, args);
    if (!r) {
      if (r.error().line == 0) r.error().line = f->line;
      return r;
    }
    v = std::move(*r);
  }
  return v;
}

// Statements run in order, and the first error stops the body; it gets this statement's line only
// if nothing deeper set one.
Result<void> Renderer::render(const Body& body, std::string& out) {
  for (const auto& s : body) {
    auto r = render_stmt(s, out);
    if (!r) {
      if (r.error().line == 0) r.error().line = s.line;
      return r;
    }
  }
  return {};
}

Result<void> Renderer::render_stmt(const Stmt& s, std::string& out) {
  switch (s.kind) {
    case StmtKind::Text:
      return append_output(out, s.text);
    case StmtKind::Output: {
      TP_TRY(v, eval(*s.expr));
      // Strings are written as they are, and other values through their str() form.
      if (v.is_string()) return append_output(out, v.as_string());
      return append_output(out, v.str());
    }
    case StmtKind::If:
      // Only the first branch whose condition is truthy renders, and later conditions are not
      // evaluated.
      for (const auto& [cond, body] : s.branches) {
        TP_TRY(v, eval(*cond));
        if (v.truthy()) return render(body, out);
      }
      return render(s.else_body, out);
    case StmtKind::For:
      return render_for(s, out);
    case StmtKind::Set: {
      TP_TRY(v, eval(*s.expr));
      return bind_targets(s.targets, s.unpack, v);
    }
    case StmtKind::SetAttr: {
      // The target must be a Namespace found by name; this check comes before the value is
      // evaluated. s.text holds the attribute name.
      TP_TRY(target, lookup(s.targets[0]));
      const Namespace* ns =
          target.is_object() ? dynamic_cast<const Namespace*>(&target.as_object()) : nullptr;
      if (!ns) return type_error("cannot assign attribute on non-namespace object");
      TP_TRY(v, eval(*s.expr));
      if (contains_namespace(v)) return type_error("a namespace cannot hold a namespace");
      TP_CHECK(check_depth(v));
      ns->set(s.text, std::move(v));
      return {};
    }
    case StmtKind::SetBlock: {
      std::string captured;
      // The block body renders into its own buffer, limited separately by max_output, and is
      // passed through the filters before being bound in the current frame.
      TP_CHECK(render(s.body, captured));
      TP_TRY(v, apply_filter_chain(s.filters, Value::string(std::move(captured))));
      bind(s.targets[0], std::move(v));
      return {};
    }
    case StmtKind::FilterBlock: {
      std::string captured;
      TP_CHECK(render(s.body, captured));
      TP_TRY(v, apply_filter_chain(s.filters, Value::string(std::move(captured))));
      if (v.is_string()) return append_output(out, v.as_string());
      return append_output(out, v.str());
    }
    case StmtKind::With: {
      std::vector<std::pair<std::string, Value>> values;
      // Every assignment is evaluated in the enclosing scope before the new frame is pushed, so
      // one assignment cannot see another from the same with.
      for (const auto& [name, expr] : s.assignments) {
        TP_TRY(v, eval(*expr));
        values.emplace_back(name, std::move(v));
      }
      frames_.emplace_back(std::move(values));
      auto r = render(s.body, out);
      // The frame is popped whether or not the body rendered, keeping frames_ balanced on error.
      frames_.pop_back();
      return r;
    }
  }
  return {};
}

Result<void> Renderer::render_for(const Stmt& s, std::string& out) {
  TP_TRY(iterable, eval(*s.expr));
  // None gets its own error before iterate(), while an undefined iterable simply iterates as empty
  // and renders the else body.
  if (iterable.is_none()) return type_error("'NoneType' object is not iterable");
  TP_TRY(all, iterate(iterable));
  // The whole iterable is charged up front, and each rendered iteration then costs one more step.
  TP_CHECK(tick(all.size()));
  List items;
  // The loop condition is checked on each item in a temporary frame, with the targets bound,
  // before any body runs, so loop.length, loop.last and friends count only the kept items.
  if (s.condition) {
    frames_.emplace_back();
    for (auto& item : all) {
      // Clearing the frame per item drops the bindings left from the previous item.
      frames_.back().clear();
      auto bound = bind_targets(s.targets, s.unpack, item);
      if (!bound) {
        frames_.pop_back();
        return bound;
      }
      auto keep = eval(*s.condition);
      if (!keep) {
        frames_.pop_back();
        return std::unexpected(keep.error());
      }
      if (keep->truthy()) items.push_back(std::move(item));
    }
    frames_.pop_back();
  } else {
    items = std::move(all);
  }
  // The else body renders when nothing is left to loop over, whether the iterable was empty or the
  // condition rejected every item.
  if (items.empty()) return render(s.else_body, out);
  auto shared = std::make_shared<const List>(std::move(items));
  auto state = std::make_shared<LoopState>();
  frames_.emplace_back();
  Result<void> result;
  for (std::size_t i = 0; i < shared->size() && result; ++i) {
    result = tick(1);
    if (!result) break;
    // Names set by the previous iteration's body vanish here, so they never leak into the next
    // iteration or out of the loop.
    frames_.back().clear();
    result = bind_targets(s.targets, s.unpack, (*shared)[i]);
    if (!result) break;
    // `loop` is bound after the targets, so it replaces a target that is also named loop.
    bind("loop", Value::object(std::make_shared<LoopObject>(shared, i, state)));
    result = render(s.body, out);
  }
  frames_.pop_back();
  return result;
}

}  // namespace detail
}  // namespace tp::jinja
