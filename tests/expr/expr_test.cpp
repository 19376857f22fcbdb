/*
 * Tests the template expression layer: building a context from JSON data and a fixed now,
 * rendering texts with render_text, evaluating conditions with eval_expression, and the date,
 * gs1_date and days_until filters. Every test runs in a time zone with daylight saving, and the
 * render helper supplies a fixed default now, so output that depends on local time is
 * reproducible. Loop tests build contexts by hand with iteration_items and iteration_layer, the
 * way a caller walks a list. The last two tests run the texts and conditions of the built-in
 * receipt and test-page templates against sample data.
 */
#include "expr/expr.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "expr/dates.hpp"

namespace tp::expr {
namespace {

using Clock = std::chrono::system_clock;
using jinja::Value;

// Every test runs in a zone with daylight saving time, so DST rules are exercised.
class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // tzset makes the C library reread TZ, which mktime in local_time depends on.
    ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
    tzset();
  }
};

// The instant the local clock shows the given time (no DST ambiguity expected).
Clock::time_point local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // tm_isdst = -1 lets mktime decide whether daylight saving applies on that day.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

std::string render(const std::string& text, const nlohmann::json& data = nlohmann::json::object(),
                   Clock::time_point now = local_time(2026, 9, 30, 12, 18, 0)) {
  // Errors come back as text beginning with ERROR, so case tables can compare failures and
  // successes with one string each.
  Environment env = environment(now);
  jinja::Context ctx = make_context(data, now);
  auto out = render_text(env, text, ctx);
  return out ? *out : "ERROR " + out.error().message;
}

TEST_F(ExprTest, TextsWithoutTagsAreReturnedAsWritten) {
  // Text with no complete tag is returned verbatim, stray braces and trailing newline included,
  // while a rendered template drops its final newline.
  EXPECT_EQ(render("a { b %} c }}\n"), "a { b %} c }}\n");
  EXPECT_EQ(render("{# not a tag for us #}"), "{# not a tag for us #}");
  EXPECT_EQ(render("{{ 2 + 3 }}"), "5");
  EXPECT_EQ(render("{{ 'x' }}\n"), "x");
  EXPECT_EQ(render("{% if true %}y{% endif %}"), "y");
}

