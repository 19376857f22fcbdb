/*
 * Checks the template engine end to end by compiling template text, rendering it, and comparing
 * the result with an exact expected string or error message. Two table-driven suites share the
 * render helper. For every call it builds a fresh Environment and a new sample context, then
 * returns either the rendered text or the compile or render error. Standalone tests set resource
 * limits through Environment::limits(), register host filters, tests, functions and globals, layer
 * contexts, evaluate bare expressions, and render one compiled template from several threads at
 * once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "jinja/jinja.hpp"

namespace tp::jinja {
namespace {

// Short wrappers keep the case tables and context setup terse: str makes a string Value and num a
// 64-bit integer Value.
Value str(const char* s) {
  return Value::string(s);
}
Value num(std::int64_t i) {
  return Value::integer(i);
}

// Builds one element of the items list with name, qty and price keys. Price is taken as a Value so
// rows can mix float and integer prices (1.5, 2, 0.25), which sum(attribute='price') expects to
// total 3.75.
Value item(const char* name, std::int64_t qty, Value price) {
  Map m;
  m.insert("name", str(name));
  m.insert("qty", num(qty));
  m.insert("price", std::move(price));
  return Value::map(std::move(m));
}

// Names every case can use.
Context sample_context() {
  // Every name the table cases read comes from here. Names like missing or undefined_name are
  // never set, so cases that use them exercise undefined-value handling.
  Context c;
  c.set("name", str("Ana"));
  c.set("n", num(7));
  c.set("f", Value::number(2.5));
  c.set("empty", str(""));
  c.set("nothing", Value::none());
  c.set("yes", Value::boolean(true));
  // The mixed-case order b, A, c, a lets filter cases show case handling. The cases expect 'bAca'
  // from join, 'A' from min, and ['A', 'a', 'b', 'c'] from sort.
  c.set("words", Value::list({str("b"), str("A"), str("c"), str("a")}));
  // nums is left unsorted as 3, 1, 2 so that index, slice and sort results differ from the input.
  // For example, nums[::-1] gives [2, 1, 3] and the sum is 6.
  c.set("nums", Value::list({num(3), num(1), num(2)}));
  // The quantities 2, 3, 1 sum to 6, and the lowercase middle name lets sort(attribute='name')
  // show that capitalised and lowercase names interleave.
  c.set("items", Value::list({item("Trocar", 2, Value::number(1.5)), item("sutura", 3, num(2)),
                              item("Clip", 1, Value::number(0.25))}));
  // position is set to none rather than left out, so user.position prints None while the absent
  // user.missing prints nothing. The nested address map backs chained attribute access.
  Map user;
  user.insert("name", str("Ana Morales"));
  user.insert("position", Value::none());
  Map address;
  address.insert("city", str("Santiago"));
  user.insert("address", Value::map(std::move(address)));
  c.set("user", Value::map(std::move(user)));
  // Keys are inserted as b, a, C. The expected outputs show iteration following insertion order,
  // while dictsort reorders case-insensitively to a, b, C.
  Map scores;
  scores.insert("b", num(2));
  scores.insert("a", num(1));
  scores.insert("C", num(3));
  c.set("scores", Value::map(std::move(scores)));
  return c;
}

// Compiles and renders in one step with a fresh Environment and a newly built sample context per
// call, so no case can see names set by an earlier case.
Result<std::string> render(std::string_view source) {
  auto t = Template::compile(source);
  // Rewraps the compile error so callers get one Result type whether compiling or rendering
  // failed.
  if (!t) return std::unexpected(t.error());
  Environment env;
  Context ctx = sample_context();
  return t->render(env, ctx);
}

// One row of a success table: template source and the exact text it must render to.
struct Case {
  const char* source;
  const char* expected;
};

class RenderTest : public ::testing::TestWithParam<Case> {};

// googletest runs this body once per row of every table instantiated for RenderTest.
TEST_P(RenderTest, ProducesExpectedText) {
  const Case& c = GetParam();
  auto out = render(c.source);
  // ASSERT stops the test before *out is read on failure, and reports the full error text.
  ASSERT_TRUE(out.has_value()) << c.source << " -> " << out.error().full_text();
  EXPECT_EQ(*out, c.expected) << c.source;
}

// Expectations follow Python arithmetic. Floor division rounds toward negative infinity (-7 // 2
// gives -4), and the remainder takes the divisor's sign (-7 % 3 gives 2, 7 % -3 gives -2). **
// groups right to left, so 2 ** 3 ** 2 is 2 ** 9 = 64, and -2 ** 2 gives 4. Floats always print
// with a point or exponent (4 / 2 gives 2.0, 1e20 gives 1e+20), and ~ turns none into None and an
// undefined name into empty text.
const Case kLiteralsAndOperators[] = {
    {"{{ 42 }} {{ -7 }} {{ 1_000 }} {{ 0x1F }} {{ 0b101 }} {{ 0o17 }}", "42 -7 1000 31 5 15"},
    {"{{ 1.0 }} {{ 0.1 }} {{ 1e20 }} {{ 1.5e-7 }} {{ 3.14 }} {{ 1e16 }} {{ 123456789.0 }}",
     "1.0 0.1 1e+20 1.5e-07 3.14 1e+16 123456789.0"},
    {"{{ 0.1 + 0.2 }} {{ 1 / 3 }} {{ 2 ** 0.5 }}",
     "0.30000000000000004 0.3333333333333333 1.4142135623730951"},
    {R"({{ 'it\'s' }} {{ "a\tb" }} {{ 'x\ny' }} {{ '\u00e9\x41' }} {{ 'a' 'b' }})",
     "it's a\tb x\ny éA ab"},
    {"{{ true }} {{ False }} {{ none }} {{ None }} {{ [1, 'a', none, true] }}",
     "True False None None [1, 'a', None, True]"},
    {"{{ {'a': 1, 'b': [2.0]} }} {{ (1, 2) }} {{ (1,) }} {{ () }} {{ [] }}",
     "{'a': 1, 'b': [2.0]} (1, 2) (1,) () []"},
    {R"({{ ["it's", 'say "hi"', 'back\\slash'] }})", R"(["it's", 'say "hi"', 'back\\slash'])"},
    {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 // -2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 % -3 }}",
     "3 -4 -4 1 2 -2"},
    {"{{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 4 / 2 }} {{ 2 ** 10 }} {{ 2 ** -1 }} {{ 2 * 3.0 }}",
     "3.0 0.5 2.0 1024 0.5 6.0"},
    {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }} {{ 10 - 2 - 3 }}",
     "7 9 64 4 5"},
    {"{{ 'ab' * 3 }} {{ [1] * 2 }} {{ 'a' + 'b' }} {{ [1] + [2] }} {{ true + 1 }}",
     "ababab [1, 1] ab [1, 2] 2"},
    {"{{ 1 ~ 'a' ~ none ~ undefined_name ~ [1] }}", "1aNone[1]"},
    {"{{ 1 < 2 < 3 }} {{ 1 < 3 < 2 }} {{ 1 == 1.0 }} {{ 'a' != 'b' }} {{ 2 >= 2 }} {{ [1, 2] < [1, "
     "3] }}",
     "True False True True True True"},
    {"{{ 'a' in 'cat' }} {{ 2 in nums }} {{ 'a' in scores }} {{ 5 not in nums }} {{ 'z' in "
     "undefined_name }}",
     "True True True True False"},
    {"{{ 0 or 'x' }} {{ 'a' and 'b' }} {{ '' and 'b' }} {{ none or [] }} {{ not 0 }} {{ not 'x' }}",
     "x b  [] True False"},
    {"{{ 'y' if yes else 'n' }} {{ 'y' if nothing else 'n' }} [{{ 'y' if nothing }}]", "y n []"},
    {"{{ n is odd }} {{ n is not even }} {{ n is divisibleby 7 }} {{ n is divisibleby(2) }}",
     "True True True False"},
};
// The first argument prefixes each generated test name, so a failure shows which table the row
// came from.
INSTANTIATE_TEST_SUITE_P(LiteralsAndOperators, RenderTest,
                         ::testing::ValuesIn(kLiteralsAndOperators));

// A missing attribute or out-of-range index prints as empty text (user.missing, nums[5]), but an
// attribute holding none prints None. Slices clamp to bounds ('abc'[-5:10] gives abc) and count
// characters, not bytes, as the 'ñandú' rows show.
const Case kAccess[] = {
    {"{{ user.name }}|{{ user['name'] }}|{{ user.address.city }}|{{ user.missing }}|{{ "
     "user.position }}",
     "Ana Morales|Ana Morales|Santiago||None"},
    {"{{ nums[0] }} {{ nums[-1] }} {{ nums[5] }} {{ nums.1 }} {{ items[1].name }}",
     "3 2  1 sutura"},
    {"{{ nums[1:] }} {{ nums[:-1] }} {{ nums[::-1] }} {{ nums[::2] }} {{ nums[-2:] }} {{ nums[5:] "
     "}}",
     "[1, 2] [3, 1] [2, 1, 3] [3, 2] [1, 2] []"},
    {"{{ 'abcdef'[1:4] }} {{ 'abcdef'[::-2] }} {{ 'ñandú'[:3] }} {{ 'ñandú'[-1] }} {{ 'abc'[-5:10] "
     "}}",
     "bcd fdb ñan ú abc"},
    {"{{ 'f115253c-21e7'[:8] | upper }}", "F115253C"},
    {"{{ scores.items() | list }} {{ scores.keys() | list }} {{ scores.get('a') }} {{ "
     "scores.get('z', 0) }}",
     "[('b', 2), ('a', 1), ('C', 3)] ['b', 'a', 'C'] 1 0"},
    {"{{ ' a,b '.strip().split(',') }} {{ 'x'.upper() }} {{ 'Hola'.startswith('Ho') }} {{ 'a b  "
     "c'.split() }}",
     "['a', 'b'] X True ['a', 'b', 'c']"},
    {"{{ range(3) | list }} {{ range(1, 10, 3) | list }} {{ range(3, 0, -1) | list }} {{ range(0) "
     "| list }}",
     "[0, 1, 2] [1, 4, 7] [3, 2, 1] []"},
    {"{{ dict(a=1) }} {{ undefined_name }}|{{ undefined_name | default('d') }}", "{'a': 1} |d"},
};
INSTANTIATE_TEST_SUITE_P(Access, RenderTest, ::testing::ValuesIn(kAccess));

// A set inside a for body stays local to the loop (the outer x prints 1 afterwards, giving "21"),
// while a set inside if changes the enclosing value. A namespace carries a running total out of
// the loop: 3 + 1 + 2 = 6. With a loop filter, loop.length counts only passing items (3/2 2/2).
// One trailing newline is dropped, and \r\n and \r both become \n.
const Case kStatements[] = {
    {"{% if n > 5 %}big{% elif n > 2 %}mid{% else %}small{% endif %}", "big"},
    {"{% if nothing %}a{% elif empty %}b{% else %}c{% endif %}", "c"},
    {"{% for x in nums %}{{ loop.index }}:{{ x }}{% if not loop.last %},{% endif %}{% endfor %}",
     "1:3,2:1,3:2"},
    {"{% for x in nums %}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first "
     "}}{{ loop.length }} {% endfor %}",
     "032True3 121False3 210False3 "},
    {"{% for x in nums %}{{ loop.previtem }}-{{ loop.nextitem }} {% endfor %}", "-1 3-2 1- "},
    {"{% for x in nums %}{{ loop.cycle('odd', 'even') }} {% endfor %}", "odd even odd "},
    {"{% for x in nums if x > 1 %}{{ x }}/{{ loop.length }} {% endfor %}", "3/2 2/2 "},
    {"{% for x in [] %}a{% else %}none{% endfor %}{% for x in undefined_name %}a{% else %}-{% "
     "endfor %}",
     "none-"},
    {"{% for k, v in scores.items() %}{{ k }}={{ v }};{% endfor %}", "b=2;a=1;C=3;"},
    {"{% for (a, b) in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}", "37"},
    {"{% for k in scores %}{{ k }}{% endfor %} {% for c in 'ab' %}[{{ c }}]{% endfor %}",
     "baC [a][b]"},
    {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ a }}{{ b }}{{ loop.index }} {% endfor %}{% endfor "
     "%}",
     "1x1 1y2 2x1 2y2 "},
    {"{% set x = 5 %}{% set a, b = 1, 2 %}{{ x }}{{ a }}{{ b }}", "512"},
    {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}", "21"},
    {"{% set x = 1 %}{% if true %}{% set x = 2 %}{% endif %}{{ x }}", "2"},
    {"{% set ns = namespace(total=0) %}{% for i in nums %}{% set ns.total = ns.total + i %}{% "
     "endfor %}{{ ns.total }}",
     "6"},
    {"{% set block %}Hi {{ name }}{% endset %}{{ block | upper }}", "HI ANA"},
    {"{% set block | lower %}Hi {{ name }}{% endset %}[{{ block }}]", "[hi ana]"},
    {"{% filter upper %}abc {{ name }}{% endfilter %}", "ABC ANA"},
    {"{% with a = 1, b = 'x' %}{{ a }}{{ b }}{% endwith %}[{{ a }}]", "1x[]"},
    {"a {# comment {{ x }} #}b", "a b"},
    {"{% raw %}{{ x }}{% if %}{% endraw %}", "{{ x }}{% if %}"},
    {"a  {{- 1 -}}  b {%- if true %} c{% endif -%}\n d", "a1b cd"},
    {"a\n{#- c -#}\nb", "ab"},
    {"{%- raw -%}  x  {%- endraw -%}", "x"},
    {"line\n", "line"},
    {"line\n\n", "line\n"},
    {"a\r\nb\rc", "a\nb\nc"},
    {"{{ {'a': {'b': 1}} }}", "{'a': {'b': 1}}"},
    {"{% for x in nums %}{% if loop.changed(x > 1) %}*{% endif %}{{ x }}{% endfor %}", "*3*1*2"},
    {"{% for i in items | groupby('qty') %}{{ i.grouper }}:{{ i.list | length }} {% endfor %}",
     "1:1 2:1 3:1 "},
};
INSTANTIATE_TEST_SUITE_P(Statements, RenderTest, ::testing::ValuesIn(kStatements));

// Case filters handle non-ASCII letters ('ÁÉÑ Ü' lowers to 'áéñ ü'), and length counts characters
// ('ñandú' gives 5). round defaults to half-to-even (2.5 gives 2.0, 3.5 gives 4.0) but leaves an
// integer integral (5 stays 5). With the default leeway, truncate(9) leaves the 11-character
// 'Hello World' whole. With leeway=0 it cuts at a word boundary and appends '...' or the given
// end.
const Case kFilters[] = {
    {"{{ 'hola mundo'|upper }} {{ 'ÁÉÑ Ü'|lower }} {{ 'ñandú'|upper }} {{ 'hello WORLD-wide "
     "(x)'|title }}",
     "HOLA MUNDO áéñ ü ÑANDÚ Hello World-Wide (X)"},
    {"{{ 'hELLO wORLD'|capitalize }} [{{ '  x y \n'|trim }}] [{{ 'xxhixx'|trim('x') }}]",
     "Hello world [x y] [hi]"},
    {"{{ 'ñandú'|length }} {{ nums|length }} {{ scores|count }} {{ undefined_name|length }}",
     "5 3 3 0"},
    {"{{ undefined_name|default('d') }} {{ empty|default('d') }} {{ empty|default('d', true) }} {{ "
     "nothing|d('x') }}",
     "d  d None"},
    {"{{ words|join }} {{ words|join(', ') }} {{ items|join('/', attribute='name') }}",
     "bAca b, A, c, a Trocar/sutura/Clip"},
    {"{{ items|map(attribute='qty')|sum }} {{ items|map(attribute='name')|map('upper')|join(',') "
     "}}",
     "6 TROCAR,SUTURA,CLIP"},
    {"{{ items|map(attribute='missing', default=0)|list }} {{ ['1', '2']|map('int')|sum }}",
     "[0, 0, 0] 3"},
    {"{{ ['a-b', 'c']|map('replace', '-', '+')|list }}", "['a+b', 'c']"},
    {"{{ nums|select('odd')|list }} {{ nums|reject('odd')|list }} {{ [0, 1, '', 'a']|select|list "
     "}}",
     "[3, 1] [2] [1, 'a']"},
    {"{{ nums|select('divisibleby', 3)|list }} {{ nums|select('>', 1)|list }} {{ nums|select('in', "
     "[1, 2])|list }}",
     "[3] [3, 2] [1, 2]"},
    {"{{ items|selectattr('qty', '>=', 2)|map(attribute='name')|list }} {{ items|rejectattr('qty', "
     "'eq', 2)|length }}",
     "['Trocar', 'sutura'] 2"},
    {"{{ items|sum(attribute='price') }} {{ nums|sum(start=10) }} {{ [0.1, 0.2]|sum }}",
     "3.75 16 0.30000000000000004"},
    {"{{ nums|first }} {{ nums|last }} {{ 'abc'|first }} {{ 'abc'|last }} [{{ []|first }}]",
     "3 2 a c []"},
    {"{{ nums|min }} {{ nums|max }} {{ words|min }} {{ words|max }} {{ "
     "words|max(case_sensitive=true) }}",
     "1 3 A c c"},
    {"{{ items|max(attribute='qty')|attr('name') }} {{ (items|min(attribute='price')).name }}",
     "sutura Clip"},
    {"{{ nums|sort }} {{ nums|sort(reverse=true) }} {{ words|sort }} {{ "
     "words|sort(case_sensitive=true) }}",
     "[1, 2, 3] [3, 2, 1] ['A', 'a', 'b', 'c'] ['A', 'a', 'b', 'c']"},
    {"{{ items|sort(attribute='name')|map(attribute='name')|list }} {{ items|sort(attribute='qty', "
     "reverse=true)|map(attribute='qty')|list }}",
     "['Clip', 'sutura', 'Trocar'] [3, 2, 1]"},
    {"{{ nums|reverse|list }} {{ 'abc'|reverse }} {{ [1, 2, 1, 'a', 'A']|unique|list }} {{ "
     "words|unique(case_sensitive=true)|list }}",
     "[2, 1, 3] cba [1, 2, 'a'] ['b', 'A', 'c', 'a']"},
    {"{{ 'ab'|list }} {{ 42|string ~ 'x' }} {{ '42'|int + 1 }} {{ '4.7'|int }} {{ 'x'|int }} {{ "
     "'x'|int(-1) }} {{ 3.9|int }}",
     "['a', 'b'] 42x 43 4 0 -1 3"},
    {"{{ '1.5'|float }} {{ 'a'|float }} {{ 2|float }} {{ '0x1A'|int(base=16) }} {{ true|int }}",
     "1.5 0.0 2.0 26 1"},
    {"{{ 2.5|round }} {{ 3.5|round }} {{ 42.55|round(1) }} {{ 2.1|round(method='ceil') }} {{ "
     "2.9|round(0, 'floor') }} {{ 5|round }}",
     "2.0 4.0 42.5 3.0 2.0 5"},
    {"{{ -5|abs }} {{ -2.5|abs }} {{ (-5)|abs }} {{ 1234.5678|round(2) }}", "5 2.5 5 1234.57"},
    {"{{ 'a-b-c'|replace('-', '+') }} {{ 'aaa'|replace('a', 'b', 2) }} {{ 'ab'|replace('', '.') }}",
     "a+b+c bba .a.b."},
    {"{{ 'Hello World'|truncate(9) }}|{{ 'Hello World'|truncate(9, leeway=0) }}|{{ 'Hello "
     "World'|truncate(9, true, leeway=0) }}|{{ 'Hello World'|truncate(7, end='>', leeway=0) }}",
     "Hello World|Hello...|Hello ...|Hello>"},
    {"{{ ('x' * 300)|truncate|length }} {{ ('x' * 258)|truncate|length }}", "255 258"},
    {"{{ '%s-%05.1f-%d-%x-%%-%r'|format('a', 3.14159, 7.9, 255, 'q') }} {{ "
     "'%(a)s=%(b)d'|format(a='x', b=2) }}",
     "a-003.1-7-ff-%-'q' x=2"},
    {"{{ '%-4s|%4s|%.2s'|format('ab', 'cd', 'xyz') }} {{ '%+d %e'|format(5, 12345.678) }} {{ "
     "'v=%s' % 3 }} {{ '%s/%s' % (1, 2) }}",
     "ab  |  cd|xy +5 1.234568e+04 v=3 1/2"},
    {"{{ 'a\nb\n\nc'|indent }}|{{ 'a\nb'|indent(2, true) }}|{{ 'a\n\nb'|indent('>', blank=true) }}",
     "a\n    b\n\n    c|  a\n  b|a\n>\n>b"},
    {"{{ 'one two, three'|wordcount }} {{ 'héllo wörld'|wordcount }} [{{ 'ab'|center(6) }}] [{{ "
     "'abc'|center(6) }}]",
     "3 2 [  ab  ] [ abc  ]"},
    {"{{ nums|batch(2)|list }} {{ nums|batch(2, 0)|list }} {{ [1, 2, 3, 4, 5]|slice(2)|list }}",
     "[[3, 1], [2]] [[3, 1], [2, 0]] [[1, 2, 3], [4, 5]]"},
    {"{{ scores|items|list }} {{ scores|dictsort }} {{ scores|dictsort(true) }} {{ "
     "scores|dictsort(by='value', reverse=true) }}",
     "[('b', 2), ('a', 1), ('C', 3)] [('a', 1), ('b', 2), ('C', 3)] [('C', 3), ('a', 1), ('b', 2)] "
     "[('C', 3), ('b', 2), ('a', 1)]"},
    {"{{ {'b': [1, 2.5, none], 'a': 'x<y'}|tojson }} {{ 'ñ'|tojson }} {{ [1, {'k': "
     "true}]|tojson(2) }}",
     "{\"a\": \"x\\u003cy\", \"b\": [1, 2.5, null]} \"\\u00f1\" [\n  1,\n  {\n    \"k\": true\n  "
     "}\n]"},
    {"{{ '<b>Hi</b>  <!-- x -->there &amp; you'|striptags }} {{ '<a href=\"x\">'|e }}",
     "Hi there & you &lt;a href=&#34;x&#34;&gt;"},
    {"{{ 'a b c d'|wordwrap(3) }}|{{ 1500|filesizeformat }}|{{ 1|filesizeformat }}|{{ 'a "
     "b/c'|urlencode }}",
     "a b\nc d|1.5 kB|1 Byte|a%20b/c"},
    {"{{ [1, [2]]|pprint }} {{ items|map(attribute='qty')|map('string')|join('+') }}",
     "[1, [2]] 2+3+1"},
};
INSTANTIATE_TEST_SUITE_P(Filters, RenderTest, ::testing::ValuesIn(kFilters));

// integer and float test the stored type, so 1.0 is a float and not an integer. true and false
// need a real boolean, so 1 is true gives False. sameas compares identity: a variable is the same
// as itself, but two separately written [1] literals are not.
const Case kTests[] = {
    {"{{ n is defined }} {{ missing is defined }} {{ missing is undefined }} {{ nothing is none }} "
     "{{ 0 is none }}",
     "True False True True False"},
    {"{{ 1 is number }} {{ 1.5 is number }} {{ 'x' is number }} {{ 1 is integer }} {{ 1.0 is "
     "integer }} {{ 1.0 is float }}",
     "True True False True False True"},
    {"{{ 'x' is string }} {{ scores is mapping }} {{ nums is mapping }} {{ nums is iterable }} {{ "
     "'x' is iterable }} {{ 1 is iterable }}",
     "True True False True True False"},
    {"{{ nums is sequence }} {{ 5 is sequence }} {{ true is boolean }} {{ 1 is boolean }} {{ true "
     "is true }} {{ 1 is true }} {{ false is false }}",
     "True False True False True False True"},
    {"{{ 2 is even }} {{ 3 is odd }} {{ 9 is divisibleby 3 }} {{ 3 is eq 3 }} {{ 3 is ne 3 }} {{ 3 "
     "is lt 4 }} {{ 3 is le 3 }} {{ 3 is gt 4 }} {{ 3 is ge 3 }}",
     "True True True True False True True False True"},
    {"{{ 2 is in nums }} {{ none is sameas none }} {{ nums is sameas nums }} {{ [1] is sameas [1] "
     "}} {{ 'upper' is filter }} {{ 'odd' is test }}",
     "True True True False True True"},
    {"{{ 'abc' is lower }} {{ 'ABC' is upper }} {{ 'aB' is lower }}", "True True False"},
};
INSTANTIATE_TEST_SUITE_P(Tests, RenderTest, ::testing::ValuesIn(kTests));

// One row of the error table: source, the exact message() text, and the line the error is
// attributed to.
struct ErrorCase {
  const char* source;
  const char* message;
  std::size_t line;
};

class RenderErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RenderErrorTest, FailsWithExpectedMessage) {
  const ErrorCase& c = GetParam();
  auto out = render(c.source);
  // If rendering unexpectedly succeeds, the produced text is printed to show what came out
  // instead.
  ASSERT_FALSE(out.has_value()) << c.source << " -> " << *out;
  EXPECT_EQ(out.error().message(), c.message) << c.source;
  // Checked separately so a wrong position fails even when the message matches.
  EXPECT_EQ(out.error().line, c.line) << c.source;
}

// Most messages start with a category such as undefined value, invalid operation, syntax error or
// limit exceeded. Using an undefined value beyond printing it fails, whether through an attribute,
// arithmetic or a call. Integer results outside the signed 64-bit range fail rather than wrap:
// 9223372036854775807 + 1 and 2 ** 63. A one-armed inline if with a false condition prints
// nothing, but accessing its result fails.
const ErrorCase kErrors[] = {
    {"{{ missing.attr }}", "undefined value: 'missing' is undefined", 1},
    {"a\n{{ user.nope.deeper }}", "undefined value: 'dict object' has no attribute 'nope'", 2},
    {"{{ nums[9].x }}", "undefined value: 'list object' has no element 9", 1},
    {"{{ nothing.a.b }}", "undefined value: 'None' has no attribute 'a'", 1},
    {"{{ missing + 1 }}", "undefined value: 'missing' is undefined", 1},
    {"{{ missing() }}", "undefined value: 'missing' is undefined", 1},
    {"{{ 1 + 'a' }}", "invalid operation: unsupported operand type(s) for +: 'int' and 'str'", 1},
    {"{{ 1 / 0 }}", "invalid operation: division by zero", 1},
    {"{{ 1 // 0 }}", "invalid operation: division by zero", 1},
    {"{{ 9223372036854775807 + 1 }}", "invalid operation: integer overflow", 1},
    {"{{ 2 ** 63 }}", "invalid operation: integer overflow", 1},
    {"{{ -9223372036854775807 - 2 }}", "invalid operation: integer overflow", 1},
    {"{{ 99999999999999999999 }}", "syntax error: integer literal too large", 1},
    {"{{ 1 < 'a' }}", "invalid operation: '<' not supported between instances of 'int' and 'str'",
     1},
    {"{{ [3, 'a']|sort }}",
     "invalid operation: '<' not supported between instances of 'str' and 'int'", 1},
    {"{% for x in 5 %}{% endfor %}", "invalid operation: 'int' object is not iterable", 1},
    {"{% for a, b in [[1]] %}{% endfor %}",
     "invalid operation: not enough values to unpack (expected 2, got 1)", 1},
    {"{{ x|nosuch }}", "unknown filter: no filter named 'nosuch'", 1},
    {"{{ x is nosuch }}", "unknown test: no test named 'nosuch'", 1},
    {"{{ 'a'|upper(1) }}", "too many arguments", 1},
    {"{{ 'a'|replace('a') }}", "missing argument: replace() missing required argument 'new'", 1},
    {"{{ 'a'|truncate(foo=1) }}",
     "invalid operation: truncate() got an unexpected keyword argument 'foo'", 1},
    {"{{ 5|length }}", "invalid operation: object of type 'int' has no len()", 1},
    {"{{ 'a' in 1 }}", "invalid operation: argument of type 'int' is not iterable", 1},
    {"{{ 1 }", "syntax error: unexpected end of template, expected end of print statement", 1},
    {"{{ 1", "syntax error: unexpected end of template, expected end of print statement", 1},
    {"{{ }}", "syntax error: unexpected end of print statement", 1},
    {"a\n{% if x %}b",
     "syntax error: unexpected end of template, expected 'elif' or 'else' or 'endif'", 2},
    {"{% for x in y %}{% endif %}", "syntax error: unexpected 'endif', expected 'endfor' or 'else'",
     1},
    {"{% endfor %}", "syntax error: unexpected 'endfor'", 1},
    {"{% macro m() %}{% endmacro %}", "syntax error: unknown tag 'macro'", 1},
    {"{# never closed", "syntax error: missing end of comment tag", 1},
    {"{{ 'abc }}", "syntax error: unterminated string", 1},
    {"{{ a $ b }}", "syntax error: unexpected char '$'", 1},
    {"{{ a b }}", "syntax error: expected end of print statement, got 'b'", 1},
    {"{{ f(a=1, 2) }}", "syntax error: positional argument follows keyword argument", 1},
    {"{% set x.y = 1 %}", "invalid operation: cannot assign attribute on non-namespace object", 1},
    {"{{ range(1000000) }}", "limit exceeded: range() longer than 100000 items", 1},
    {"{{ 'x' * 100000000 }}", "limit exceeded: text longer than 4194304 bytes", 1},
    {"{{ nums.index(9) }}", "invalid operation: 9 is not in list", 1},
    {"{{ {[1]: 2} }}", "invalid operation: unhashable type: 'list'", 1},
    {"{{ '%d'|format('x') }}", "invalid operation: %d format: a real number is required, not str",
     1},
    {"{{ '%s %s'|format(1) }}", "invalid operation: not enough arguments for format string", 1},
    {"{{ 1 if false }}{{ (1 if false).x }}",
     "undefined value: the inline if-expression on line 1 evaluated to false and no else section "
     "was defined",
     1},
};
INSTANTIATE_TEST_SUITE_P(Errors, RenderErrorTest, ::testing::ValuesIn(kErrors));

// Compilation itself must fail. 200 nested parentheses must produce the depth-limit message, while
// 100 open if tags and a chain of 100 nots are checked only for failing.
TEST(Render, NestingDepthIsLimitedAtCompileTime) {
  std::string deep(200, '(');
  // Wraps the 200 opening parentheses with 200 closing ones, so the expression is balanced and
  // only its depth is at issue.
  deep = "{{ " + deep + "1" + std::string(200, ')') + " }}";
  auto t = Template::compile(deep);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "limit exceeded: template nested too deeply");

  std::string blocks;
  for (int i = 0; i < 100; ++i)
    blocks += "{% if true %}";
  EXPECT_FALSE(Template::compile(blocks).has_value());
  // The 500 leading spaces are plain whitespace; only the 100 repeated nots add nesting.
  std::string nots(500, ' ');
  for (std::size_t i = 0; i < 100; ++i)
    nots += "not ";
  EXPECT_FALSE(Template::compile("{{ " + nots + "1 }}").has_value());
}

// 1000 iterations of 1000 characters would give 1,000,000 bytes, ten times the 100,000-byte
// max_output. The render must fail as a whole rather than return cut-off text.
TEST(Render, OutputSizeIsBounded) {
  auto t = Template::compile("{% for i in range(1000) %}{{ 'x' * 1000 }}{% endfor %}");
  ASSERT_TRUE(t.has_value());
  Environment env;
  env.limits().max_output = 100'000;
  auto out = t->render(env, Context{});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "limit exceeded: output longer than 100000 bytes");
}

// Repeating an empty string, list or tuple the largest signed 64-bit number of times must give
// empty results without a limit error, and 'ab' * 0 gives empty text. The "00" is just the two
// list and tuple lengths of 0.
TEST(Render, RepeatingNothingIsImmediateHoweverManyTimes) {
  auto t = Template::compile(
      "[{{ '' * 9223372036854775807 }}{{ ([] * 9223372036854775807)|length }}"
      "{{ (() * 9223372036854775807)|length }}{{ 'ab' * 0 }}]");
  ASSERT_TRUE(t.has_value());
  // Temporary Environment and Context objects are enough for render here, since the template reads
  // no names.
  auto out = t->render(Environment{}, Context{});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "[00]");
}

// With max_iterations at 10,000 and nested loops that would run 10^10 times, the render must stop
// with the iteration-and-items limit message.
TEST(Render, LoopIterationsAreBounded) {
  auto t = Template::compile(
      "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}");
  ASSERT_TRUE(t.has_value());
  Environment env;
  env.limits().max_iterations = 10'000;
  auto out = t->render(env, Context{});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "limit exceeded: more than 10000 loop iterations and items");
}

// Each template would use huge time or memory, and each must fail under default limits. The first
// rebuilds a 4,000,001-character string on every loop pass. The second asks batch for 10**12
// items. The third passes the smallest 64-bit integer as a * width, and the fourth asks tojson for
// an indent of four million. The messages show defaults of 1,000,000 iterations and items,
// 1,000,000 list items and 4,194,304 bytes of text.
TEST(Render, HostileTemplatesFailWithinBudget) {
  const ErrorCase cases[] = {
      {"{% set s = 'x' * 4000000 %}{% for i in range(100000) %}{{ (s|center(4000001))|length }}{% "
       "endfor %}",
       "limit exceeded: more than 1000000 loop iterations and items", 1},
      {"{{ [1]|batch(10**12, 0) }}", "limit exceeded: list longer than 1000000 items", 1},
      {"{{ '%*d' % (-9223372036854775807 - 1, 1) }}",
       "limit exceeded: format width or precision too large", 1},
      {"{{ [[[1]]]|tojson(4000000) }}", "limit exceeded: text longer than 4194304 bytes", 1},
  };
  // ASSERT ends the test at the first row that unexpectedly renders, printing its source.
  for (const auto& c : cases) {
    auto out = render(c.source);
    ASSERT_FALSE(out.has_value()) << c.source;
    EXPECT_EQ(out.error().message(), c.message) << c.source;
  }
  // Sharing keeps copies of a large text cheap.
  auto out = render(
      "{% set s = 'x' * 4000000 %}{{ ([s, s, s, s] * 1000)|length }} {{ "
      "'ab'|truncate(9223372036854775807) }}");
  // Four 4,000,000-character strings repeated 1000 times give the 4000 printed, and truncate with
  // the largest 64-bit length returns 'ab' unchanged instead of overflowing or failing.
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "4000 ab");
}

// Assigning a list that contains a namespace to a namespace attribute must fail; here the list's
// only element is the very namespace being assigned to.
TEST(Render, NamespacesCannotHoldThemselves) {
  auto out = render("{% set ns = namespace(a=1) %}{% set ns.self = [ns] %}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "invalid operation: a namespace cannot hold a namespace");
}

// Each pass wraps the previous list in a new one, so 1000 passes would give 1000 levels. The
// render must fail with the 128-level message, wherever the check triggers.
TEST(Render, ValueNestingIsBounded) {
  auto out = render(
      "{% set ns = namespace(v=[]) %}{% for i in range(1000) %}{% set ns.v = [ns.v] %}{% endfor %}"
      "{{ ns.v }}");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "limit exceeded: value nested more than 128 levels deep");
}

// A host filter gets the piped value and Args, a test returns Result<bool>, a function gets only
// Args, and a global reads like a context name. Host filters and tests also work by name inside
// select and map.
TEST(Render, HostFiltersTestsAndGlobals) {
  Environment env;
  env.add_filter("twice", [](const Value& v, const Args& args) -> Result<Value> {
    // Any positional argument fails through fail with TooManyArguments; named arguments are not
    // inspected.
    if (!args.positional.empty()) return fail(ErrorKind::TooManyArguments);
    return Value::string(v.str() + v.str());
  });
  env.add_test("short", [](const Value& v, const Args&) -> Result<bool> {
    // True only for strings whose size() is under 3, so 'ab' and 'a' pass, 'abcd' does not, and
    // non-strings never do.
    return v.is_string() && v.as_string().size() < 3;
  });
  env.add_function("greet", [](const Args& args) -> Result<Value> {
    // find_named yields null when the keyword was not passed, which makes greet() fall back to
    // "you".
    const Value* who = args.find_named("who");
    return Value::string("hi " + (who ? who->str() : std::string("you")));
  });
  env.add_global("site", Value::string("Norte"));
  // Registering upper replaces the built-in filter of that name, so 'x'|upper renders as "host".
  env.add_filter("upper",
                 [](const Value&, const Args&) -> Result<Value> { return Value::string("host"); });
  auto t = Template::compile(
      "{{ 'ab'|twice }} {{ 'ab' is short }} {{ greet() }} {{ greet(who='Ana') }} {{ site }} {{ "
      "'x'|upper }} "
      "{{ ['a', 'abcd']|select('short')|list }} {{ ['a']|map('twice')|list }}");
  ASSERT_TRUE(t.has_value());
  auto out = t->render(env, Context{});
  ASSERT_TRUE(out.has_value()) << out.error().full_text();
  EXPECT_EQ(*out, "abab True hi you hi Ana Norte host ['a'] ['aa']");
}

// inner is given outer's address and acts as a layer. A lookup finds inner's a (10) first, falls
// through to outer for b, and outer still renders its own a as 1.
TEST(Render, ContextLayersHideOuterNames) {
  Context outer;
  outer.set("a", Value::integer(1));
  outer.set("b", Value::integer(2));
  Context inner(&outer);
  inner.set("a", Value::integer(10));
  auto t = Template::compile("{{ a }} {{ b }}");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->render(Environment{}, inner), "10 2");
  EXPECT_EQ(*t->render(Environment{}, outer), "1 2");
}

// Expression::compile parses a bare expression with no delimiters, and evaluate returns a Value
// checked through repr(). Strings are quoted, an undefined name gives Undefined instead of an
// error, and and returns its last operand itself, here the name string.
TEST(Expression, EvaluatesToValues) {
  Environment env;
  Context ctx = sample_context();
  struct ExprCase {
    const char* source;
    const char* repr;
  };
  const ExprCase cases[] = {
      {"items | map(attribute='qty') | sum", "6"},
      {"user.position", "None"},
      {"missing", "Undefined"},
      {"nums[1:]", "[1, 2]"},
      {"n > 5 and name", "'Ana'"},
      {"(1, 'a')", "(1, 'a')"},
  };
  for (const auto& c : cases) {
    auto e = Expression::compile(c.source);
    ASSERT_TRUE(e.has_value()) << c.source << ": " << e.error().full_text();
    auto v = e->evaluate(env, ctx);
    ASSERT_TRUE(v.has_value()) << c.source << ": " << v.error().full_text();
    EXPECT_EQ(v->repr(), c.repr) << c.source;
  }
  // Even for a bare expression the message speaks of the end of template, and stray }} after an
  // expression also fails to compile.
  auto bad = Expression::compile("1 +");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "syntax error: unexpected end of template");
  EXPECT_FALSE(Expression::compile("a }}").has_value());
}

// Four threads share one compiled Template, Environment and Context, each rendering 200 times.
// Every result must equal the single-threaded text: index, uppercased name and quantity per item,
// then the total of 6.
TEST(Render, CompiledTemplateRendersOnSeveralThreads) {
  auto t = Template::compile(
      "{% for it in items %}{{ loop.index }}.{{ it.name|upper }}x{{ it.qty }} {% endfor %}"
      "{{ items|map(attribute='qty')|sum }}");
  ASSERT_TRUE(t.has_value());
  Environment env;
  Context ctx = sample_context();
  std::vector<std::thread> threads;
  // Sized before any thread starts, so no reallocation happens while threads write their own
  // slots.
  std::vector<std::string> outputs(4);
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    // k is captured by value because the loop variable changes while threads run; everything else
    // is shared by reference.
    threads.emplace_back([&, k] {
      for (int i = 0; i < 200; ++i) {
        auto out = t->render(env, ctx);
        // Keeps only the last result; on failure the error text is stored so the comparison below
        // shows it.
        outputs[k] = out ? *out : out.error().full_text();
      }
    });
  }
  // Joining every thread before reading outputs makes all writes finish before the checks.
  for (auto& th : threads)
    th.join();
  for (const auto& o : outputs)
    EXPECT_EQ(o, "1.TROCARx2 2.SUTURAx3 3.CLIPx1 6");
}

}  // namespace
}  // namespace tp::jinja
