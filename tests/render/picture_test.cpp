/*
 * Builds PNGs in memory from a small spec with libspng, decodes them through load_picture at a
 * requested and available width in one of the picture modes, and compares the canvas, drawn as
 * rows of '#' for set dots and '.' for clear ones, with expected art. The tests cover target
 * sizing, silhouette versus threshold and dither, each PNG colour type, rounding in Lanczos
 * resampling and the decoder's error messages. They also cover the cache, which hands back one
 * shared canvas for the same byte buffer, width and mode.
 */
#include "render/picture.hpp"
#include "render/picture_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tp {
namespace {

// Defaults to a 1×1 8-bit RGBA image; tests fill it by aggregate initialisation in field order:
// width, height, colour type, bit depth, pixels, palette, tRNS.
struct PngSpec {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint8_t color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  std::uint8_t bit_depth = 8;
  std::vector<std::uint8_t> pixels;                  // in the PNG's own layout
  std::vector<std::array<std::uint8_t, 3>> palette;  // indexed colour only
  std::vector<std::uint8_t> trns;                    // palette alphas, or a grey/RGB key
};

// Encodes the spec to an in-memory PNG, failing the current test through EXPECT_EQ if libspng
// rejects the header, a chunk or the pixel data; the bytes are returned anyway.
std::vector<std::uint8_t> encode(const PngSpec& s) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = s.width;
  ihdr.height = s.height;
  ihdr.bit_depth = s.bit_depth;
  ihdr.color_type = s.color_type;
  EXPECT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (!s.palette.empty()) {
    spng_plte plte{};
    plte.n_entries = static_cast<std::uint32_t>(s.palette.size());
    // PLTE carries only RGB, so alpha is fixed at 255 here; per-entry transparency goes in the
    // tRNS chunk below.
    for (std::size_t i = 0; i < s.palette.size(); ++i)
      plte.entries[i] = {s.palette[i][0], s.palette[i][1], s.palette[i][2], 255};
    EXPECT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (!s.trns.empty()) {
    spng_trns trns{};
    // For indexed images tRNS lists one alpha per palette entry, in order; for grey the first
    // value is the single grey level treated as transparent.
    if (s.color_type == SPNG_COLOR_TYPE_INDEXED) {
      trns.n_type3_entries = static_cast<std::uint32_t>(s.trns.size());
      std::copy(s.trns.begin(), s.trns.end(), trns.type3_alpha);
    } else if (s.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
      trns.gray = s.trns[0];
    }
    EXPECT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  EXPECT_EQ(
      spng_encode_image(ctx, s.pixels.data(), s.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
      0);
  std::size_t len = 0;
  int err = 0;
  // The caller owns the encoded buffer, so it is copied into the vector and released with
  // std::free before the context is freed.
  auto* buf = static_cast<std::uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
  std::vector<std::uint8_t> out(buf, buf + len);
  std::free(buf);
  spng_ctx_free(ctx);
  return out;
}

PngSpec rgba(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  PngSpec s{w, h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {}, {}, {}};
  // std::size_t{w} widens before multiplying, so w*h can't wrap in 32 bits; each pixel repeats the
  // four RGBA bytes.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
    s.pixels.insert(s.pixels.end(), px.begin(), px.end());
  return s;
}

PngSpec grey_rgb(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  PngSpec s{w, h, SPNG_COLOR_TYPE_TRUECOLOR, 8, {}, {}, {}};
  // Three equal samples per pixel give an opaque grey of level v.
  s.pixels.assign(std::size_t{w} * h * 3, v);
  return s;
}

// One string per canvas row, so expected pictures read as small text art.
std::vector<std::string> art(const Canvas& c) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < c.height(); ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < c.width(); ++x)
      row += c.get(static_cast<int>(x), static_cast<int>(y)) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// Expects decoding to succeed; gtest streams the message only when the check fails, so c.error()
// is reached only then, and a failure yields an empty default Canvas that also fails the caller's
// comparison.
Canvas load(const PngSpec& s, std::optional<std::uint32_t> width, std::uint32_t available,
            PictureMode mode) {
  auto c = load_picture(encode(s), width, available, mode);
  EXPECT_TRUE(c.has_value()) << c.error().message;
  return c.value_or(Canvas());
}

// A logo-sized picture: opaque on the left half (dark and white stripes),
// transparent on the right.
PngSpec logo() {
  // At 612×184, a width of 260 gives a height of 184·260/612 ≈ 78.2, which the sizing test expects
  // as 78.
  PngSpec s{612, 184, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {}, {}, {}};
  for (std::uint32_t y = 0; y < 184; ++y)
    for (std::uint32_t x = 0; x < 612; ++x) {
      const bool opaque = x < 306;
      // Stripes are 46 rows tall: rows 0–45 and 92–137 have level 30, rows 46–91 and 138–183 level
      // 255.
      const std::uint8_t v = (y / 46) % 2 ? 255 : 30;
      s.pixels.insert(s.pixels.end(), {v, v, v, static_cast<std::uint8_t>(opaque ? 255 : 0)});
    }
  return s;
}

TEST(Picture, TargetSizeFollowsRequestAndAvailableWidth) {
  const auto png = encode(logo());
  struct Case {
    std::optional<std::uint32_t> requested;
    std::uint32_t available, width, height;
  };
  // Expected sizes keep the aspect ratio: no request takes the available 560 (168 high); 1000
  // available leaves the natural 612×184; a request of 900 is capped at 576 (≈173.2 → 173); a zero
  // requested or available width still gives 1×1.
  for (const Case& c : {Case{260, 576, 260, 78}, Case{std::nullopt, 560, 560, 168},
                        Case{std::nullopt, 1000, 612, 184}, Case{900, 576, 576, 173},
                        Case{0, 576, 1, 1}, Case{500, 0, 1, 1}}) {
    auto canvas = load_picture(png, c.requested, c.available, PictureMode::automatic);
    ASSERT_TRUE(canvas.has_value());
    EXPECT_EQ(canvas->width(), c.width);
    EXPECT_EQ(canvas->height(), c.height);
  }
  // A single black dot requested at width 0 survives as one set dot.
  const Canvas dot = load(rgba(1, 1, {0, 0, 0, 255}), 0, 576, PictureMode::automatic);
  EXPECT_EQ(art(dot), std::vector<std::string>{"#"});
}

TEST(Picture, AutoUsesTheSilhouetteOfTransparentPictures) {
  // At scale 260/612, x 10 and 120 map into the opaque half (source about 24 and 282), 140 and 250
  // into the transparent half; rows 5 and 20 come from a dark and a white stripe (source about 12
  // and 47).
  const Canvas c = load(logo(), 260, 576, PictureMode::automatic);
  // Opaque stripes are black whatever their colour, transparency is white.
  for (int y : {5, 20, 30, 60, 70}) {
    EXPECT_TRUE(c.get(10, y)) << y;
    EXPECT_TRUE(c.get(120, y)) << y;
    EXPECT_FALSE(c.get(140, y)) << y;
    EXPECT_FALSE(c.get(250, y)) << y;
  }
  // Under threshold the white stripes stay white.
  const Canvas t = load(logo(), 260, 576, PictureMode::threshold);
  EXPECT_TRUE(t.get(10, 5));
  EXPECT_FALSE(t.get(10, 30));
  EXPECT_FALSE(t.get(200, 5));
}

TEST(Picture, ModesOnSmallPictures) {
  struct Case {
    const char* name;
    PngSpec png;
    PictureMode mode;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // Error diffusion, worked by hand: 100 → black (e 100), 143.75 → white
      // (e −111.25), 51.33 → black.
      {"dither row", grey_rgb(3, 1, 100), PictureMode::dither, {"#.#"}},
      {"auto opaque dithers", grey_rgb(2, 2, 100), PictureMode::automatic, {"#.", "##"}},
      {"threshold dark", grey_rgb(3, 2, 100), PictureMode::threshold, {"###", "###"}},
      {"threshold light", grey_rgb(3, 2, 200), PictureMode::threshold, {"...", "..."}},
      {"silhouette of opaque white",
       rgba(2, 1, {255, 255, 255, 255}),
       PictureMode::silhouette,
       {"##"}},
      {"silhouette of faint alpha", rgba(2, 1, {0, 0, 0, 127}), PictureMode::silhouette, {".."}},
      {"threshold lays transparency on white",
       rgba(2, 1, {0, 0, 0, 0}),
       PictureMode::threshold,
       {".."}},
      {"dither of transparency", rgba(2, 1, {0, 0, 0, 0}), PictureMode::dither, {".."}},
  };
  // No width is requested and 576 exceeds every case, so each loads at its natural size.
  for (const Case& c : cases)
    EXPECT_EQ(art(load(c.png, std::nullopt, 576, c.mode)), c.expected) << c.name;
}

TEST(Picture, EveryColourTypeDecodesAndTransparencyMeansSilhouette) {
  // Indexed, 2 bits per pixel: index 0 opaque white, 1 transparent white.
  PngSpec indexed{
      4, 1, SPNG_COLOR_TYPE_INDEXED, 2, {0b00010001}, {{255, 255, 255}, {255, 255, 255}}, {255, 0}};
  // The byte 0b00010001 holds four 2-bit indices 0,1,0,1 from the high bits down, so opaque and
  // transparent entries alternate; automatic takes the silhouette and ignores that both entries
  // are white.
  EXPECT_EQ(art(load(indexed, std::nullopt, 576, PictureMode::automatic)),
            std::vector<std::string>{"#.#."});
  // Grey with a tRNS key: the keyed grey is transparent.
  PngSpec keyed{3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 8, {10, 250, 10}, {}, {250}};
  // Level 10 is opaque and prints as set; 250 equals the key in trns[0] and prints as clear.
  EXPECT_EQ(art(load(keyed, std::nullopt, 576, PictureMode::automatic)),
            std::vector<std::string>{"#.#"});
  // Grey and alpha.
  PngSpec ga{2, 1, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8, {255, 200, 0, 10}, {}, {}};
  // Colour doesn't count in the silhouette: grey 255 at alpha 200 is set, black at alpha 10 stays
  // clear.
  EXPECT_EQ(art(load(ga, std::nullopt, 576, PictureMode::automatic)),
            std::vector<std::string>{"#."});
  // Opaque 16-bit grey dithers like its 8-bit equivalent.
  PngSpec deep{3, 1, SPNG_COLOR_TYPE_GRAYSCALE, 16, {}, {}, {}};
  // 100·257 = 25700 is level 100 scaled to 16 bits (255·257 = 65535), so the art matches the 8-bit
  // dither row.
  const std::uint16_t sample = 100 * 257;  // host order, as the encoder takes it
  for (int i = 0; i < 3; ++i) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sample);
    deep.pixels.insert(deep.pixels.end(), b, b + 2);
  }
  EXPECT_EQ(art(load(deep, std::nullopt, 576, PictureMode::automatic)),
            std::vector<std::string>{"#.#"});
  // 1-bit grey.
  PngSpec bits{8, 1, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0b10100000}, {}, {}};
  // Bits read from the high end are 1,0,1,0,0,0,0,0, a 1 being white and a 0 black.
  EXPECT_EQ(art(load(bits, std::nullopt, 576, PictureMode::threshold)),
            std::vector<std::string>{".#.#####"});
}