TEST_F(ExprTest, ContextComesFromObjectDataAndNow) {
  // A now key in the data wins over the built-in now; otherwise now renders as milliseconds since
  // the epoch.
  EXPECT_EQ(render("{{ now }}", {{"now", 1}}), "1");
  auto now = local_time(2026, 9, 30, 12, 18, 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  EXPECT_EQ(render("{{ now }}", nlohmann::json::object(), now), std::to_string(ms));
  // JSON values print in Python style (None, True, quoted strings in lists), and an unsigned value
  // beyond the signed 64-bit range becomes a float.
  EXPECT_EQ(render("{{ a }}|{{ b.c }}|{{ d }}|{{ e }}|{{ f }}|{{ g }}",
                   nlohmann::json::parse(R"({"a": null, "b": {"c": [1, 2.5, "x"]}, "d": true,
                                             "e": 18446744073709551615, "f": -3, "g": 1e100})")),
            "None|[1, 2.5, 'x']|True|1.8446744073709552e+19|-3|1e+100");

  // Data that is not an object adds no names: only now is defined, and array elements do not
  // become names such as "0".
  for (const char* data : {"[1, 2]", "null", "\"text\"", "42"}) {
    jinja::Context ctx = make_context(nlohmann::json::parse(data), now);
    EXPECT_NE(ctx.find("now"), nullptr) << data;
    EXPECT_EQ(ctx.find("0"), nullptr) << data;
    auto names = eval_expression(environment(now), "now is defined and text is undefined", ctx);
    ASSERT_TRUE(names.has_value());
    EXPECT_TRUE(is_true(*names));
  }
}

TEST_F(ExprTest, ObjectKeyOrderIsKept) {
  auto data = nlohmann::ordered_json::parse(R"({"m": {"z": 1, "a": 2, "k": 3}})");
  auto now = Clock::now();
  jinja::Context ctx = make_context(data, now);
  auto out = render_text(environment(now), "{% for k in m %}{{ k }}{% endfor %}", ctx);
  ASSERT_TRUE(out.has_value());
  // ordered_json keeps insertion order, so the keys come out z, a, k; a plain json object would
  // have sorted them.
  EXPECT_EQ(*out, "zak");
}

TEST_F(ExprTest, DeeplyNestedDataIsCutOff) {
  std::string deep;
  for (int i = 0; i < 5000; ++i)
    deep += "[";
  for (int i = 0; i < 5000; ++i)
    deep += "]";
  auto data = nlohmann::json::parse("{\"x\": " + deep + "}");
  // Five thousand nested arrays must be converted without failing; the outer array still has
  // exactly one element, so length is 1.
  std::string out = render("{{ x | length }}", data);
  EXPECT_EQ(out, "1");
}

TEST_F(ExprTest, DateFilters) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Date-only strings are placed at noon local time and surrounding whitespace is trimmed. Numbers
  // up to 99999999999 are seconds and from 100000000000 on milliseconds, so both 1700000000 forms
  // agree; fractions floor, so -1.5 becomes -2 seconds, shown as 00:59:58 at the one-hour winter
  // offset. Z and explicit offsets convert to local time: 12:18 at -03:00 is 15:18 UTC, 17:18 at
  // +02:00. gs1_date gives YYMMDD, a '-' flag drops padding while %e, %k and %l pad with a space,
  // and date(none) falls back to day/month/year.
  const Case cases[] = {
      {"{{ '2028-03-31' | date }}", "31/03/2028"},
      {"{{ '2028-03-31' | date('%Y') }}", "2028"},
      {"{{ ' 2028-03-31\n' | date('%H:%M:%S') }}", "12:00:00"},
      {"{{ 1700000000 | date('%d/%m/%Y %H:%M:%S') }}", "14/11/2023 23:13:20"},
      {"{{ 1700000000000 | date('%d/%m/%Y %H:%M:%S') }}", "14/11/2023 23:13:20"},
      {"{{ 1700000000.999 | date('%H:%M:%S') }} {{ -1.5 | date('%Y-%m-%d %H:%M:%S') }}",
       "23:13:20 1970-01-01 00:59:58"},
      {"{{ 99999999999 | date('%Y') }} {{ 100000000000 | date('%Y') }}", "5138 1973"},
      {"{{ '2026-09-30T12:18:00Z' | date('%H:%M %z') }}", "14:18 +0200"},
      {"{{ '2026-09-30T12:18:00.123-03:00' | date('%d %H:%M:%S') }}", "30 17:18:00"},
      {"{{ '2026-09-30T12:18:00' | gs1_date }}", "260930"},
      {"{{ '2026-09-30T12:18:00' | date('%a %A %b %B %e %j %I%p %u %w %V %G %y %C %%') }}",
       "Wed Wednesday Sep September 30 273 12PM 3 3 40 2026 26 20 %"},
      {"{{ '2026-01-05T08:03:09' | date('%-d/%-m %-H:%M:%S %e %k %l %F %T %D %R %r %:z %Z') }}",
       "5/1 8:03:09  5  8  8 2026-01-05 08:03:09 01/05/26 08:03 08:03:09 AM +01:00 CET"},
      {"{{ '2026-10-01' | days_until }} {{ '2026-09-29' | days_until }} {{ '2026-09-30T23:59:00' | "
       "days_until }}",
       "1 -1 0"},
      {"{{ '2026-09-30T23:30:00-02:00' | days_until }}", "1"},
      {"{{ '2026-09-30' | date(none) }} {{ '2026-09-30' | date(format='%m') }}", "30/09/2026 09"},
  };
  // days_until counts local calendar days from now: a later time on the same day gives 0, and
  // 23:30 at -02:00 is 03:30 the next local day at +02:00, giving 1.
  for (const auto& c : cases)
    EXPECT_EQ(render(c.text), c.expected) << c.text;
}

TEST_F(ExprTest, LocalTimesFollowDaylightSavingRules) {
  // 2026-03-29 02:30 does not exist in Berlin; 2026-10-25 02:30 happens twice.
  EXPECT_EQ(render("{{ '2026-03-29T02:30:00' | date }}"),
            "ERROR invalid operation: not a date: 2026-03-29T02:30:00");
  EXPECT_EQ(render("{{ '2026-03-29T03:30:00' | date('%H:%M %z') }}"), "03:30 +0200");
  EXPECT_EQ(render("{{ '2026-10-25T02:30:00' | date('%H:%M %z %s') }}"), "02:30 +0200 1792888200");
  EXPECT_EQ(render("{{ '2026-10-25T03:30:00' | date('%H:%M %z') }}"), "03:30 +0100");
  // Local days, not 24-hour periods, across the change of offset.
  auto now = local_time(2026, 3, 28, 23, 30, 0);
  // With now late on the evening before the change, the next day's 00:10 is only forty minutes
  // away yet counts as 1.
  EXPECT_EQ(render("{{ '2026-03-29T00:10:00' | days_until }} {{ '2026-03-30' | days_until }}",
                   nlohmann::json::object(), now),
            "1 2");
}

