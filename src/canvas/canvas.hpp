#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tp {

// A failure to encode a canvas, with the encoder's message.
struct CanvasError {
  std::string message;
  bool operator==(const CanvasError&) const = default;
};

// A one-bit raster: one byte per dot (1 = black, 0 = white), rows top to
// bottom. A canvas with width or height 0 holds no pixels and is how renderers
// say "nothing here". Writes outside the canvas are silently dropped.
class Canvas {
 public:
  Canvas() = default;
  // An all-white canvas of the given size.
  Canvas(std::uint32_t width, std::uint32_t height);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  bool empty() const { return pixels_.empty(); }
  // Row-major dots, exactly width × height bytes of 0 or 1.
  std::span<const std::uint8_t> pixels() const { return pixels_; }

  // True when the dot is black; dots outside the canvas read as white.
  bool get(std::int32_t x, std::int32_t y) const;
  // Blackens the dot; does nothing outside the canvas.
  void set(std::int32_t x, std::int32_t y);
  // Blackens the clipped rectangle of w × h dots whose top-left corner is (x, y).
  void fill_rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);
  // ORs the black dots of `source` into this canvas with its top-left corner at (x, y).
  void paste(const Canvas& source, std::int32_t x, std::int32_t y);
  // Flips every dot.
  void invert();

  // Lays non-empty parts one below the other, `gap` white rows apart, on a
  // canvas `width` wide, each with its left edge at `x`; parts reaching past
  // the right edge are cut there.
  static Canvas stack(std::span<const Canvas> parts, std::uint32_t width, std::uint32_t gap,
                      std::int32_t x = 0);

  // Bytes per packed row: ceil(width / 8), as the 16-bit field of a raster command.
  std::uint16_t bytes_per_row() const;
  // Rows packed MSB-first (bit 7 of byte 0 is dot 0), 1 = black, unused low
  // bits of each row's last byte are 0.
  std::vector<std::uint8_t> to_raster_rows() const;
  // An 8-bit greyscale PNG (black 0, white 255) of max(width,1) × max(height,1).
  std::expected<std::vector<std::uint8_t>, CanvasError> to_png() const;

  bool operator==(const Canvas&) const = default;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace tp
