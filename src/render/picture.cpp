/*
 * Turns PNG bytes into a one-bit canvas for printing. decode expands any PNG to 8-bit RGBA with
 * libspng and notes whether it carried transparency. load_picture fits the width to the requested
 * and available widths, keeps the aspect ratio, and resamples with a separable Lanczos-3 filter
 * when the size changes. It then sets dots by alpha silhouette, by a lightness threshold, or by
 * Floyd–Steinberg dithering, with automatic mode picking silhouette for images with alpha and
 * dithering otherwise.
 */
#include "render/picture.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace tp {

namespace {

// Frees the libspng context on every return path of decode.
struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngPtr = std::unique_ptr<spng_ctx, SpngDeleter>;

PictureError spng_error(int code) {
  return PictureError{spng_strerror(code)};
}

struct Rgba {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool had_alpha = false;
  std::vector<std::uint8_t> data;  // width × height × 4
};

std::expected<Rgba, PictureError> decode(std::span<const std::uint8_t> bytes) {
  SpngPtr ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(PictureError{"out of memory"});
  // libspng keeps failing with the first error once one occurred, so every
  // step reports the code it got and stops.
  static const std::uint8_t kNothing = 0;
  // An empty span gets a pointer to kNothing instead of its own data pointer, while the size
  // passed stays 0.
  if (int err =
          spng_set_png_buffer(ctx.get(), bytes.empty() ? &kNothing : bytes.data(), bytes.size()))
    return std::unexpected(spng_error(err));
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(spng_error(err));
  Rgba out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  // A zero-sized image returns with empty data, and load_picture turns it into a 0×0 canvas.
  if (out.width == 0 || out.height == 0) return out;
  std::size_t size = 0;
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return std::unexpected(spng_error(err));
  out.data.resize(size);
  // SPNG_DECODE_TRNS applies a tRNS chunk, so colour-keyed pixels come out with alpha 0 in the
  // RGBA buffer.
  if (int err =
          spng_decode_image(ctx.get(), out.data.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return std::unexpected(spng_error(err));
  spng_trns trns{};
  // Alpha counts as present for the two alpha colour types, or when spng_get_trns succeeds,
  // meaning a tRNS chunk exists.
  out.had_alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA ||
                  ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
                  spng_get_trns(ctx.get(), &trns) == 0;
  return out;
}

// Computes sinc(x)·sinc(x/3) inside |x| < 3 and 0 outside; sinc(0) is defined as 1 to avoid
// dividing by zero.
float lanczos3(float x) {
  constexpr float kSupport = 3.0f;
  auto sinc = [](float t) {
    if (t == 0.0f) return 1.0f;
    const float a = t * std::numbers::pi_v<float>;
    return std::sin(a) / a;
  };
  return std::fabs(x) < kSupport ? sinc(x) * sinc(x / kSupport) : 0.0f;
}

// Normalised Lanczos-3 weights mapping `in` samples onto `out` samples; the
// kernel widens by the reduction factor when shrinking.
struct Taps {
  std::uint32_t first;
  std::vector<float> weights;
};

// Example: in = 100, out = 50 gives ratio 2, scale 2 and support 6. Output 0 is centred at 1.0 and
// takes taps 0..6, weighted at (i − 0.5)/2. When enlarging, scale stays 1 and support stays 3.
std::vector<Taps> taps(std::uint32_t in, std::uint32_t out) {
  std::vector<Taps> result(out);
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float scale = std::max(ratio, 1.0f);
  const float support = 3.0f * scale;
  for (std::uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    // left is clamped into [0, in−1] and right into [left+1, in], so every output has at least one
    // tap inside the input.
    const auto left = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(centre - support)), 0, std::int64_t{in} - 1);
    const auto right = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, std::int64_t{in});
    // Subtracting 0.5 measures distances between pixel centres in input coordinates.
    const float at = centre - 0.5f;
    Taps& t = result[o];
    t.first = static_cast<std::uint32_t>(left);
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = lanczos3((static_cast<float>(i) - at) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Normalising makes the weights sum to 1, so a flat colour keeps its value after resampling.
    for (float& w : t.weights)
      w /= sum;
  }
  return result;
}

// Vertical pass first into unclamped floats, then the horizontal pass, whose
// results are clamped and rounded back to bytes.
std::vector<std::uint8_t> resize(const Rgba& img, std::uint32_t width, std::uint32_t height) {
  const auto vtaps = taps(img.height, height);
  // The intermediate image keeps the source width and already has the target height.
  std::vector<float> mid(std::size_t{img.width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = vtaps[y];
    for (std::uint32_t x = 0; x < img.width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const std::uint8_t* p = &img.data[((t.first + i) * img.width + x) * 4];
        for (int c = 0; c < 4; ++c)
          acc[c] += static_cast<float>(p[c]) * t.weights[i];
      }
      float* dst = &mid[(std::size_t{y} * img.width + x) * 4];
      std::copy(acc, acc + 4, dst);
    }
  }
  const auto htaps = taps(img.width, width);
  std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = htaps[x];
      float acc[4] = {0, 0, 0, 0};
      for (std::size_t i = 0; i < t.weights.size(); ++i) {
        const float* p = &mid[(std::size_t{y} * img.width + t.first + i) * 4];
        for (int c = 0; c < 4; ++c)
          acc[c] += p[c] * t.weights[i];
      }
      std::uint8_t* dst = &out[(std::size_t{y} * width + x) * 4];
      for (int c = 0; c < 4; ++c)
        dst[c] = static_cast<std::uint8_t>(std::round(std::clamp(acc[c], 0.0f, 255.0f)));
    }
  }
  return out;
}

}  // namespace