TEST_F(ExprTest, NotADateErrors) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // The error text shows the input as rendered: undefined and none give an empty name, booleans
  // and lists print in template form, and an out-of-range number such as 1e300 fails like a bad
  // string. Calendar checks reject impossible days, hour 24 and a +25:00 offset, and reaching into
  // an undefined name reports the outermost name.
  const Case cases[] = {
      {"{{ '31/02/2026' | date }}", "ERROR invalid operation: not a date: 31/02/2026"},
      {"{{ '2026-02-29' | date }}", "ERROR invalid operation: not a date: 2026-02-29"},
      {"{{ '2026-09-30T24:00:00' | date }}",
       "ERROR invalid operation: not a date: 2026-09-30T24:00:00"},
      {"{{ '2026-09-30T12:18:00+25:00' | date }}",
       "ERROR invalid operation: not a date: 2026-09-30T12:18:00+25:00"},
      {"{{ none | days_until }}", "ERROR invalid operation: not a date: "},
      {"{{ missing | gs1_date }}", "ERROR invalid operation: not a date: "},
      {"{{ true | date }}", "ERROR invalid operation: not a date: True"},
      {"{{ [1] | date }}", "ERROR invalid operation: not a date: [1]"},
      {"{{ 1e300 | date }}", "ERROR invalid operation: not a date: 1e+300"},
      {"{{ '2026-09-30' | date('%d', 'x') }}", "ERROR too many arguments"},
      {"{{ '2026-09-30' | days_until(1) }}", "ERROR too many arguments"},
      {"{{ '2026-09-30' | date('%Q') }}",
       "ERROR invalid operation: unsupported date format specifier %Q"},
      {"{{ '2026-09-30' | date('%') }}",
       "ERROR invalid operation: incomplete date format specifier at the end"},
      {"{{ x | nosuch }}", "ERROR unknown filter: no filter named 'nosuch'"},
      {"{{ user.name.first }}", "ERROR undefined value: 'user' is undefined"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render(c.text), c.expected) << c.text;
}

