#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "canvas/canvas.hpp"

namespace tp {

// A font that could not be loaded, with the rasteriser's message.
struct FontError {
  std::string message;
  bool operator==(const FontError&) const = default;
};

enum class TextAlign { left, center, right };

// How a piece of text is set: `size` is the em height in dots; `mono` wins
// over `bold` (the mono face is always the bold one).
struct FontStyle {
  std::uint32_t size = 22;
  bool bold = false;
  bool mono = false;
  TextAlign align = TextAlign::left;
  bool operator==(const FontStyle&) const = default;
};

// The three built-in faces (regular, bold, mono) with a cache of rasterised
// glyphs. Load it once and share it: every method is safe to call from any
// number of threads at once.
class Fonts {
 public:
  // Loads the embedded fonts in the order regular, bold, mono; the first that
  // fails stops loading with the rasteriser's message.
  static std::expected<std::shared_ptr<const Fonts>, FontError> load();
  // Same from given TrueType bytes, which must outlive the returned object.
  static std::expected<std::shared_ptr<const Fonts>, FontError> load(
      std::span<const unsigned char> regular, std::span<const unsigned char> bold,
      std::span<const unsigned char> mono);

  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  struct Impl;

 private:
  explicit Fonts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend Canvas draw_text(const Fonts&, std::string_view, const FontStyle&, std::uint32_t);
  friend std::expected<Canvas, std::uint64_t> draw_text_limited(const Fonts&, std::string_view,
                                                                const FontStyle&, std::uint32_t,
                                                                std::uint64_t);
  friend std::uint32_t measure_text(const Fonts&, std::string_view, const FontStyle&,
                                    std::uint32_t);
};

// Lays `text` out in lines that fit `width` and draws it black on a canvas
// exactly `width` wide and ceil(lines × 1.362 × size) high (0 for "").
Canvas draw_text(const Fonts& fonts, std::string_view text, const FontStyle& style,
                 std::uint32_t width);

// draw_text, unless the text needs more than `max_height` rows: then nothing
// is drawn and the error is the height it needs. Lets callers refuse text that
// would take absurd amounts of memory before it is allocated.
std::expected<Canvas, std::uint64_t> draw_text_limited(const Fonts& fonts, std::string_view text,
                                                       const FontStyle& style, std::uint32_t width,
                                                       std::uint64_t max_height);

// The width the text really takes when wrapped at `max_width` and set
// left-aligned: the right edge of its rightmost glyph, at most `max_width`.
std::uint32_t measure_text(const Fonts& fonts, std::string_view text, const FontStyle& style,
                           std::uint32_t max_width);

}  // namespace tp
