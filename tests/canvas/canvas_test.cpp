/*
 * Tests the one-bit Canvas: pixel access and clipping, paste, fill_rect, invert, vertical
 * stacking, packing into printer raster bytes, and PNG export. from_art and to_art turn rows of
 * '#' and '.' into a canvas and back, so most expectations read as small pictures. decode lists
 * the chunk types taken straight from the PNG bytes, then decodes the image with libspng into
 * 8-bit grey, so the tests check both file layout and pixels.
 */
#include "canvas/canvas.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <string>
#include <vector>

namespace tp {
namespace {

// Builds a canvas from rows of '#' (black) and '.' (white).
Canvas from_art(const std::vector<std::string>& rows) {
  // The width comes from the first row, and an empty list gives a 0 × 0 canvas. Positions past a
  // shorter row's end stay white.
  Canvas c(rows.empty() ? 0 : static_cast<std::uint32_t>(rows[0].size()),
           static_cast<std::uint32_t>(rows.size()));
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      if (rows[y][x] == '#') c.set(static_cast<int>(x), static_cast<int>(y));
  return c;
}

std::vector<std::string> to_art(const Canvas& c) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < c.height(); ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < c.width(); ++x)
      row += c.get(static_cast<int>(x), static_cast<int>(y)) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

TEST(Canvas, NewIsWhiteAndOutsideReadsWhite) {
  Canvas c(3, 2);
  EXPECT_EQ(c.pixels().size(), 6u);
  EXPECT_THAT(c.pixels(), ::testing::Each(0));
  // After invert every in-bounds pixel is black, so a false from get outside the bounds shows that
  // outside reads as white rather than as stored data.
  c.invert();
  // The last pair uses the extreme int values to probe the bounds check at its limits.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {3, 0}, {0, 2}, {INT32_MIN, INT32_MAX}})
    EXPECT_FALSE(c.get(x, y)) << x << "," << y;
}

TEST(Canvas, SetOutsideChangesNothing) {
  Canvas c(4, 3);
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {4, 0}, {0, 3}, {INT32_MAX, INT32_MAX}})
    c.set(x, y);
  // Equality with a fresh canvas shows that none of the out-of-range calls wrote anything.
  EXPECT_EQ(c, Canvas(4, 3));
  c.set(3, 2);
  EXPECT_TRUE(c.get(3, 2));
  // Pixels are stored row-major, one per element: (3, 2) on a 4-wide canvas is index 2 × 4 + 3 =
  // 11.
  EXPECT_EQ(c.pixels()[2 * 4 + 3], 1);
}

TEST(Canvas, PasteIsClippedLogicalOr) {
  Canvas dst = from_art({"#...", "....", "...."});
  const Canvas src = from_art({"######", "#....#", "#....#", "#....#", "######"});
  // At (-1, -1) the 6 × 5 frame's edges fall at x = -1 and 4 and at y = -1 and 3, all outside the
  // 4 × 3 target. Its inside is white, so nothing changes.
  dst.paste(src, -1, -1);  // sticks out on every side
  EXPECT_THAT(to_art(dst), ::testing::ElementsAre("#...", "....", "...."));
  // One row higher, the frame's bottom edge lands on y = 2. Its columns -1..4 clip to 0..3, which
  // blackens the whole last row.
  dst.paste(src, -1, -2);
  EXPECT_THAT(to_art(dst), ::testing::ElementsAre("#...", "....", "####"));

  Canvas black = from_art({"##", "##"});
  black.paste(Canvas(2, 2), 0, 0);  // white never clears
  EXPECT_THAT(to_art(black), ::testing::ElementsAre("##", "##"));
  // Pasting wholly outside the target, and pasting an empty canvas, both leave the target
  // unchanged.
  black.paste(src, 5, 5);
  black.paste(Canvas(), 0, 0);
  EXPECT_THAT(to_art(black), ::testing::ElementsAre("##", "##"));
}

TEST(Canvas, FillRectIsClipped) {
  Canvas c(4, 3);
  // The first rectangle, x -2..1 and y 1..9, clips to columns 0–1 of rows 1–2. The second, x
  // 3..102 and y -5..0, clips to column 3 of row 0.
  c.fill_rect(-2, 1, 4, 9);
  c.fill_rect(3, -5, 100, 6);
  EXPECT_THAT(to_art(c), ::testing::ElementsAre("...#", "##..", "##.."));
}

TEST(Canvas, InvertTwiceRestores) {
  const Canvas original = from_art({"#.#", ".#."});
  Canvas c = original;
  c.invert();
  EXPECT_THAT(to_art(c), ::testing::ElementsAre(".#.", "#.#"));
  c.invert();
  EXPECT_EQ(c, original);
  // A zero-height canvas has no pixels to flip and must still compare equal afterwards.
  Canvas empty(5, 0);
  empty.invert();
  EXPECT_EQ(empty, Canvas(5, 0));
}