TEST_F(ExprTest, ParseDateReadsNumbersAsSecondsOrMilliseconds) {
  // Both decode to the same second: the larger value is taken as milliseconds.
  auto seconds = parse_date(Value::integer(1'700'000'000));
  auto millis = parse_date(Value::integer(1'700'000'000'000));
  ASSERT_TRUE(seconds && millis);
  EXPECT_EQ(seconds->epoch_seconds, 1'700'000'000);
  EXPECT_EQ(millis->epoch_seconds, 1'700'000'000);
  // Negative milliseconds floor: -1700000000001 ms is -1700000000.001 s, which floors to
  // -1700000001.
  EXPECT_EQ(parse_date(Value::integer(-1'700'000'000'001))->epoch_seconds, -1'700'000'001);
  // NaN maps to no instant and fails; the unchecked extremes below only need to return without
  // overflowing.
  EXPECT_FALSE(parse_date(Value::number(std::nan(""))));
  // Extremes must not overflow on the way to the calendar.
  (void)parse_date(Value::integer(INT64_MAX));
  (void)parse_date(Value::integer(INT64_MIN));
  (void)parse_date(Value::number(-9.2e18));
  EXPECT_FALSE(parse_date(Value::none()));
  EXPECT_FALSE(parse_date(Value::boolean(true)));
}

TEST_F(ExprTest, EvalExpressionAndTruth) {
  auto now = local_time(2026, 9, 30, 12, 0, 0);
  auto data = nlohmann::json::parse(R"({"zero": 0, "text0": "0", "textfalse": "false", "list": [],
                                        "map": {}, "f": 0.0, "x": 2})");
  jinja::Context ctx = make_context(data, now);
  Environment env = environment(now);
  struct Case {
    const char* expr;
    bool truth;
  };
  // Truth follows Python rules: non-empty strings such as "0" and "false" are true; zero, 0.0,
  // empty containers, none, undefined names and '' are false; a list holding 0 is true.
  const Case cases[] = {{"text0", true},    {"textfalse", true}, {"zero", false},
                        {"list", false},    {"map", false},      {"f", false},
                        {"missing", false}, {"none", false},     {"x > 1", true},
                        {"'' ", false},     {"[0]", true},       {"missing or x", true}};
  for (const auto& c : cases) {
    auto v = eval_expression(env, c.expr, ctx);
    ASSERT_TRUE(v.has_value()) << c.expr << ": " << v.error().message;
    EXPECT_EQ(is_true(*v), c.truth) << c.expr;
  }
  // A trailing filter bar with no name is a syntax error, and evaluating the same bad text again
  // must give an equal error.
  auto err = eval_expression(env, "x |", ctx);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message, "syntax error: expected a name, got end of template");
  auto again = eval_expression(env, "x |", ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), err.error());
  // Statement errors come from render_text in the same form.
  auto tmpl = render_text(env, "{% if %}", ctx);
  ASSERT_FALSE(tmpl.has_value());
  EXPECT_EQ(tmpl.error().message, "syntax error: unexpected end of statement block");
}

TEST_F(ExprTest, EachLayersShowLoopAndHideOuterLoop) {
  auto now = Clock::now();
  auto data = nlohmann::json::parse(R"({"items": ["a", "b", "c"], "pairs": [[1, 2]], "n": 5})");
  jinja::Context ctx = make_context(data, now);
  Environment env = environment(now);
  auto list = eval_expression(env, "items", ctx);
  ASSERT_TRUE(list.has_value());
  auto items = iteration_items(*list);
  ASSERT_EQ(items.size(), 3u);
  // iteration_layer takes the item, its zero-based index and the list length and exposes them as
  // it and loop: index 1 gives loop.index 2, index0 1, neither first nor last, while outer names
  // such as n stay visible.
  jinja::Context second = iteration_layer(ctx, "it", items[1], 1, items.size());
  auto out = render_text(env,
                         "{{ it }} {{ loop.index }} {{ loop.index0 }} {{ loop.first }} {{ "
                         "loop.last }} {{ loop.length }} {{ n }}",
                         second);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(*out, "b 2 1 False False 3 5");

  // A layer over a layer shadows loop with the inner one while the outer it stays visible, giving
  // "b 7 1 1".
  jinja::Context inner = iteration_layer(second, "p", Value::integer(7), 0, 1);
  out = render_text(env, "{{ it }} {{ p }} {{ loop.index }} {{ loop.length }}", inner);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "b 7 1 1");

  // Values that cannot be iterated give no items rather than an error; strings split into
  // characters, so "ñb", three bytes, gives 2 items, and a mapping yields its keys in order.
  EXPECT_TRUE(iteration_items(Value()).empty());
  EXPECT_TRUE(iteration_items(Value::none()).empty());
  EXPECT_TRUE(iteration_items(Value::integer(3)).empty());
  EXPECT_TRUE(iteration_items(Value::boolean(true)).empty());
  EXPECT_EQ(iteration_items(Value::string("ñb")).size(), 2u);
  auto keys = eval_expression(env, "{'x': 1, 'y': 2}", ctx);
  ASSERT_TRUE(keys.has_value());
  auto key_items = iteration_items(*keys);
  ASSERT_EQ(key_items.size(), 2u);
  EXPECT_EQ(key_items[0].str(), "x");
}

// The texts and conditions of the two built-in templates, against their sample data.
const char* kDispenseSample = R"({
  "event_id": "f115253c-21e7-4eb5-aba9-08a18d154196",
  "timestamp": "2026-09-30T12:18:00",
  "synced": false,
  "clinic": {"name": "Clínica Ejemplo", "site": "Sede Norte"},
  "cabinet": {"id": "TRK-116", "location": "Pabellón Central · Piso 3"},
  "user": {"name": "Ana Morales Vega", "position": "Enfermera Pabellón"},
  "patient_id": "4.581.227",
  "notes": "Colecistectomía laparoscópica — Pabellón 4",
  "items": [
    {"name": "Trocar laparoscópico 12 mm", "gtin": "00884521002312", "lot": "L24C0917", "expiry": "2028-03-31", "qty": 2, "door": "A", "shelf": 2},
    {"name": "Sutura absorbible 3-0 con aguja", "gtin": "00780123456716", "lot": "HK5521", "expiry": "2026-11-15", "qty": 3, "door": "B", "shelf": 1},
    {"name": "Clip de ligadura de titanio M/L", "gtin": "00765011234058", "lot": "T2208B", "expiry": "2027-06-30", "qty": 1, "door": "A", "shelf": 4},
    {"name": "Bolsa extractora de muestras", "gtin": "00884521077297", "lot": "BX60311", "expiry": "2027-01-20", "serial": "SN0041872", "qty": 1, "door": "C", "shelf": 3}
  ]
})";