std::expected<Canvas, PictureError> load_picture(std::span<const std::uint8_t> bytes,
                                                 std::optional<std::uint32_t> requested_width,
                                                 std::uint32_t available_width, PictureMode mode) {
  auto decoded = decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const Rgba& img = *decoded;
  if (img.width == 0 || img.height == 0) return Canvas(0, 0);

  // Example: a 600×300 image with no requested width and 384 dots available gives width 384 and
  // height 300·384/600 = 192. An available width of 0 is treated as 1, and the height is floored
  // but at least 1.
  std::uint32_t width = requested_width.value_or(img.width);
  width = std::min(width, std::max<std::uint32_t>(available_width, 1));
  width = std::max<std::uint32_t>(width, 1);
  const std::uint64_t scaled = std::uint64_t{img.height} * width / img.width;
  const auto height = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(scaled, 1, UINT32_MAX));

  // When the size is unchanged, resized stays empty and the decoded pixels are used directly.
  const std::vector<std::uint8_t> resized = width == img.width && height == img.height
                                                ? std::vector<std::uint8_t>{}
                                                : resize(img, width, height);
  const std::vector<std::uint8_t>& rgba = resized.empty() ? img.data : resized;

  if (mode == PictureMode::automatic)
    mode = img.had_alpha ? PictureMode::silhouette : PictureMode::dither;

  const std::size_t count = std::size_t{width} * height;
  Canvas canvas(width, height);
  // Silhouette ignores colour: only alpha ≥ 128 sets a dot.
  if (mode == PictureMode::silhouette) {
    for (std::size_t i = 0; i < count; ++i)
      if (rgba[i * 4 + 3] >= 128)
        canvas.set(static_cast<std::int32_t>(i % width), static_cast<std::int32_t>(i / width));
    return canvas;
  }

  // Lightness of each pixel laid on white paper.
  std::vector<float> light(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &rgba[i * 4];
    const float a = static_cast<float>(p[3]) / 255.0f;
    // Blends with white paper: alpha 0 gives 255, and opaque pixels give BT.601 luma.
    light[i] = (1.0f - a) * 255.0f +
               (0.299f * static_cast<float>(p[0]) + 0.587f * static_cast<float>(p[1]) +
                0.114f * static_cast<float>(p[2])) *
                   a;
  }

  // Threshold sets a dot wherever the blended lightness is below the midpoint 128.
  if (mode == PictureMode::threshold) {
    for (std::size_t i = 0; i < count; ++i)
      if (light[i] < 128.0f)
        canvas.set(static_cast<std::int32_t>(i % width), static_cast<std::int32_t>(i / width));
    return canvas;
  }

  // Floyd–Steinberg in reading order; errors are diffused unclamped.
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = std::size_t{y} * width + x;
      const float v = light[i];
      const bool black = v < 128.0f;
      if (black) canvas.set(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
      // Error is the lightness lost by the choice. Example: v = 200 prints white, so e = −55 and
      // the right neighbour receives −55·7/16 ≈ −24.1.
      const float e = black ? v : v - 255.0f;
      const bool has_right = x + 1 < width;
      const bool has_below = y + 1 < height;
      if (has_right) light[i + 1] += e * 7.0f / 16.0f;
      if (has_below) {
        // The below-left, below and below-right neighbours get 3/16, 5/16 and 1/16 of the error,
        // and edge pixels simply skip missing neighbours.
        if (x > 0) light[i + width - 1] += e * 3.0f / 16.0f;
        light[i + width] += e * 5.0f / 16.0f;
        if (has_right) light[i + width + 1] += e * 1.0f / 16.0f;
      }
    }
  }
  return canvas;
}

}  // namespace tp
