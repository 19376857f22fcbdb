/*
 * Checks render_template dot by dot. Each test builds a template from YAML, renders it at the
 * fixed instant kNow, and either compares it with a canvas built by hand from the same primitives
 * (draw_text, load_picture, qr_symbol, draw_bars, place) or counts black dots. On a 576-dot
 * receipt the default margin of 8 leaves 560 content dots, blocks are separated by a gap of 6, and
 * size-22 text is 30 rows high. Errors are checked for their kind and exact message, including the
 * limits on text size, paper length, nesting depth, block count and print width. The last tests
 * render the built-in templates with their samples, with reshaped data, and from several threads.
 */
#include "render/layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "render/picture.hpp"
#include "render/symbols.hpp"
#include "template/store.hpp"

namespace tp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// 2026-09-30 12:00 UTC: fixed, so that renders can be compared.
const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 9 / 30} + std::chrono::hours{12};

class Layout : public ::testing::Test {
 protected:
  // Fonts load once for the whole suite. A failed ASSERT here fails every test in the suite.
  static void SetUpTestSuite() {
    auto loaded = Fonts::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    fonts_ = *loaded;
  }
  static void TearDownTestSuite() { fonts_.reset(); }
  static const Fonts& fonts() { return *fonts_; }

  // A template from its YAML text; `assets` stand in for what the store resolves.
  static LoadedTemplate make(const std::string& yaml, AssetMap assets = {}) {
    // A parse failure is recorded, but a LoadedTemplate with a default document is still returned
    // so the caller can go on.
    auto parsed = Template::parse(yaml);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    LoadedTemplate t;
    if (parsed) t.document = std::move(*parsed);
    t.assets = std::move(assets);
    return t;
  }

  static std::expected<Canvas, RenderError> render(const std::string& yaml,
                                                   const json& data = json::object(),
                                                   std::uint32_t width = 576,
                                                   AssetMap assets = {}) {
    return render_template(make(yaml, std::move(assets)), fonts(), data, width, kNow);
  }

  // Renders a template whose blocks are `blocks` (YAML list items) and
  // expects success.
  static Canvas blocks(const std::string& blocks, const json& data = json::object(),
                       AssetMap assets = {}) {
    // Callers pass only the list items, indented two spaces under the blocks key that is added
    // here.
    auto c = render("id: t\nblocks:\n" + blocks, data, 576, std::move(assets));
    EXPECT_TRUE(c.has_value()) << c.error().message;
    // On failure an empty Canvas is returned, so the caller's comparison fails instead of reading
    // a missing value.
    return c ? *c : Canvas();
  }

  static std::string error(const std::string& yaml, const json& data = json::object(),
                           std::uint32_t width = 576, AssetMap assets = {}) {
    auto c = render(yaml, data, width, std::move(assets));
    EXPECT_FALSE(c.has_value());
    // When the render succeeds the string "no error" is returned, which makes the caller's
    // expected-message comparison fail.
    return c ? std::string("no error") : c.error().message;
  }

  static RenderError::Kind kind(const std::string& yaml, const json& data = json::object()) {
    auto c = render(yaml, data);
    EXPECT_FALSE(c.has_value());
    // After a success, which EXPECT_FALSE already reports, the kind returned is TooLarge.
    return c ? RenderError::Kind::TooLarge : c.error().kind;
  }

  static std::shared_ptr<const Fonts> fonts_;
};
// Out-of-class definition of the static member, which SetUpTestSuite fills and TearDownTestSuite
// releases.
std::shared_ptr<const Fonts> Layout::fonts_;

// The receipt a single piece makes: 576 wide, the piece at (x, y).
Canvas receipt(const Canvas& piece, std::int32_t x, std::uint32_t height, std::int32_t y = 0) {
  // A 576-wide receipt of the given height with one piece pasted at (x, y); x is usually the
  // margin of 8.
  Canvas out(576, height);
  out.paste(piece, x, y);
  return out;
}

Canvas text(const std::string& s, FontStyle style, std::uint32_t width) {
  // Loaded separately from the suite's fonts, once per process on the first call. The load result
  // is dereferenced without a check.
  static auto fonts = *Fonts::load();
  return draw_text(*fonts, s, style, width);
}