TEST_F(ExprTest, DispenseReceiptTextsWithSampleData) {
  // A fixed now keeps days_until and the printed time stable.
  auto now = local_time(2026, 9, 30, 12, 20, 5);
  auto data = nlohmann::json::parse(kDispenseSample);
  jinja::Context ctx = make_context(data, now);
  Environment env = environment(now);
  // Renders, or returns the error as text; cond also fails the test when a condition does not
  // evaluate.
  auto text = [&](const jinja::Context& c, std::string_view t) {
    auto out = render_text(env, t, c);
    return out ? *out : "ERROR " + out.error().message;
  };
  auto cond = [&](const jinja::Context& c, std::string_view e) {
    auto v = eval_expression(env, e, c);
    EXPECT_TRUE(v.has_value()) << e;
    return v && is_true(*v);
  };
  EXPECT_EQ(text(ctx, "{{ clinic.name }}"), "Clínica Ejemplo");
  EXPECT_TRUE(cond(ctx, "clinic.site"));
  EXPECT_EQ(text(ctx, "{{ timestamp | date('%d/%m/%Y · %H:%M') }} hrs"), "30/09/2026 · 12:18 hrs");
  EXPECT_EQ(text(ctx, "{{ user.name }}{% if user.position %}\n{{ user.position }}{% endif %}"),
            "Ana Morales Vega\nEnfermera Pabellón");
  EXPECT_TRUE(cond(ctx, "cabinet.location"));
  EXPECT_TRUE(cond(ctx, "patient_id"));
  EXPECT_TRUE(cond(ctx, "notes"));

  auto list = eval_expression(env, "items", ctx);
  ASSERT_TRUE(list.has_value());
  auto items = iteration_items(*list);
  ASSERT_EQ(items.size(), 4u);
  const char* titles[] = {"1. Trocar laparoscópico 12 mm", "2. Sutura absorbible 3-0 con aguja",
                          "3. Clip de ligadura de titanio M/L", "4. Bolsa extractora de muestras"};
  const char* quantities[] = {"×2", "×3", "×1", "×1"};
  const char* expiries[] = {"31/03/2028", "15/11/2026", "30/06/2027", "20/01/2027"};
  const bool expired[] = {false, false, false, false};
  // Only the second item lies within 60 days of now (46 days, checked below), and none has
  // expired.
  const bool soon[] = {false, true, false, false};
  const char* gs1[] = {"(01)00884521002312(17)280331(10)L24C0917",
                       "(01)00780123456716(17)261115(10)HK5521",
                       "(01)00765011234058(17)270630(10)T2208B",
                       "(01)00884521077297(17)270120(10)BX60311(21)SN0041872"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each item gets its own layer over the base context, as a template loop would build it.
    jinja::Context it = iteration_layer(ctx, "it", items[i], i, items.size());
    EXPECT_EQ(text(it, "{{ loop.index }}. {{ it.name }}"), titles[i]);
    EXPECT_EQ(text(it, "×{{ it.qty }}"), quantities[i]);
    EXPECT_TRUE(cond(it, "it.gtin"));
    EXPECT_EQ(text(it, "{{ it.expiry | date }}"), expiries[i]);
    // Only the fourth item has a serial, so only its GS1 line gains the (21) part.
    EXPECT_EQ(cond(it, "it.serial"), i == 3);
    EXPECT_TRUE(cond(it, "it.door"));
    EXPECT_EQ(cond(it, "it.expiry and (it.expiry | days_until) < 0"), expired[i]);
    EXPECT_EQ(cond(it, "it.expiry and (it.expiry | days_until) <= 60"), soon[i]);
    EXPECT_TRUE(cond(it, "it.gtin and it.expiry"));
    EXPECT_EQ(text(it,
                   "(01){{ it.gtin }}(17){{ it.expiry | gs1_date }}(10){{ it.lot }}{% if it.serial "
                   "%}(21){{ it.serial }}{% endif %}"),
              gs1[i]);
  }
  jinja::Context second = iteration_layer(ctx, "it", items[1], 1, items.size());
  EXPECT_EQ(text(second, "VENCE PRONTO · {{ it.expiry | days_until }} días"),
            "VENCE PRONTO · 46 días");
  EXPECT_EQ(text(second, "Puerta {{ it.door }} · Repisa {{ it.shelf }}"), "Puerta B · Repisa 1");
  // Four items with quantities 2, 3, 1 and 1 give 7 units.
  EXPECT_EQ(
      text(ctx,
           "{{ items | length }} productos · {{ items | map(attribute='qty') | sum }} unidades"),
      "4 productos · 7 unidades");
  EXPECT_EQ(text(ctx, "{{ event_id }}"), "f115253c-21e7-4eb5-aba9-08a18d154196");
  // The slice keeps the first eight characters of the event id before upper-casing.
  EXPECT_EQ(text(ctx, "{{ cabinet.id }}-{{ event_id[:8] | upper }}"), "TRK-116-F115253C");
  EXPECT_EQ(text(ctx,
                 "Sincronización: {% if synced %}enviada{% else %}pendiente — se enviará al "
                 "reconectar{% endif %}\n"
                 "Documento no tributario · Respaldo de trazabilidad\nImpreso {{ now | "
                 "date('%d/%m/%Y %H:%M') }}"),
            "Sincronización: pendiente — se enviará al reconectar\n"
            "Documento no tributario · Respaldo de trazabilidad\nImpreso 30/09/2026 12:20");
  EXPECT_EQ(text(ctx, "Trazabilidad por"), "Trazabilidad por");

  // An expired item and a missing expiry.
  jinja::Context old = iteration_layer(
      ctx, "it", to_value(nlohmann::json::parse(R"({"expiry": "2026-09-01"})")), 0, 1);
  // Items built from raw JSON with to_value: an expiry before now counts as expired, and a missing
  // expiry makes the and-conditions false instead of reaching days_until.
  EXPECT_TRUE(cond(old, "it.expiry and (it.expiry | days_until) < 0"));
  jinja::Context none =
      iteration_layer(ctx, "it", to_value(nlohmann::json::parse(R"({"name": "x"})")), 0, 1);
  EXPECT_FALSE(cond(none, "it.expiry and (it.expiry | days_until) < 0"));
  EXPECT_FALSE(cond(none, "it.gtin and it.expiry"));
}

