#include "render/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/assets.hpp"

#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tp {
namespace {

class Text : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = Fonts::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    fonts_ = *loaded;
  }
  static void TearDownTestSuite() { fonts_.reset(); }
  static const Fonts& fonts() { return *fonts_; }
  static std::shared_ptr<const Fonts> fonts_;
};
std::shared_ptr<const Fonts> Text::fonts_;

constexpr FontStyle kRegular{22, false, false, TextAlign::left};
constexpr FontStyle kBold{22, true, false, TextAlign::left};
constexpr FontStyle kMono{22, false, true, TextAlign::left};

std::size_t black_count(const Canvas& c) {
  std::size_t n = 0;
  for (auto p : c.pixels())
    n += p;
  return n;
}

// Leftmost black column of each run of black columns, left to right.
std::vector<int> column_runs(const Canvas& c) {
  std::vector<int> starts;
  bool previous = false;
  for (std::uint32_t x = 0; x < c.width(); ++x) {
    bool any = false;
    for (std::uint32_t y = 0; y < c.height() && !any; ++y)
      any = c.get(static_cast<int>(x), static_cast<int>(y));
    if (any && !previous) starts.push_back(static_cast<int>(x));
    previous = any;
  }
  return starts;
}

TEST_F(Text, LoadFailsWithTheRasterisersMessage) {
  const auto regular = assets::find("fonts/NotoSans-Regular.ttf");
  ASSERT_TRUE(regular.has_value());
  const std::vector<unsigned char> junk(100, 0x42);
  const std::span<const unsigned char> truncated = regular->first(200);
  struct Case {
    std::span<const unsigned char> regular, bold, mono;
    std::string message;
  };
  const Case cases[] = {
      {junk, *regular, *regular, "invalid stream operation"},
      {*regular, truncated, junk, "unknown file format"},
      {*regular, *regular, {}, "invalid argument"},
  };
  for (const Case& c : cases) {
    auto loaded = Fonts::load(c.regular, c.bold, c.mono);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, c.message);
  }
  EXPECT_TRUE(Fonts::load(*regular, *regular, *regular).has_value());
}

TEST_F(Text, HeightsFollowTheLineAdvance) {
  EXPECT_EQ(draw_text(fonts(), "", kRegular, 576), Canvas(576, 0));
  const Canvas one = draw_text(fonts(), "Hola", kRegular, 576);
  EXPECT_EQ(one.width(), 576u);
  EXPECT_EQ(one.height(), 30u);  // ceil(1.362 × 22)
  EXPECT_GT(black_count(one), 0u);
  EXPECT_EQ(draw_text(fonts(), "a\nb", kRegular, 576).height(), 60u);  // ceil(59.928)
  EXPECT_EQ(draw_text(fonts(), "a\n", kRegular, 576).height(), 60u);

  const Canvas space = draw_text(fonts(), " ", FontStyle{26, false, false, TextAlign::left}, 576);
  EXPECT_EQ(space.height(), 36u);
  EXPECT_EQ(black_count(space), 0u);
  EXPECT_EQ(draw_text(fonts(), "zero", FontStyle{0}, 100), Canvas(100, 0));
}

TEST_F(Text, AdvancesAreUnscaledAndMissingGlyphsAreBlank) {
  // At size 1000 one font unit is one dot, so gaps between two bars are the
  // exact advances in font units.
  struct Case {
    FontStyle style;
    int missing;  // advance of the blank missing glyph
  };
  for (const Case& c : {Case{{1000, false, false}, 600}, Case{{1000, true, false}, 589},
                        Case{{1000, false, true}, 600}}) {
    const auto bars = column_runs(draw_text(fonts(), "||", c.style, 3000));
    ASSERT_EQ(bars.size(), 2u);
    const int bar = bars[1] - bars[0];
    if (c.style.mono) {
      EXPECT_EQ(bar, 600);
    }
    const auto gap = column_runs(draw_text(fonts(), "|\xe4\xb8\xad|", c.style, 3000));  // U+4E2D
    ASSERT_EQ(gap.size(), 2u);
    EXPECT_EQ(gap[1] - gap[0], bar + c.missing) << c.missing;
    // Control characters take no room.
    EXPECT_EQ(draw_text(fonts(), "|\t\r\x01\x7f|", c.style, 3000),
              draw_text(fonts(), "||", c.style, 3000));
  }
}