std::size_t black(const Canvas& c, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                  std::uint32_t h) {
  // get returns 0 or 1 per dot, so the sum counts black dots in the rectangle.
  std::size_t n = 0;
  for (std::uint32_t y = y0; y < y0 + h; ++y)
    for (std::uint32_t x = x0; x < x0 + w; ++x)
      n += c.get(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
  return n;
}

bool row_blank(const Canvas& c, std::uint32_t y) {
  return black(c, 0, y, c.width(), 1) == 0;
}

AssetMap logo_assets(const std::string& name) {
  // A copy of the embedded logo bytes is registered under the given asset name.
  const auto logo = *Builtins::embedded().logo;
  return {{name, std::make_shared<const std::vector<std::uint8_t>>(logo)}};
}

// --- text, banner, badge ---------------------------------------------------

TEST_F(Layout, TextIsDrawnAtTheContentWidthInsideTheMargins) {
  const Canvas c = blocks("  - text: Hola mundo\n");
  // Only the size is set, 22. The width is 560, which is 576 minus two margins of 8.
  const Canvas t = text("Hola mundo", {22}, 560);
  EXPECT_EQ(c, receipt(t, 8, 30));
  // Style fields and defaults reach the text renderer.
  EXPECT_EQ(blocks("  - text: {value: \"A\", size: 40, bold: true, align: right, font: mono}\n"),
            receipt(text("A", {40, true, true, TextAlign::right}, 560), 8, 55));
}

TEST_F(Layout, EmptyOrFalseTextTakesNoRoomAndLeavesNoGap) {
  const Canvas a = text("A", {22}, 560);
  // 30 + 6 + 30: the empty text adds neither height nor a second gap.
  Canvas expected(576, 30 + 6 + 30);
  expected.paste(a, 8, 0);
  expected.paste(a, 8, 36);
  EXPECT_EQ(blocks("  - text: A\n  - text: \"{{ nothing }}\"\n  - text: A\n"), expected);
  // A false `when` skips the value, which would fail to evaluate.
  EXPECT_EQ(blocks("  - text: A\n  - text: {value: \"{{ a.b.c }}\", when: \"0\"}\n  - text: A\n"),
            expected);
}

TEST_F(Layout, BannerIsWhiteTextOnABarWithAnEightDotBorder) {
  auto bar = [](const std::string& s, TextAlign align) {
    // The text is drawn 544 wide, leaving a border of 8 on each side of the 560 bar, and the
    // canvas is then inverted so the text turns white on black. The short form centres the text;
    // the mapping form defaults to left.
    const Canvas t = text(s, {26, true, false, align}, 544);
    Canvas b(560, t.height() + 16);
    b.paste(t, 8, 8);
    b.invert();
    return b;
  };
  const Canvas plain = bar("TOTAL", TextAlign::center);
  EXPECT_EQ(blocks("  - banner: TOTAL\n"), receipt(plain, 8, plain.height()));
  const Canvas styled = bar("TOTAL", TextAlign::left);
  EXPECT_EQ(blocks("  - banner: {value: TOTAL}\n"), receipt(styled, 8, styled.height()));
  // Size-26 bold text is 36 rows high, plus 8 rows of border above and below.
  EXPECT_EQ(styled.height(), 36u + 16u);

  const Canvas empty = blocks("  - banner: \"\"\n");
  // An empty banner still draws the 16-row bar, black across all 560 content dots and white in the
  // margins.
  ASSERT_EQ(empty.height(), 16u);
  EXPECT_EQ(black(empty, 8, 0, 560, 16), 560u * 16u);
  EXPECT_EQ(black(empty, 0, 0, 8, 16), 0u);
  EXPECT_EQ(blocks("  - banner: {value: X, when: \"false\"}\n").height(), 0u);
}

TEST_F(Layout, BadgeIsABlackBoxFittedToTheMeasuredText) {
  const FontStyle style{19, true, false, TextAlign::left};
  // The box is measured from the text's width on one line. The text is then drawn one dot wider
  // than that measure, inside 8 dots of padding at the sides and 3 above and below.
  const std::uint32_t n = measure_text(fonts(), "VENCIDO", style, 544);
  const Canvas t = text("VENCIDO", style, n + 1);
  Canvas box(n + 16, t.height() + 6);
  box.paste(t, 8, 3);
  box.invert();
  EXPECT_EQ(blocks("  - badge: VENCIDO\n"), receipt(box, 8, box.height()));
  // The text fits on one line of its own box.
  EXPECT_EQ(t.height(), 26u);
  // A right-aligned badge ends at the right edge of the content: x = 8 + 560 − box width.
  EXPECT_EQ(blocks("  - badge: {value: VENCIDO, align: right}\n"),
            receipt(box, static_cast<std::int32_t>(8 + 560 - box.width()), box.height()));

  const Canvas empty = blocks("  - badge: \"\"\n");
  // An empty badge is still a solid 16 × 6 box at the left margin.
  ASSERT_EQ(empty.height(), 6u);
  EXPECT_EQ(black(empty, 0, 0, 576, 6), 16u * 6u);
  EXPECT_EQ(black(empty, 8, 0, 16, 6), 16u * 6u);
}

// --- key/value -------------------------------------------------------------

TEST_F(Layout, KeyValueRowsUseALabelColumnAndAFixedRowGap) {
  const FontStyle label{20, true, false, TextAlign::left};
  const FontStyle value{20, false, false, TextAlign::left};
  struct Case {
    std::string yaml;
    std::uint32_t label_column;
  };
  // The label column defaults to 150. label_width 90 is used as given, but 400 is cut to 280, half
  // of the 560 content width.
  for (const Case& c :
       {Case{"  - kv: [[Nombre, Ana María Morales Vega de la Fuente Larga]]\n", 150},
        Case{"  - kv: {label_width: 90, rows: [[Nombre, Ana María Morales Vega "
             "de la Fuente Larga]]}\n",
             90},
        Case{"  - kv: {label_width: 400, rows: [[Nombre, Ana María Morales Vega "
             "de la Fuente Larga]]}\n",
             280}}) {
    SCOPED_TRACE(c.yaml);
    // Labels are drawn 8 narrower than their column. Values start at 8 + column and take the
    // remaining 560 − column dots.
    const Canvas l = text("Nombre", label, c.label_column - 8);
    const Canvas v = text("Ana María Morales Vega de la Fuente Larga", value, 560 - c.label_column);
    const std::uint32_t h = std::max(l.height(), v.height());
    Canvas expected(576, h);
    expected.paste(l, 8, 0);
    expected.paste(v, static_cast<std::int32_t>(8 + c.label_column), 0);
    EXPECT_EQ(blocks(c.yaml), expected);
  }

  // Two rows 2 dots apart; a row whose `when` is false is left out; `size` applies to both.
  const Canvas two = blocks(
      "  - kv:\n"
      "      size: 30\n"
      "      rows:\n"
      "        - [A, B]\n"
      "        - {label: X, value: \"{{ nope.nope }}\", when: \"nope\"}\n"
      "        - [C, D]\n");
  // At size 30 the label column is still 150: 142 = 150 − 8 and 410 = 560 − 150.
  const Canvas a = text("A", {30, true, false, TextAlign::left}, 142);
  const Canvas b = text("B", {30, false, false, TextAlign::left}, 410);
  EXPECT_EQ(a.height(), 41u);
  // Rows are 2 dots apart, not the template's 6. The skipped row adds neither height nor a gap,
  // and its failing value is never evaluated.
  ASSERT_EQ(two.height(), 41u + 2u + 41u);
  Canvas first(576, 41);
  first.paste(a, 8, 0);
  first.paste(b, 158, 0);
  for (std::uint32_t y = 0; y < 41; ++y)
    for (std::uint32_t x = 0; x < 576; ++x)
      ASSERT_EQ(two.get(x, y), first.get(x, y)) << x << "," << y;
  EXPECT_TRUE(row_blank(two, 41));
  EXPECT_TRUE(row_blank(two, 42));
}

// --- columns ---------------------------------------------------------------

TEST_F(Layout, ColumnsShareTheWidthTwelveDotsApart) {
  // Solid rules show each column's extent.
  const Canvas c = blocks(
      "  - columns:\n"
      "      - {width: 210, blocks: [{rule: solid}]}\n"
      "      - {blocks: [{rule: solid}]}\n");
  // Each column holds one rule, a 15-row block whose middle row 7 is black.
  ASSERT_EQ(c.height(), 15u);
  // The first column is 210 dots at x 8. Then come 12 blank dots, and the shared column gets the
  // rest: 560 − 210 − 12 = 338 dots starting at x 230.
  EXPECT_EQ(black(c, 8, 7, 210, 1), 210u);
  EXPECT_EQ(black(c, 218, 7, 12, 1), 0u);
  EXPECT_EQ(black(c, 8 + 222, 7, 338, 1), 338u);
  EXPECT_EQ(black(c, 8 + 560, 7, 8, 1), 0u);

  // Three shared columns on 100 dots: (100 - 24) / 3 = 25 each, one dot left over.
  const Canvas three = render(
                           "id: t\nmargin: 0\nblocks:\n  - columns: [{blocks: [{rule: solid}]}, "
                           "{blocks: [{rule: solid}]}, {blocks: [{rule: solid}]}]\n",
                           json::object(), 100)
                           .value();
  // The three columns span dots 0–24, 37–61 and 74–98; dot 99 is the one left over and stays
  // white.
  EXPECT_EQ(black(three, 0, 7, 100, 1), 75u);
  EXPECT_TRUE(three.get(0, 7) && three.get(24, 7) && !three.get(25, 7) && three.get(37, 7) &&
              three.get(61, 7) && three.get(74, 7) && three.get(86, 7) && !three.get(99, 7));

  // Empty columns have no height and add no gap, so only the 3-row space is left.
  EXPECT_EQ(blocks("  - columns: []\n  - space: 3\n").height(), 3u);
}

TEST_F(Layout, ColumnsAlignShorterColumnsVertically) {
  // A 40-row column beside 10-row columns placed top, middle and bottom.
  const Canvas c = blocks(
      "  - columns:\n"
      "      - {width: 20, blocks: [{space: 40}, {rule: solid}]}\n"
      "      - {width: 20, blocks: [{rule: solid}]}\n"
      "      - {width: 20, valign: middle, blocks: [{rule: solid}]}\n"
      "      - {width: 20, valign: bottom, blocks: [{rule: solid}]}\n");
  // The tall column is 40 + 6 + 15 rows high. Columns sit at x 8, 40, 72 and 104, 20 wide with 12
  // between them, and a rule's black band starts 6 rows into its block.
  ASSERT_EQ(c.height(), 40u + 6u + 15u);  // 61
  EXPECT_TRUE(c.get(8, 46 + 6));
  EXPECT_TRUE(c.get(8 + 32, 6));
  // A middle column is offset by (61 − 15) / 2 = 23, so its band starts at row 29. A bottom column
  // is offset by 46, so its band starts at row 52.
  EXPECT_TRUE(c.get(8 + 64, (61 - 15) / 2 + 6));
  EXPECT_FALSE(c.get(8 + 64, 6));
  EXPECT_TRUE(c.get(8 + 96, 61 - 15 + 6));
}

// --- rule, space, signature --------------------------------------------------

TEST_F(Layout, RulesAreThreeDotsThickInAFifteenRowBlock) {
  const Canvas solid = blocks("  - rule: solid\n");
  ASSERT_EQ(solid.height(), 15u);
  // Only rows 6–8 are black, across all 560 content dots.
  for (std::uint32_t y = 0; y < 15; ++y)
    EXPECT_EQ(black(solid, 0, y, 576, 1), y >= 6 && y <= 8 ? 560u : 0u) << y;

  const Canvas dashed = blocks("  - rule: dashed\n");
  ASSERT_EQ(dashed.height(), 15u);
  std::vector<std::uint32_t> starts;
  for (std::uint32_t x = 8; x < 568; ++x)
    if (dashed.get(x, 7) && !dashed.get(x - 1, 7)) starts.push_back(x - 8);
  // Dashes repeat every 16 dots and are 10 wide: 560 / 16 = 35 dashes, the last starting at 544,
  // each covering 30 dots over its 3 rows.
  ASSERT_EQ(starts.size(), 35u);
  EXPECT_EQ(starts.back(), 544u);
  EXPECT_EQ(black(dashed, 8 + 544, 6, 16, 3), 30u);
  EXPECT_EQ(black(dashed, 0, 6, 576, 3), 35u * 30u);

  // A dash running past the right edge is cut.
  const Canvas narrow =
      render("id: t\nmargin: 0\nblocks: [{rule: dashed}]\n", json::object(), 20).value();
  // On 20 dots the first dash covers 0–9 and the second, starting at 16, is cut to 4 dots: 14 in
  // all.
  EXPECT_EQ(black(narrow, 0, 7, 20, 1), 14u);
}

TEST_F(Layout, SpaceAndSignature) {
  EXPECT_EQ(blocks("  - space: 25\n"), Canvas(576, 25));
  // Space 0 produces nothing, not even a gap.
  EXPECT_EQ(blocks("  - space: 5\n  - space: 0\n  - space: 5\n").height(), 16u);

  const Canvas caption = text("Firma", {19, false, false, TextAlign::center}, 560);
  const Canvas s = blocks("  - signature: Firma\n");
  // 56 blank rows, 4 rows, a 2-row line at rows 60–61, 4 rows, then the caption from row 66.
  ASSERT_EQ(s.height(), 56u + 4u + 2u + 4u + caption.height());
  for (std::uint32_t y = 0; y < 66; ++y)
    EXPECT_EQ(black(s, 0, y, 576, 1), y == 60 || y == 61 ? 560u : 0u) << y;
  EXPECT_EQ(s, [&] {
    Canvas e(576, s.height());
    e.fill_rect(8, 60, 560, 2);
    e.paste(caption, 8, 66);
    return e;
  }());
  // The caption is always centered, other style fields are honoured.
  EXPECT_EQ(blocks("  - signature: {value: Firma, align: left}\n"), s);
  // Without a caption, or when `when` is false, only the line part remains: 56 + 4 + 2 = 62. The
  // `when` hides only the caption.
  EXPECT_EQ(blocks("  - signature: \"\"\n").height(), 62u);
  EXPECT_EQ(blocks("  - signature: {value: Firma, when: \"false\"}\n").height(), 62u);
}

// --- pictures and symbols ----------------------------------------------------

TEST_F(Layout, ImagesArePlacedOrFallBack) {
  const Canvas logo =
      blocks("  - image: {asset: logo, width: 260}\n", json::object(), logo_assets("logo"));
  const Canvas picture =
      load_picture(*Builtins::embedded().logo, 260, 560, PictureMode::automatic).value();
  // At 260 dots wide the logo scales to 78 rows. Centred it sits at (560 − 260) / 2 = 150 into the
  // content, right-aligned at 300.
  ASSERT_EQ(picture.width(), 260u);
  ASSERT_EQ(picture.height(), 78u);
  EXPECT_EQ(logo, receipt(picture, 8 + 150, 78));
  EXPECT_EQ(blocks("  - image: {asset: logo, width: 260, align: right}\n", json::object(),
                   logo_assets("logo")),
            receipt(picture, 8 + 300, 78));

  // Missing optional assets: nothing, or the fallback text drawn like a text block.
  EXPECT_EQ(blocks("  - image: {asset: clinic, optional: true}\n  - space: 1\n").height(), 1u);
  EXPECT_EQ(blocks("  - image: {asset: clinic, optional: true, fallback: "
                   "{value: \"{{ name }}\", size: 34, bold: true, align: center}}\n",
                   json{{"name", "Clínica"}}),
            receipt(text("Clínica", {34, true, false, TextAlign::center}, 560), 8, 47));
  // A plain string fallback uses the default text style, size 22 and 30 rows.
  EXPECT_EQ(blocks("  - image: {asset: clinic, optional: true, fallback: Texto}\n"),
            receipt(text("Texto", {22}, 560), 8, 30));
}

TEST_F(Layout, QrCodesArePlacedAtTheirModuleSizeAndNeverScaled) {
  // 26 alphanumeric characters need version 2 (25 modules) at level M.
  const std::string value = "MOVRI THERMAL PRINTER 1234";
  const Canvas symbol = qr_symbol(value, 7, QrEcc::M).value();
  // 25 modules of 7 dots make 175. Centred, the symbol starts at 8 + (560 − 175) / 2 = 200.
  ASSERT_EQ(symbol.width(), 175u);
  EXPECT_EQ(blocks("  - qr: {value: \"" + value + "\", module: 7}\n"),
            receipt(symbol, 8 + (560 - 175) / 2, 175));
  EXPECT_EQ(
      blocks("  - qr: {value: \"" + value + "\", module: 7, ecc: H, align: left}\n"),
      receipt(qr_symbol(value, 7, QrEcc::H).value(), 8, qr_symbol(value, 7, QrEcc::H)->height()));
  // Module 0 draws as 1.
  EXPECT_EQ(blocks("  - qr: {value: A, module: 0, align: left}\n"),
            receipt(qr_symbol("A", 1, QrEcc::M).value(), 8, 21));
}

TEST_F(Layout, BarcodesCarryTheirTextFourRowsUnderTheBars) {
  const auto modules = code128_symbol("TEST-MAIN").value();
  // Bars use module 2 and height 70. The human-readable text is size-20 mono, centred across 560,
  // and pasted at row 74.
  const Canvas bars = draw_bars(modules, 2, 70);
  const Canvas hri = text("TEST-MAIN", {20, false, true, TextAlign::center}, 560);
  const std::uint32_t x = 8 + (560 - bars.width()) / 2;
  Canvas expected(576, 70 + 4 + hri.height());
  expected.paste(bars, static_cast<std::int32_t>(x), 0);
  expected.paste(hri, 8, 74);
  EXPECT_EQ(
      blocks("  - barcode: {value: \"TEST-{{ id | upper }}\", height: 70}\n", json{{"id", "main"}}),
      expected);
  EXPECT_TRUE(row_blank(expected, 70) && row_blank(expected, 73));
  // Without hri the block is just the bars; 80 is the height used when none is given.
  EXPECT_EQ(blocks("  - barcode: {value: TEST-MAIN, hri: false, module: 3, align: left}\n"),
            receipt(draw_bars(modules, 3, 80), 8, 80));
}

// --- each and when -------------------------------------------------------------

TEST_F(Layout, EachRepeatsItsBlocksPerItem) {
  const Canvas one = text("1. a", {22}, 560);
  const Canvas two = text("2. b", {22}, 560);
  // 30 + 14 + 30: the each block's own gap separates the two iterations, and loop.index counts
  // from 1.
  Canvas expected(576, 30 + 14 + 30);
  expected.paste(one, 8, 0);
  expected.paste(two, 8, 44);
  EXPECT_EQ(blocks("  - each: {in: items, as: it, gap: 14, blocks: "
                   "[{text: \"{{ loop.index }}. {{ it }}\"}]}\n",
                   json{{"items", {"a", "b"}}}),
            expected);
  // Without its own gap the template's gap is used; empty iterations take no room.
  EXPECT_EQ(blocks("  - each: {in: items, as: it, blocks: [{text: \"{{ it }}\"}]}\n",
                   json{{"items", {"a", "", "b"}}})
                .height(),
            30u + 6u + 30u);
  // Null, a number or a boolean gives no iterations. A missing name behaves the same and raises no
  // error.
  for (const json& items : {json(nullptr), json(5), json(true)}) {
    EXPECT_EQ(blocks("  - each: {in: items, as: it, blocks: [{space: 9}]}\n  - space: 1\n",
                     json{{"items", items}})
                  .height(),
              1u)
        << items;
  }
  // A mapping gives one iteration per key. Each iteration's inner list keeps the template gap of
  // 6, while gap 0 separates the iterations.
  EXPECT_EQ(
      blocks("  - each: {in: nothing, as: it, blocks: [{space: 9}]}\n  - space: 1\n").height(), 1u);
  // Mappings iterate over their keys; nested lists get the template gap.
  EXPECT_EQ(blocks("  - each: {in: m, as: k, gap: 0, blocks: [{space: 2}, {space: 3}]}\n",
                   json{{"m", {{"x", 1}, {"y", 2}}}})
                .height(),
            2u * (2u + 6u + 3u));
}

TEST_F(Layout, WhenChoosesBetweenItsLists) {
  const std::string yaml =
      "  - when: {if: \"flag\", blocks: [{space: 10}, {space: 10}], else: [{space: 3}]}\n";
  // Truthiness: true and the non-empty string "0" pick the first list (10 + 6 + 10). The number 0
  // and an empty array pick else.
  EXPECT_EQ(blocks(yaml, json{{"flag", true}}).height(), 26u);
  EXPECT_EQ(blocks(yaml, json{{"flag", "0"}}).height(), 26u);
  EXPECT_EQ(blocks(yaml, json{{"flag", 0}}).height(), 3u);
  EXPECT_EQ(blocks(yaml, json{{"flag", json::array()}}).height(), 3u);
  // A false `if` without an else yields nothing and no gap.
  EXPECT_EQ(blocks("  - when: {if: \"flag\", blocks: [{space: 10}]}\n  - space: 1\n").height(), 1u);
}

// --- the whole template ------------------------------------------------------------

TEST_F(Layout, RequiredFieldsAreCheckedAllAtOnce) {
  const std::string yaml =
      "id: t\nrequired: [event_id, cabinet.id, user.name, items]\nblocks: []\n";
  struct Case {
    json data;
    std::string message;
  };
  // Empty strings, false, 0 and empty arrays all count as present. Null, a missing key, a path
  // through a string and a non-object root are missing, and the message lists them in the declared
  // order.
  const Case cases[] = {
      {json{{"event_id", ""},
            {"cabinet", {{"id", false}}},
            {"user", {{"name", 0}}},
            {"items", json::array()}},
       ""},
      {json{{"event_id", json::object()},
            {"cabinet", {{"id", nullptr}}},
            {"user", "Ana"},
            {"items", {1}}},
       "missing required fields: cabinet.id, user.name"},
      {json{{"event_id", nullptr}, {"cabinet", {{"other", 1}}}},
       "missing required fields: event_id, cabinet.id, user.name, items"},
      {json::array({1, 2}), "missing required fields: event_id, cabinet.id, user.name, items"},
      {json(nullptr), "missing required fields: event_id, cabinet.id, user.name, items"},
      {json{{"event_id", 1},
            {"cabinet", {{"id", {{"x", 1}}}}},
            {"user", {{"name", "A"}}},
            {"items", nullptr}},
       "missing required fields: items"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.dump());
    auto r = render(yaml, c.data);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, RenderError::Kind::MissingFields);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Array elements cannot be addressed.
  EXPECT_EQ(error("id: t\nrequired: [items.0]\nblocks: []\n", json{{"items", {1}}}),
            "missing required fields: items.0");
}

TEST_F(Layout, WidthAndMargins) {
  const std::string rule = "blocks: [{rule: solid}]\n";
  // A 384-wide template gives a 384-wide canvas, with 368 content dots after the two margins.
  const Canvas narrow = render("id: t\nwidth: 384\n" + rule).value();
  EXPECT_EQ(narrow.width(), 384u);
  EXPECT_EQ(black(narrow, 0, 7, 384, 1), 368u);
  EXPECT_EQ(error("id: t\nwidth: 600\n" + rule),
            "template t needs 600 dots but only 576 are available");
  // The same template renders once 600 dots are available.
  EXPECT_EQ(render("id: t\nwidth: 600\n" + rule, json::object(), 600)->width(), 600u);

  const Canvas margin = render("id: t\nmargin: 20\n" + rule).value();
  // A margin of 20 leaves 536 black dots on the rule, from x 20 through 555.
  EXPECT_EQ(black(margin, 0, 7, 576, 1), 536u);
  EXPECT_TRUE(margin.get(20, 7) && !margin.get(19, 7) && margin.get(555, 7) && !margin.get(556, 7));
  // Margins that do not fit leave no room for content, but the blocks still stack.
  const Canvas none = render("id: t\nmargin: 300\nblocks: [{rule: solid}, {space: 4}]\n").value();
  EXPECT_EQ(none.width(), 576u);
  // The content width drops to zero, yet heights still add up: 15 + 6 + 4.
  EXPECT_EQ(none.height(), 15u + 6u + 4u);
  EXPECT_EQ(black(none, 0, 0, 576, none.height()), 0u);
  // The template's gap applies at every level.
  EXPECT_EQ(render("id: t\ngap: 10\nblocks: [{space: 1}, {when: {if: \"1\", blocks: "
                   "[{space: 1}, {columns: [{blocks: [{space: 1}, {space: 1}]}]}]}}]\n")
                ->height(),
            1u + 10u + 1u + 10u + 1u + 10u + 1u);
}

TEST_F(Layout, RenderErrorsCarryTheirMessages) {
  struct Case {
    std::string blocks;
    RenderError::Kind kind;
    std::string message;
  };
  // 21 modules times 4000000000 is reported as 84000000000, so the width is not wrapped to 32
  // bits.
  const std::string big_module = "  - qr: {value: A, module: 4000000000}\n";
  // Expression messages are checked only as a prefix quoting the source text, since the
  // evaluator's detail follows it. The other messages must match exactly.
  const Case cases[] = {
      {"  - text: \"{{ 1 + }}\"\n", RenderError::Kind::Expression, "in \"{{ 1 + }}\": "},
      {"  - text: {value: x, when: \"a.b\"}\n", RenderError::Kind::Expression, "in \"a.b\": "},
      {"  - kv: [[\"{{ a.b }}\", x]]\n", RenderError::Kind::Expression, "in \"{{ a.b }}\": "},
      {"  - when: {if: \"x | nosuchfilter\", blocks: []}\n", RenderError::Kind::Expression,
       "in \"x | nosuchfilter\": "},
      {"  - each: {in: \"items |\", as: i, blocks: []}\n", RenderError::Kind::Expression,
       "in \"items |\": "},
      {"  - text: \"{{ '2026-02-31' | date }}\\n\"\n", RenderError::Kind::Expression,
       "in \"{{ '2026-02-31' | date }}\\n\": "},
      {"  - image: {asset: clinic}\n", RenderError::Kind::AssetMissing,
       "asset \"clinic\" is not part of the template"},
      {"  - image: {asset: \"a\\\"b\"}\n", RenderError::Kind::AssetMissing,
       "asset \"a\\\"b\" is not part of the template"},
      {"  - barcode: {value: Peña}\n", RenderError::Kind::Code,
       "Code128 takes printable ASCII, got \"Peña\""},
      {"  - barcode: {value: \"{{ '' }}\"}\n", RenderError::Kind::Code,
       "Barcode data length is invalid"},
      {"  - qr: {value: " + std::string(3000, 'x') + ", ecc: H}\n", RenderError::Kind::Code,
       "data too long"},
      {"  - qr: {value: A, module: 100}\n", RenderError::Kind::TooWide,
       "QR code needs 2100 dots but only 560 are available"},
      {big_module, RenderError::Kind::TooWide,
       "QR code needs 84000000000 dots but only 560 are available"},
      {"  - barcode: {value: ABCDEFGHIJ, module: 4}\n", RenderError::Kind::TooWide,
       "barcode ABCDEFGHIJ needs 580 dots but only 560 are available"},
      {"  - columns: [{blocks: []}, {blocks: []}, {width: 600, blocks: []}]\n",
       RenderError::Kind::TooWide, "columns needs 626 dots but only 560 are available"},
      {"  - columns: [{width: 10, blocks: [{badge: X}]}]\n", RenderError::Kind::TooWide,
       "badge needs 16 dots but only 10 are available"},
      {"  - columns: [{width: 100, blocks: [{image: {asset: logo, width: 200}}]}]\n",
       RenderError::Kind::AssetMissing, "asset \"logo\" is not part of the template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    auto r = render("id: t\nblocks:\n" + c.blocks);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    if (c.kind == RenderError::Kind::Expression)
      EXPECT_THAT(r.error().message, StartsWith(c.message));
    else
      EXPECT_EQ(r.error().message, c.message);
  }
  // Each shared column needs at least one dot: 24 for the gaps + 3 = 27, against 26 − 16 = 10
  // content dots.
  EXPECT_EQ(error("id: t\nblocks: [{columns: [{blocks: []}, {blocks: []}, {blocks: []}]}]\n",
                  json::object(), 26),
            "columns needs 27 dots but only 10 are available");
  EXPECT_THAT(error("id: t\nblocks: [{text: \"{{ d | date }}\"}]\n", json{{"d", "31/02/2026"}}),
              testing::EndsWith("not a date: 31/02/2026"));
}

TEST_F(Layout, PictureAssetsThatCannotBeDrawn) {
  const auto junk = std::make_shared<const std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'});
  const std::string picture_error =
      load_picture(*junk, std::nullopt, 560, PictureMode::automatic).error().message;
  auto r = render("id: t\nblocks: [{image: {asset: pic}}]\n", json::object(), 576, {{"pic", junk}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RenderError::Kind::AssetUnreadable);
  // The picture loader's own message is kept whole, behind the asset name.
  EXPECT_EQ(r.error().message, "asset \"pic\": " + picture_error);

  // A header announcing an enormous picture is refused before decoding.
  std::vector<std::uint8_t> huge = *Builtins::embedded().logo;
  // Overwriting these bytes of a copy of the logo makes its header announce a picture that the
  // expected message reports as 65536 × 65536 pixels.
  for (int i : {16, 20}) {
    huge[i] = 0x00;
    huge[i + 1] = 0x01;
    huge[i + 2] = 0x00;
    huge[i + 3] = 0x00;
  }
  r = render("id: t\nblocks: [{image: {asset: pic}}]\n", json::object(), 576,
             {{"pic", std::make_shared<const std::vector<std::uint8_t>>(huge)}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "asset \"pic\": picture of 65536 × 65536 pixels is larger than the limit of 16777216 "
            "pixels");
  // A tall, narrow picture that would run off the roll.
  std::vector<std::uint8_t> tall = *Builtins::embedded().logo;
  tall[16] = tall[17] = tall[18] = 0;
  tall[19] = 1;  // 1 pixel wide, 184 high: 560 wide makes it 103040 rows
  r = render("id: t\nblocks: [{image: {asset: pic, width: 560}}]\n", json::object(), 576,
             {{"pic", std::make_shared<const std::vector<std::uint8_t>>(tall)}});
  ASSERT_FALSE(r.has_value());
  // 103040 rows exceed the 40000-row length limit, so the kind is TooLarge rather than a picture
  // error.
  EXPECT_EQ(r.error().kind, RenderError::Kind::TooLarge);
}

TEST_F(Layout, AbsurdReceiptsAreRefusedBeforeTheyAreDrawn) {
  const std::string too_long = "the receipt would be longer than 40000 dots (5 m of paper)";
  struct Case {
    std::string blocks;
    json data;
    std::string message;
  };
  std::string deep = "[{space: 1}]";
  // Wrapping the list 70 times goes past the 64-level limit that the expected message names.
  for (int i = 0; i < 70; ++i)
    deep = "[{when: {if: \"1\", blocks: " + deep + "}}]";
  // 30000 + 6 + 9995 = 40001 exceeds the 40000-dot limit. Text sizes are checked against their
  // 1000-dot limit before anything is laid out. 150000 items with two empty texts each make 300000
  // blocks, more than 200000, even though the empty texts take no room. When the too-wide QR code
  // comes before the long space, the QR error is the one reported.
  const Case cases[] = {
      {"  - space: 40001\n", {}, too_long},
      {"  - space: 30000\n  - space: 9995\n", {}, too_long},
      {"  - space: 30000\n  - each: {in: l, as: i, blocks: [{space: 5000}]}\n",
       {{"l", {1, 2, 3}}},
       too_long},
      {"  - text: {value: \"x\", size: 5000}\n",
       {},
       "text size 5000 is larger than the limit of 1000 dots"},
      {"  - badge: {value: \"x\", size: 4000000000}\n",
       {},
       "text size 4000000000 is larger than the limit of 1000 dots"},
      {"  - kv: {size: 1001, rows: [[a, b]]}\n",
       {},
       "text size 1001 is larger than the limit of 1000 dots"},
      {"  - text: \"{{ t }}\"\n", {{"t", std::string(200000, '\n')}}, too_long},
      {"  - kv: [[a, \"{{ t }}\"]]\n", {{"t", std::string(100000, 'w')}}, too_long},
      {"  - banner: \"{{ t }}\"\n", {{"t", std::string(100000, 'w')}}, too_long},
      {"  - barcode: {value: A, height: 4000000000}\n", {}, too_long},
      {"  - qr: {value: A, module: 100}\n  - space: 39999\n",
       {},
       "QR code needs 2100 dots but only 560 are available"},
      {"  - columns: [{blocks: [{space: 39000}, {space: 39000}]}]\n", {}, too_long},
      {"  - when: {if: \"1\", blocks: " + deep + "}\n",
       {},
       "blocks are nested more than 64 levels deep"},
      {"  - each: {in: l, as: i, blocks: [{text: \"\"}, {text: \"\"}]}\n",
       {{"l", json(std::vector<int>(150000, 1))}},
       "the template lays out more than 200000 blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks.substr(0, 80));
    // A Case written with {} holds a null json, so an empty object is passed instead.
    auto r = render("id: t\nblocks:\n" + c.blocks, c.data.is_null() ? json::object() : c.data);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
  }
  // Right at the limit is fine.
  EXPECT_EQ(blocks("  - space: 30000\n  - space: 9994\n  - space: 0\n").height(), 40000u);
  EXPECT_EQ(blocks("  - space: 20000\n  - space: 19994\n").height(), 40000u);
  // The print width is checked even when the template has no blocks.
  EXPECT_EQ(render("id: t\nblocks: []\n", json::object(), 4097).error().message,
            "print width 4097 is larger than the limit of 4096 dots");
}

TEST_F(Layout, DataOfAnyShapeGivesAReceiptOrAnError) {
  const auto store = TemplateStore::load(std::nullopt);
  const auto receipt_template = store.get("dispense-receipt");
  ASSERT_TRUE(receipt_template);
  const json sample = receipt_template->document.sample;
  std::vector<json> variants;
  // Each odd value replaces each listed top-level key in turn, then the first item, and then the
  // first item's expiry and the second item's qty. This needs a sample with at least two items.
  for (const json& v : {json(nullptr), json(1), json("x"), json::array(), json::object(),
                        json({nullptr, 1}), json{{"a", 1}}, json(1e308), json(-7)}) {
    for (const char* key : {"items", "timestamp", "cabinet", "user", "event_id", "clinic"}) {
      json d = sample;
      d[key] = v;
      variants.push_back(d);
    }
    json d = sample;
    d["items"] = json::array({v, sample["items"][0]});
    variants.push_back(d);
    d = sample;
    d["items"][0]["expiry"] = v;
    d["items"][1]["qty"] = v;
    variants.push_back(d);
  }
  variants.push_back(json::array({sample}));
  variants.push_back(json("text"));
  for (const json& data : variants) {
    auto r = render_template(*receipt_template, fonts(), data, 576, kNow);
    // Every shape must give either a 576-wide receipt or an error with a message.
    if (r) {
      EXPECT_EQ(r->width(), 576u);
    } else {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
  // Plenty of items give a long but correct receipt.
  json many = sample;
  many["items"] = json::array();
  for (int i = 0; i < 60; ++i)
    many["items"].push_back(sample["items"][i % 4]);
  auto long_receipt = render_template(*receipt_template, fonts(), many, 576, kNow);
  ASSERT_TRUE(long_receipt.has_value()) << long_receipt.error().message;
  // Too many for a roll are refused.
  for (int i = 0; i < 400; ++i)
    many["items"].push_back(sample["items"][i % 4]);
  // 460 items go past the paper-length limit, so the kind is TooLarge.
  auto too_many = render_template(*receipt_template, fonts(), many, 576, kNow);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind, RenderError::Kind::TooLarge);
}

TEST_F(Layout, BuiltInTemplatesRenderWithTheirSamples) {
  const auto store = TemplateStore::load(std::nullopt);
  const auto test_page = store.get("test-page");
  ASSERT_TRUE(test_page);
  // The test page's first block is compared dot by dot over its 78 logo rows, centred at 8 + 150.
  auto page = render_template(*test_page, fonts(), test_page->document.sample, 576, kNow);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  // The first block is the logo at 260 dots, centred in the content.
  const Canvas logo =
      load_picture(*Builtins::embedded().logo, 260, 560, PictureMode::automatic).value();
  Canvas top(576, 78);
  top.paste(logo, 8 + 150, 0);
  for (std::uint32_t y = 0; y < 78; ++y)
    for (std::uint32_t x = 0; x < 576; ++x)
      ASSERT_EQ(page->get(x, y), top.get(x, y)) << x << "," << y;

  const auto dispense = store.get("dispense-receipt");
  ASSERT_TRUE(dispense);
  auto receipt_canvas = render_template(*dispense, fonts(), dispense->document.sample, 576, kNow);
  ASSERT_TRUE(receipt_canvas.has_value()) << receipt_canvas.error().message;
  EXPECT_GT(receipt_canvas->height(), 1500u);

  json without_items = dispense->document.sample;
  // Dropping items from the sample must fail the required check with MissingFields.
  without_items.erase("items");
  auto missing = render_template(*dispense, fonts(), without_items, 576, kNow);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing required fields: items");
  EXPECT_EQ(missing.error().kind, RenderError::Kind::MissingFields);
}

TEST_F(Layout, ConcurrentRendersGiveTheSameReceipt) {
  const auto store = TemplateStore::load(std::nullopt);
  const auto dispense = store.get("dispense-receipt");
  const json& data = dispense->document.sample;
  const Canvas reference = render_template(*dispense, fonts(), data, 576, kNow).value();
  // A failed render leaves a default Canvas in its slot, so the comparison below catches it.
  std::vector<Canvas> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = render_template(*dispense, fonts(), data, 576, kNow);
      if (r) results[i] = std::move(*r);
    });
  for (auto& t : threads)
    t.join();
  for (const Canvas& c : results)
    EXPECT_EQ(c, reference);
}

TEST(Place, AlignsOrRefuses) {
  Canvas piece(4, 2);
  piece.fill_rect(0, 0, 4, 2);
  // A 4-wide piece on 11 dots sits at 0 for left, (11 − 4) / 2 = 3 for centre and 7 for right. The
  // canvas keeps the piece's height.
  for (auto [align, x] : {std::pair{Align::Left, 0}, {Align::Center, 3}, {Align::Right, 7}}) {
    const Canvas placed = place(piece, 11, align, "piece").value();
    EXPECT_EQ(placed.width(), 11u);
    EXPECT_EQ(placed.height(), 2u);
    EXPECT_TRUE(placed.get(x, 0) && placed.get(x + 3, 1) && !placed.get(x - 1, 0) &&
                !placed.get(x + 4, 0));
  }
  // The name passed in heads the TooWide message.
  EXPECT_EQ(
      place(piece, 3, Align::Left, "piece").error(),
      (RenderError{RenderError::Kind::TooWide, "piece needs 4 dots but only 3 are available"}));
}

}  // namespace
}  // namespace tp