TEST_F(ExprTest, TestPageTextsWithSampleData) {
  auto now = local_time(2026, 9, 30, 8, 5, 9);
  auto data = nlohmann::json::parse(R"({"printer_id": "main", "vendor": "Cashino", "model": "EP382",
      "firmware": "SV2.00.01 20220824_12V", "device": "/dev/usb/lp0", "usb": "0fe6:811e",
      "width_dots": 576, "service_version": "0.1.0", "paper": "ok"})");
  jinja::Context ctx = make_context(data, now);
  Environment env = environment(now);
  struct Case {
    const char* text;
    const char* expected;
  };
  // Plain text, including accented letters and symbols outside ASCII, must come through unchanged,
  // and upper applies to filter input.
  const Case cases[] = {
      {"{{ printer_id }}", "main"},
      {"{{ vendor }} {{ model }}", "Cashino EP382"},
      {"{{ firmware }}", "SV2.00.01 20220824_12V"},
      {"{{ device }} ({{ usb }})", "/dev/usb/lp0 (0fe6:811e)"},
      {"{{ width_dots }} dots", "576 dots"},
      {"{{ paper }}", "ok"},
      {"movri-thermal-printer {{ service_version }}", "movri-thermal-printer 0.1.0"},
      {"{{ now | date('%d/%m/%Y %H:%M:%S') }}", "30/09/2026 08:05:09"},
      {"Aa Bb Cc Ññ Áá Éé Íí Óó Úú Üü ¿? ¡! € №", "Aa Bb Cc Ññ Áá Éé Íí Óó Úú Üü ¿? ¡! € №"},
      {"movri-thermal-printer {{ printer_id }}", "movri-thermal-printer main"},
      {"TEST-{{ printer_id | upper }}", "TEST-MAIN"},
  };
  for (const auto& c : cases) {
    auto out = render_text(env, c.text, ctx);
    ASSERT_TRUE(out.has_value()) << c.text << ": " << out.error().message;
    EXPECT_EQ(*out, c.expected);
  }
}

}  // namespace
}  // namespace tp::expr
