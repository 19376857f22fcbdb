#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "canvas/canvas.hpp"
#include "expr/expr.hpp"
#include "jinja/context.hpp"
#include "render/text.hpp"
#include "template/store.hpp"
#include "template/template.hpp"

namespace tp {

// Why a receipt could not be rendered. `message` is the complete text shown to
// whoever asked for the receipt.
struct RenderError {
  enum class Kind {
    MissingFields,    // required data fields absent or null
    Expression,       // a text or condition failed to evaluate
    AssetMissing,     // an image names an asset the template does not have
    AssetUnreadable,  // an asset is not a picture we can draw
    Code,             // a QR code or barcode value cannot be encoded
    TooWide,          // a piece does not fit the width it was given
    TooLarge,         // beyond the renderer's limits (paper length, text size, nesting)
  };
  Kind kind;
  std::string message;

  // "missing required fields: " + the paths joined by ", "
  static RenderError missing_fields(std::span<const std::string> paths);
  // "in " + quoted source + ": " + message
  static RenderError expression(std::string_view source, std::string_view message);
  // "asset " + quoted name + " is not part of the template"
  static RenderError asset_missing(std::string_view name);
  // "asset " + quoted name + ": " + message
  static RenderError asset_unreadable(std::string_view name, std::string_view message);
  // the encoder's message alone
  static RenderError code(std::string message);
  // what + " needs " + needed + " dots but only " + available + " are available"
  static RenderError too_wide(std::string_view what, std::uint64_t needed, std::uint64_t available);
  static RenderError too_large(std::string message);

  bool operator==(const RenderError&) const = default;
};

// Limits that keep a hostile or mistaken template or job from exhausting
// memory. A receipt longer than kMaxReceiptRows (5 m of paper at 8 dots per
// millimetre, more than most rolls hold) is refused before it is drawn.
inline constexpr std::uint32_t kMaxReceiptRows = 40'000;
// Widest print area accepted (a 51 cm head; receipt heads are 384 to 832 dots).
inline constexpr std::uint32_t kMaxPrintWidth = 4'096;
// Largest text size (em height) in dots.
inline constexpr std::uint32_t kMaxTextSize = 1'000;
// Deepest nesting of block lists through columns, each and when.
inline constexpr std::uint32_t kMaxNesting = 64;
// Most blocks one render may lay out, counting every iteration of `each`.
inline constexpr std::uint64_t kMaxBlocks = 200'000;
// Largest picture asset decoded, in pixels.
inline constexpr std::uint64_t kMaxPicturePixels = 16'777'216;

using AssetMap = std::map<std::string, AssetBytes, std::less<>>;

// What the blocks of one list are rendered with. Everything it points to
// belongs to one render_template call; nothing is shared between renders
// except the read-only fonts and template.
struct LayoutScope {
  const Fonts* fonts;
  const expr::Environment* env;
  const jinja::Context* names;  // the evaluation context, with any `each` layers
  const AssetMap* assets;
  std::uint32_t template_gap;
  std::uint32_t depth = 0;                   // nesting level of the list being rendered
  std::uint64_t top = 0;                     // row of the receipt at which this list starts
  std::uint64_t* blocks_laid_out = nullptr;  // per-render count, checked against kMaxBlocks
};

// Renders a template with one job's data into a receipt `printer_width` dots
// wide (or the template's own width). Pure: safe to call from many threads at
// once with the same template and fonts.
std::expected<Canvas, RenderError> render_template(const LoadedTemplate& loaded, const Fonts& fonts,
                                                   const nlohmann::json& data,
                                                   std::uint32_t printer_width,
                                                   std::chrono::system_clock::time_point now);

// Lays one list of blocks out top to bottom at `width`, `gap` rows apart.
std::expected<Canvas, RenderError> render_blocks(std::span<const Block> blocks,
                                                 const LayoutScope& scope, std::uint32_t width,
                                                 std::uint32_t gap);

// Puts `piece` on a canvas `width` wide, aligned horizontally; TooWide (what)
// when it does not fit.
std::expected<Canvas, RenderError> place(const Canvas& piece, std::uint32_t width, Align align,
                                         std::string_view what);

// The `required` paths absent from `data` (a step that is not an object, a
// missing key, or a final null), in the order given.
std::vector<std::string> missing_fields(std::span<const std::string> required,
                                        const nlohmann::json& data);

}  // namespace tp