TEST_F(Text, CoverageDiffersByFace) {
  for (const FontStyle& style : {kRegular, kBold, kMono}) {
    EXPECT_GT(black_count(draw_text(fonts(), "\xe2\x82\xac", style, 100)), 0u);  // €
    EXPECT_GT(black_count(draw_text(fonts(), "\xe2\x84\x96", style, 100)), 0u);  // №
    EXPECT_GT(black_count(draw_text(fonts(), "\xe2\x88\x92", style, 100)), 0u);  // −
  }
  const char* up = "\xe2\x86\x91";  // U+2191
  EXPECT_GT(black_count(draw_text(fonts(), up, kMono, 100)), 0u);
  EXPECT_EQ(black_count(draw_text(fonts(), up, kRegular, 100)), 0u);
  EXPECT_EQ(black_count(draw_text(fonts(), up, kBold, 100)), 0u);
  // mono wins over bold and is always the bold mono face
  EXPECT_EQ(draw_text(fonts(), "Mono 42", kMono, 300),
            draw_text(fonts(), "Mono 42", FontStyle{22, true, true}, 300));
  EXPECT_NE(draw_text(fonts(), "Bold 42", kBold, 300),
            draw_text(fonts(), "Bold 42", kRegular, 300));
}

// At size 500 in the mono face every character is 300 dots wide and a line is
// exactly 681 dots high, so a wrapped text equals its lines drawn one by one.
TEST_F(Text, WrapsAtOpportunitiesAndInsideOverlongWords) {
  const FontStyle mono{500, false, true, TextAlign::left};
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ab-cd", {"ab-", "cd"}},
      {"abcdefg", {"abc", "def", "g"}},
      {"a bcdef", {"a", "bcd", "ef"}},
      {"ab cd", {"ab", "cd"}},
      {"abc d", {"abc", "d"}},  // the space hangs past the edge
      {"abc   d", {"abc", "d"}},
      {"a\nbcde", {"a", "bcd", "e"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\xc3\xa1\xc3\xa9\xc3\xad\xc3\xb3", {"\xc3\xa1\xc3\xa9\xc3\xad", "\xc3\xb3"}},
  };
  for (const Case& c : cases) {
    std::vector<Canvas> lines;
    for (const auto& l : c.lines) {
      Canvas line = draw_text(fonts(), l, mono, 1000);
      if (l.empty()) line = Canvas(1000, 681);
      lines.push_back(line);
    }
    EXPECT_EQ(draw_text(fonts(), c.text, mono, 1000), Canvas::stack(lines, 1000, 0)) << c.text;
  }
}

TEST_F(Text, AlignmentShiftsEachLine) {
  const FontStyle mono{50, false, true, TextAlign::left};  // 30 dots per character
  const Canvas left = draw_text(fonts(), "ab", mono, 576);
  for (auto [align, shift] : {std::pair{TextAlign::center, 258}, {TextAlign::right, 516}}) {
    Canvas expected(576, left.height());
    expected.paste(left, shift, 0);
    FontStyle style = mono;
    style.align = align;
    EXPECT_EQ(draw_text(fonts(), "ab", style, 576), expected);
    // Trailing spaces do not count in the line's width.
    EXPECT_EQ(draw_text(fonts(), "ab  ", style, 576), expected);
  }
  // Each line of a wrapped text is placed on its own (500: 300 dots per
  // character, lines exactly 681 dots apart).
  const FontStyle big{500, false, true, TextAlign::center};
  Canvas a(1200, 681);
  a.paste(draw_text(fonts(), "a", FontStyle{500, false, true}, 1200), 450, 0);
  const Canvas lines[] = {draw_text(fonts(), "abcd", big, 1200), a};
  EXPECT_EQ(draw_text(fonts(), "abcd a", big, 1200), Canvas::stack(lines, 1200, 0));
}

TEST_F(Text, MeasureIsTheRightmostGlyphEdge) {
  const FontStyle badge{19, true, false, TextAlign::center};
  const std::uint32_t wide = measure_text(fonts(), "VENCIDO", badge, 560);
  EXPECT_GT(wide, 60u);
  EXPECT_LT(wide, 130u);
  EXPECT_EQ(measure_text(fonts(), "VENCIDO", badge, 20), 20u);
  EXPECT_EQ(measure_text(fonts(), "", badge, 560), 0u);

  // Agrees with where draw_text puts the last black dot (within rounding).
  for (const char* text : {"VENCIDO", "ij", "Texto grande", "W\nWWW"}) {
    const Canvas drawn = draw_text(fonts(), text, FontStyle{40, true, false}, 560);
    int right = -1;
    for (int x = 0; x < 560; ++x)
      for (int y = 0; y < static_cast<int>(drawn.height()); ++y)
        if (drawn.get(x, y)) right = x;
    const auto m = static_cast<int>(measure_text(fonts(), text, FontStyle{40, true, false}, 560));
    // Edge columns of low coverage stay white, so the drawn edge may fall short.
    EXPECT_GE(m, right);
    EXPECT_LE(m, right + 4) << text;
  }
  // Blank glyphs count at their position with no width: the last of three
  // spaces starts two advances in (mono at 50: 30 dots each).
  EXPECT_EQ(measure_text(fonts(), "   ", FontStyle{50, false, true}, 576), 60u);
  EXPECT_EQ(measure_text(fonts(), "ab   ", FontStyle{50, false, true}, 576), 120u);
  EXPECT_EQ(measure_text(fonts(), "   ", FontStyle{50, false, true}, 50), 50u);
}

TEST_F(Text, SharedGlyphCacheGivesTheSameResultOnEveryThread) {
  const std::vector<std::string> texts = {
      "COMPROBANTE DE DISPENSACIÓN", "Trocar laparoscópico 12 mm ×2", "(01)00884521002312",
      "Sincronización: pendiente — se enviará al reconectar", "0123456789 · — × ↑"};
  const std::vector<FontStyle> styles = {kRegular, kBold, kMono,
                                         FontStyle{40, true, false, TextAlign::center},
                                         FontStyle{17, false, false, TextAlign::right}};
  auto render_all = [&](const Fonts& f) {
    std::vector<Canvas> out;
    for (const auto& style : styles)
      for (const auto& text : texts)
        out.push_back(draw_text(f, text, style, 400));
    return out;
  };
  const auto expected = render_all(fonts());

  auto cold = Fonts::load();  // a fresh cache that the threads fill together
  ASSERT_TRUE(cold.has_value());
  constexpr int kThreads = 4;
  std::vector<std::vector<Canvas>> results(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 3; ++round)
        results[t] = render_all(**cold);
    });
  for (auto& th : threads)
    th.join();
  for (const auto& r : results)
    EXPECT_EQ(r, expected);
}

TEST_F(Text, LimitedDrawingRefusesTallTextWithTheHeightItNeeds) {
  const std::string two_lines = "a\nb";
  // Two lines at size 22 need ceil(59.928) = 60 rows.
  EXPECT_EQ(draw_text_limited(fonts(), two_lines, kRegular, 100, 60).value(),
            draw_text(fonts(), two_lines, kRegular, 100));
  EXPECT_EQ(draw_text_limited(fonts(), two_lines, kRegular, 100, 59).error(), 60u);
  EXPECT_EQ(draw_text_limited(fonts(), std::string(100000, '\n'), kRegular, 576, 1000).error(),
            2'996'430u);  // 100001 lines of 29.964 rows
  EXPECT_EQ(draw_text_limited(fonts(), "", kRegular, 576, 0).value().height(), 0u);
}

}  // namespace
}  // namespace tp
