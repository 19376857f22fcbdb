#include "util/quote.hpp"

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace {

TEST(Quoted, EscapesAsMessagesShowThem) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"\x7f", "\"\\u{7f}\""},
      {"Größe ✓", "\"Größe ✓\""},
      {"\u2028", "\"\\u{2028}\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tp::quoted(c.in), c.out) << c.in;
}

TEST(Utf8, ValidRejectsMalformedSequences) {
  EXPECT_TRUE(tp::utf8::valid("héllo \xef\xbf\xbd"));
  EXPECT_FALSE(tp::utf8::valid("\xc0\xaf"));          // overlong
  EXPECT_FALSE(tp::utf8::valid("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(tp::utf8::valid("\xe2\x82"));          // truncated
  EXPECT_FALSE(tp::utf8::valid("\xf4\x90\x80\x80"));  // above U+10FFFF
}

}  // namespace
