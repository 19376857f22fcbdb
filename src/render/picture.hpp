#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "canvas/canvas.hpp"

namespace tp {

// A picture that could not be decoded, with the decoder's message.
struct PictureError {
  std::string message;
  bool operator==(const PictureError&) const = default;
};

// How colours become black and white. `automatic` picks `silhouette` for
// pictures with transparency and `dither` for opaque ones.
enum class PictureMode { automatic, silhouette, threshold, dither };

// Decodes a PNG (any depth and colour type) and converts it to a canvas
// `requested_width` wide (or its own width), never wider than
// `available_width`, keeping the aspect ratio; shrinking and enlarging use
// separable Lanczos-3 resampling.
std::expected<Canvas, PictureError> load_picture(std::span<const std::uint8_t> bytes,
                                                 std::optional<std::uint32_t> requested_width,
                                                 std::uint32_t available_width, PictureMode mode);

}  // namespace tp