TEST(Picture, LanczosResamplingRoundsToNearest) {
  // Halving two pixels weighs both equally: alpha 127.5 rounds to 128 (black
  // under silhouette), 127 stays white.
  PngSpec half{2, 1, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, {0, 0, 0, 0, 0, 0, 0, 255}, {}, {}};
  // Width 1 halves the 2×1 image; pixels[7] is the second pixel's alpha, so 0 and 255 average to
  // 127.5.
  EXPECT_EQ(art(load(half, 1, 576, PictureMode::silhouette)), std::vector<std::string>{"#"});
  // 254 brings the average to exactly 127, below the level that came out set above.
  half.pixels[7] = 254;
  EXPECT_EQ(art(load(half, 1, 576, PictureMode::silhouette)), std::vector<std::string>{"."});

  // Normalised weights keep a uniform picture uniform, up and down.
  for (auto [size, target] : {std::pair{10u, 23u}, {37u, 5u}, {7u, 7u}}) {
    const Canvas c = load(grey_rgb(size, size, 100), target, 576, PictureMode::threshold);
    EXPECT_EQ(c.width(), target);
    EXPECT_EQ(c.height(), target);
    EXPECT_THAT(c.pixels(), ::testing::Each(1));
  }
  // Enlarging a hard edge rings (Lanczos overshoots), but the edge stays put.
  PngSpec edge{4, 1, SPNG_COLOR_TYPE_TRUECOLOR, 8, {}, {}, {}};
  // Two black pixels then two white; width 8 doubles the height to 2, and the overshoot near the
  // edge must not cross the threshold on either side.
  for (std::uint8_t v : {0, 0, 255, 255})
    edge.pixels.insert(edge.pixels.end(), {v, v, v});
  EXPECT_EQ(art(load(edge, 8, 576, PictureMode::threshold)),
            (std::vector<std::string>{"####....", "####...."}));
}