TEST(Canvas, StackDropsEmptyPartsAndLeavesGaps) {
  Canvas a(3, 10), b(3, 5);
  a.set(0, 0);
  a.set(2, 9);
  b.set(1, 0);
  b.set(1, 4);
  const Canvas parts[] = {a, Canvas(3, 0), b};
  // With a gap of 4, a fills rows 0–9 and the empty part is dropped without a gap of its own. b
  // then starts at 10 + 4 = 14, for a height of 19. b's dots at rows 0 and 4 land at 14 and 18.
  const Canvas s = Canvas::stack(parts, 3, 4);
  EXPECT_EQ(s.width(), 3u);
  EXPECT_EQ(s.height(), 19u);
  std::vector<std::pair<int, int>> black;
  for (int y = 0; y < 19; ++y)
    for (int x = 0; x < 3; ++x)
      if (s.get(x, y)) black.emplace_back(x, y);
  EXPECT_THAT(black, ::testing::ElementsAre(std::pair{0, 0}, std::pair{2, 9}, std::pair{1, 14},
                                            std::pair{1, 18}));

  // No parts, or only empty ones, give the requested width with zero height.
  EXPECT_EQ(Canvas::stack({}, 576, 4), Canvas(576, 0));
  const Canvas empties[] = {Canvas(10, 0), Canvas(0, 0)};
  EXPECT_EQ(Canvas::stack(empties, 576, 4), Canvas(576, 0));
}

TEST(Canvas, StackCutsWidePartsAndPadsNarrowOnes) {
  const Canvas parts[] = {from_art({"#####"}), from_art({"#"})};
  // The five-dot row is cut to width 3, the one-dot row is padded with white, and one white gap
  // row separates them.
  EXPECT_THAT(to_art(Canvas::stack(parts, 3, 1)), ::testing::ElementsAre("###", "...", "#.."));
}

TEST(Canvas, RasterRowsPackMsbFirst) {
  // 576 dots pack into 576 / 8 = 72 bytes per row, so two rows give 144.
  EXPECT_EQ(Canvas(576, 2).bytes_per_row(), 72);
  EXPECT_EQ(Canvas(576, 2).to_raster_rows().size(), 144u);

  Canvas c(10, 2);
  c.set(0, 0);
  c.set(9, 0);
  c.set(7, 1);
  c.set(8, 1);
  c.invert();
  c.invert();
  EXPECT_EQ(c.bytes_per_row(), 2);
  // Dot 0 is bit 7 of a row's first byte, and width 10 rounds up to two bytes. Row 0 (dots 0 and
  // 9) gives 0x80, 0x40; row 1 (dots 7 and 8) gives 0x01, 0x80.
  EXPECT_THAT(c.to_raster_rows(), ::testing::ElementsAre(0x80, 0x40, 0x01, 0x80));

  Canvas full(10, 1);
  full.invert();  // dots 10–15 do not exist and stay 0
  EXPECT_THAT(full.to_raster_rows(), ::testing::ElementsAre(0xff, 0xc0));
  // Zero width means zero bytes per row, so there is no output whatever the height.
  EXPECT_TRUE(Canvas(0, 3).to_raster_rows().empty());
  EXPECT_EQ(Canvas(0, 3).bytes_per_row(), 0);
}

struct DecodedPng {
  spng_ihdr ihdr{};
  std::vector<std::uint8_t> grey;
  std::vector<std::string> chunks;
};

DecodedPng decode(const std::vector<std::uint8_t>& png) {
  DecodedPng out;
  // Chunk layout straight from the bytes: length, type, data, CRC.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    // The chunk length is big-endian.
    const std::uint32_t len =
        (std::uint32_t{png[at]} << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    out.chunks.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + len;
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  EXPECT_EQ(spng_get_ihdr(ctx, &out.ihdr), 0);
  std::size_t size = 0;
  // SPNG_FMT_G8 asks for one grey byte per pixel whatever the stored format, so size is width ×
  // height.
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_G8, &size), 0);
  out.grey.resize(size);
  EXPECT_EQ(spng_decode_image(ctx, out.grey.data(), size, SPNG_FMT_G8, 0), 0);
  spng_ctx_free(ctx);
  return out;
}

TEST(Canvas, PngIsEightBitGreyWithoutMetadata) {
  const Canvas c = from_art({"#..", ".#.", "..#", "###"});
  const auto png = c.to_png();
  ASSERT_TRUE(png.has_value());
  // Signature and the IHDR chunk of a 3 × 4, 8-bit greyscale, non-interlaced image.
  const std::vector<std::uint8_t> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0,
                                          0,    13,  'I', 'H', 'D',  'R',  0,    0,    0, 3,
                                          0,    0,   0,   4,   8,    0,    0,    0,    0};
  ASSERT_GE(png->size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), png->begin()));

  const auto d = decode(*png);
  // Exactly these three chunks means no ancillary chunks such as text or time were written.
  EXPECT_THAT(d.chunks, ::testing::ElementsAre("IHDR", "IDAT", "IEND"));
  // Black comes out as 0 and white as 255, row by row: the diagonal first, then the all-black
  // bottom row.
  EXPECT_THAT(d.grey, ::testing::ElementsAre(0, 255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0));
}

TEST(Canvas, PngOfEmptyCanvasIsOneWhiteRow) {
  // Each tuple holds the canvas width and height, then the expected PNG width and height. A zero
  // dimension becomes 1, and the image is all white.
  for (auto [w, h, pw, ph] : {std::tuple{576u, 0u, 576u, 1u}, {0u, 7u, 1u, 7u}, {0u, 0u, 1u, 1u}}) {
    const auto png = Canvas(w, h).to_png();
    ASSERT_TRUE(png.has_value());
    const auto d = decode(*png);
    EXPECT_EQ(d.ihdr.width, pw);
    EXPECT_EQ(d.ihdr.height, ph);
    EXPECT_EQ(d.ihdr.bit_depth, 8);
    EXPECT_EQ(d.ihdr.color_type, SPNG_COLOR_TYPE_GRAYSCALE);
    EXPECT_THAT(d.grey, ::testing::Each(255));
    EXPECT_EQ(d.grey.size(), std::size_t{pw} * ph);
  }
}

}  // namespace
}  // namespace tp
