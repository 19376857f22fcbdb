/*
 * Checks resolve_plain, which sorts an unquoted YAML scalar into null, boolean, integer, float or
 * string by the YAML 1.2 core schema and reports its numeric value, sign, 64-bit magnitude and an
 * overflow flag.
 */
#include "config/yaml_core.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using tp::yaml_core::Kind;
using tp::yaml_core::resolve_plain;

// The boundaries of each kind: signs, prefixes, the edges of 64 bits and the
// shapes that look numeric but are text.
TEST(YamlCore, ResolvesPlainScalarsByTheCoreSchema) {
  struct Case {
    std::string text;
    Kind kind;
    double number;
  };
  // Only the listed spellings resolve: "nULL" and "yes" stay strings, hex and octal take no sign
  // so "-0x10" is text, and "12:30" is not read as a base-60 number. A float too large for a
  // double, like 1e999, becomes infinity without setting overflow.
  const std::vector<Case> cases = {
      {"", Kind::Null, 0},
      {"~", Kind::Null, 0},
      {"NULL", Kind::Null, 0},
      {"nULL", Kind::String, 0},
      {"True", Kind::Bool, 0},
      {"yes", Kind::String, 0},
      {"-0", Kind::Int, 0},
      {"+12", Kind::Int, 12},
      {"0x1F", Kind::Int, 31},
      {"0o17", Kind::Int, 15},
      {"0x", Kind::String, 0},
      {"0o8", Kind::String, 0},
      {"-0x10", Kind::String, 0},
      {"18446744073709551615", Kind::Int, 18446744073709551615.0},
      {"-9223372036854775808", Kind::Int, -9223372036854775808.0},
      {"1.", Kind::Float, 1},
      {"-.5e-3", Kind::Float, -0.0005},
      {"1e", Kind::String, 0},
      {".", Kind::String, 0},
      {"1e999", Kind::Float, INFINITY},
      {"+.inf", Kind::Float, INFINITY},
      {"-.Inf", Kind::Float, -INFINITY},
      {"12:30", Kind::String, 0},
  };
  for (const auto& c : cases) {
    auto r = resolve_plain(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    if (c.kind == Kind::Int || c.kind == Kind::Float) {
      EXPECT_EQ(r.number, c.number) << c.text;
    }
    EXPECT_FALSE(r.overflow) << c.text;
  }
  // NaN is checked on its own because NaN never equals itself, so EXPECT_EQ would always fail.
  EXPECT_TRUE(std::isnan(resolve_plain(".NaN").number));
}

TEST(YamlCore, IntegersBeyondSixtyFourBitsOverflowToTheirNearestValue) {
  // Each value is one past a 64-bit edge: 2^64 for unsigned, -(2^63) - 1 for signed, and
  // 0x10000000000000000, which is also 2^64.
  for (const auto& [text, number] : std::vector<std::pair<std::string, double>>{
           {"18446744073709551616", 18446744073709551616.0},
           {"-9223372036854775809", -9223372036854775809.0},
           {"0x10000000000000000", 18446744073709551616.0}}) {
    auto r = resolve_plain(text);
    EXPECT_EQ(r.kind, Kind::Int) << text;
    EXPECT_TRUE(r.overflow) << text;
    // On overflow the magnitude is zeroed, and only the double keeps an approximate value.
    EXPECT_EQ(r.magnitude, 0u) << text;
    EXPECT_EQ(r.number, number) << text;
  }
  auto big = resolve_plain("18446744073709551615");
  EXPECT_EQ(big.magnitude, 18446744073709551615u);
  EXPECT_FALSE(big.negative);
  EXPECT_TRUE(resolve_plain("-1").negative);
  // "-0" does not count as negative, so a signed zero reads as plain zero.
  EXPECT_FALSE(resolve_plain("-0").negative);
}

}  // namespace