TEST(Picture, UndecodableBytesGiveTheDecodersMessage) {
  // 64 bytes that open with the GIF signature instead of PNG's.
  std::vector<std::uint8_t> text(64, 0);
  std::copy_n("GIF89a", 6, text.begin());
  EXPECT_EQ(load_picture(text, std::nullopt, 576, PictureMode::automatic).error().message,
            "invalid signature");
  // An empty buffer and a PNG cut in half both run out of input before decoding ends.
  EXPECT_EQ(load_picture({}, std::nullopt, 576, PictureMode::automatic).error().message,
            "end of stream");
  auto png = encode(logo());
  png.resize(png.size() / 2);
  EXPECT_EQ(load_picture(png, std::nullopt, 576, PictureMode::automatic).error().message,
            "end of stream");
}

// The cache answers only for the very bytes it decoded (and the same width and
// mode); equal-looking requests on other bytes are decoded afresh.
TEST(PictureCache, ReusesAPictureOnlyForTheSameBytesWidthAndMode) {
  // The cache takes the bytes through a shared pointer; the same pointer is reused for each lookup
  // below.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(encode(logo()));
  auto first = cached_picture(bytes, 260, 576, PictureMode::automatic);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, *load_picture(*bytes, 260, 576, PictureMode::automatic));
  auto again = cached_picture(bytes, 260, 576, PictureMode::automatic);
  ASSERT_TRUE(again.has_value());
  // A hit returns the very same canvas object, so the pointers compare equal, not just the
  // pictures.
  EXPECT_EQ(first->get(), again->get());

  // Changing only the width or only the mode gives a different canvas.
  EXPECT_NE(cached_picture(bytes, 130, 576, PictureMode::automatic)->get(), first->get());
  EXPECT_NE(cached_picture(bytes, 260, 576, PictureMode::dither)->get(), first->get());

  // New bytes for the same asset (a reloaded template) get their own picture.
  auto other = std::make_shared<const std::vector<std::uint8_t>>(encode(grey_rgb(8, 8, 100)));
  auto replaced = cached_picture(other, 260, 576, PictureMode::automatic);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(**replaced, *load_picture(*other, 260, 576, PictureMode::automatic));

  // These bytes fail the signature check, and the decoder's message comes through cached_picture
  // unchanged.
  auto broken = std::make_shared<const std::vector<std::uint8_t>>(64, 0);
  EXPECT_EQ(cached_picture(broken, 260, 576, PictureMode::automatic).error().message,
            "invalid signature");
}

}  // namespace
}  // namespace tp
