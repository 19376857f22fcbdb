// Feeds arbitrary text to the template engine, both as a template and as an expression.
// Built with -fsanitize=fuzzer it is a libFuzzer target; otherwise the driver runs the
// corpus given and mutations of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "driver.hpp"
#include "jinja/jinja.hpp"

namespace {

using tp::jinja::Context;
using tp::jinja::Environment;
using tp::jinja::Map;
using tp::jinja::Value;

// Builds the shared context once, with edge values for filters and arithmetic to meet. It holds a
// list of two equal maps to loop over, the largest int64, negative zero, a string with a byte that
// is not valid UTF-8, and a none value.
const Context& context() {
  static const Context ctx = [] {
    Context c;
    Map item;
    item.insert("name", Value::string("Trocar"));
    item.insert("qty", Value::integer(2));
    item.insert("expiry", Value::string("2028-03-31"));
    c.set("items", Value::list({Value::map(item), Value::map(item)}));
    c.set("n", Value::integer(9223372036854775807));
    c.set("f", Value::number(-0.0));
    c.set("s", Value::string("ñandú \xff"));
    c.set("nothing", Value::none());
    return c;
  }();
  return ctx;
}

// Caps output size, loop iterations, range length and list size, so the work a single fuzz input
// can cause stays bounded.
const Environment& environment() {
  static const Environment env = [] {
    Environment e;
    e.limits().max_output = 64 * 1024;
    e.limits().max_iterations = 20'000;
    e.limits().max_range = 1000;
    e.limits().max_list = 10'000;
    return e;
  }();
  return env;
}

// Each input is tried both as a whole template and as a lone expression. Render errors and
// evaluated values are turned into text, so their formatting code runs too.
void run_one(std::string_view text) {
  if (auto t = tp::jinja::Template::compile(text)) {
    auto out = t->render(environment(), context());
    if (!out) (void)out.error().full_text();
  }
  if (auto e = tp::jinja::Expression::compile(text)) {
    if (auto v = e->evaluate(environment(), context())) (void)v->repr();
  }
}

// Fragments the mutator inserts: delimiters, operators, keywords and a range call. They let
// mutations reach deeper into the parser than random bytes would.
constexpr const char* kPieces[] = {"{{", "}}",   "{%",        "%}", "{#",     "#}",    "-",  "(",
                                   ")",  "[",    "]",         "'",  "\"",     "\\",    "|",  ".",
                                   "*",  "**",   "for",       "if", "endfor", "endif", "in", "not",
                                   "is", "loop", "range(99)", ",",  ":",      "~"};

}  // namespace

TP_FUZZ_TARGET(kPieces, run_one)
