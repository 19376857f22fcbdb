// Feeds arbitrary text to the template engine, both as a template and as an expression.
// Built with -fsanitize=fuzzer it is a libFuzzer target; otherwise main() runs the given
// files (or the built-in seeds) and a deterministic batch of mutations of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/jinja.hpp"

namespace {

using tp::jinja::Context;
using tp::jinja::Environment;
using tp::jinja::Map;
using tp::jinja::Value;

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

void run_one(std::string_view text) {
  if (auto t = tp::jinja::Template::compile(text)) {
    auto out = t->render(environment(), context());
    if (!out) (void)out.error().full_text();
  }
  if (auto e = tp::jinja::Expression::compile(text)) {
    if (auto v = e->evaluate(environment(), context())) (void)v->repr();
  }
}

const char* const kSeeds[] = {
    "{% for it in items if it.qty > 1 %}{{ loop.index }}. {{ it.name|upper }} x{{ it.qty }}"
    "{% else %}none{% endfor %}",
    "{{ items|map(attribute='qty')|sum }} {{ items|selectattr('qty', 'ge', 2)|list|length }}",
    "{{ s[::-1] }} {{ s|title }} {{ '%05.2f|%s|%r' % (3.14159, s, nothing) }}",
    "{% set ns = namespace(t=0) %}{% for i in range(10) %}{% set ns.t = ns.t + i ** 2 %}{% endfor "
    "%}{{ ns.t }}",
    "{{ n + 1 }}{{ n * -1 // 0 }}{{ -n - 2 }}{{ 2 ** 64 }}{{ (1, [2, {'a': none}]) }}",
    "{%- raw -%} {{ x }} {%- endraw %}{# c #}{{ 'a' ~ 1 ~ 1.5e300 * 1e300 }}",
    "{{ items|sort(attribute='name', reverse=true)|tojson(2) }}{{ s|wordwrap(3)|indent(2, true) }}",
    "{% if n is divisibleby 7 %}{% elif f is float %}{{ f }}{% else %}{% endif %}",
    "{{ 'x'|center(50)|truncate(10, true, '>', 0) }}{{ items|batch(3, 0)|list }}{{ "
    "items|groupby('qty') }}",
    "a < b and not c or d in e if f else g.h[1:2:-1](x=1)|join(',') is not sameas none",
};

std::string mutate(const std::string& base, const std::string& other, std::mt19937& rng) {
  static const char* const kPieces[] = {
      "{{",     "}}",    "{%", "%}",  "{#", "#}",   "-",         "(",  ")",   "[",
      "]",      "'",     "\"", "\\",  "|",  ".",    "*",         "**", "for", "if",
      "endfor", "endif", "in", "not", "is", "loop", "range(99)", ",",  ":",   "~"};
  std::string s = base;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits; ++k) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 4:
        if (!other.empty()) s.insert(pos, other.substr(rng() % other.size(), 1 + rng() % 40));
        break;
      case 0:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 3);
        break;
      case 1:
        s.insert(pos, kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      default: {
        std::size_t from = s.empty() ? 0 : rng() % s.size();
        s.insert(pos, s.substr(from, rng() % 12));
      }
    }
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef TP_LIBFUZZER
int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  long mutations = 2000;
  unsigned seed = 12345;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutations") == 0 && i + 1 < argc) {
      mutations = std::strtol(argv[++i], nullptr, 10);
      continue;
    }
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
      continue;
    }
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 1;
    }
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (inputs.empty()) inputs.assign(std::begin(kSeeds), std::end(kSeeds));
  for (const auto& input : inputs)
    run_one(input);
  std::mt19937 rng(seed);
  for (long i = 0; i < mutations; ++i)
    run_one(mutate(inputs[static_cast<std::size_t>(i) % inputs.size()],
                   inputs[rng() % inputs.size()], rng));
  std::cout << "ran " << inputs.size() << " inputs and " << mutations << " mutations\n";
  return 0;
}
#endif
