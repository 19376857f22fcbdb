/*
 * Turns a loaded receipt template and its JSON data into one bitmap canvas. render_template checks
 * required fields and widths, builds the expression environment and names, then lay_out walks the
 * block list and block() sends each block to the renderer for its kind. Every renderer gets a
 * LayoutScope whose top is the number of rows already above it, so room() can refuse anything that
 * would push the receipt past kMaxReceiptRows before it is drawn. Columns, each and when call
 * render_blocks again with a deeper depth, and a counter shared through blocks_laid_out caps the
 * number of blocks in the whole template.
 */
#include "render/layout.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "render/picture.hpp"
#include "render/picture_cache.hpp"
#include "render/symbols.hpp"
#include "util/quote.hpp"

namespace tp {

// The paths keep their given order after a fixed prefix, joined by ", ": {"a", "b.c"} gives
// "missing required fields: a, b.c".
RenderError RenderError::missing_fields(std::span<const std::string> paths) {
  std::string message = "missing required fields: ";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) message += ", ";
    message += paths[i];
  }
  return {Kind::MissingFields, std::move(message)};
}

RenderError RenderError::expression(std::string_view source, std::string_view message) {
  std::string text = "in ";
  append_quoted(text, source);
  text += ": ";
  text += message;
  return {Kind::Expression, std::move(text)};
}

RenderError RenderError::asset_missing(std::string_view name) {
  return {Kind::AssetMissing, "asset " + quoted(name) + " is not part of the template"};
}

RenderError RenderError::asset_unreadable(std::string_view name, std::string_view message) {
  return {Kind::AssetUnreadable, "asset " + quoted(name) + ": " + std::string(message)};
}

RenderError RenderError::code(std::string message) {
  return {Kind::Code, std::move(message)};
}

RenderError RenderError::too_wide(std::string_view what, std::uint64_t needed,
                                  std::uint64_t available) {
  return {Kind::TooWide,
          fmt::format("{} needs {} dots but only {} are available", what, needed, available)};
}

RenderError RenderError::too_large(std::string message) {
  return {Kind::TooLarge, std::move(message)};
}

// Walks each dotted path from the root one key at a time. A path is missing when a segment is
// absent, when a value on the way is not an object, or when the final value is JSON null. For
// example, "order.id" is missing in {"order": {"id": null}} and in {"order": 5}.
std::vector<std::string> missing_fields(std::span<const std::string> required,
                                        const nlohmann::json& data) {
  std::vector<std::string> missing;
  for (const std::string& path : required) {
    const nlohmann::json* node = &data;
    bool found = true;
    std::size_t start = 0;
    while (true) {
      const std::size_t dot = path.find('.', start);
      // Without a further dot the key is the rest of the path.
      const std::string key =
          path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!node->is_object()) {
        found = false;
        break;
      }
      const auto it = node->find(key);
      if (it == node->end()) {
        found = false;
        break;
      }
      node = &*it;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Only null counts as absent; false, 0 and "" are present.
    if (!found || node->is_null()) missing.push_back(path);
  }
  return missing;
}

// Puts a piece on a canvas exactly `width` wide and as tall as the piece. A 100-dot piece in 384
// dots has free = 284, so it starts at x = 0 (left), 142 (center) or 284 (right).
std::expected<Canvas, RenderError> place(const Canvas& piece, std::uint32_t width, Align align,
                                         std::string_view what) {
  // A piece wider than the line is refused, not clipped.
  if (piece.width() > width)
    return std::unexpected(RenderError::too_wide(what, piece.width(), width));
  const std::uint32_t free = width - piece.width();
  const std::uint32_t x = align == Align::Left ? 0 : align == Align::Center ? free / 2 : free;
  Canvas out(width, piece.height());
  // paste takes a signed offset, so x is clamped to INT32_MAX.
  out.paste(piece, static_cast<std::int32_t>(std::min<std::uint32_t>(x, INT32_MAX)), 0);
  return out;
}

namespace {

using Result = std::expected<Canvas, RenderError>;

// The metre figure is an integer division by 8000 dots per metre, so it rounds down.
RenderError too_long() {
  return RenderError::too_large(
      fmt::format("the receipt would be longer than {} dots ({} m of paper)", kMaxReceiptRows,
                  kMaxReceiptRows / 8000));
}

// Rows still free below `top` before the receipt reaches its length limit.
std::uint64_t room(const LayoutScope& scope, std::uint64_t reserved = 0) {
  // Saturates at 0 instead of wrapping: with a limit of 1000, top 990 and 16 reserved rows, room
  // is 0.
  const std::uint64_t used = scope.top + reserved;
  return used >= kMaxReceiptRows ? 0 : kMaxReceiptRows - used;
}

// Moves the scope's top down by `rows`, so checks made for a block count the rows that will be
// stacked above it.
LayoutScope below(const LayoutScope& scope, std::uint64_t rows) {
  LayoutScope out = scope;
  out.top = scope.top + rows;
  return out;
}

// Raising depth lets lay_out refuse nesting beyond kMaxNesting.
LayoutScope nested(const LayoutScope& scope) {
  LayoutScope out = scope;
  ++out.depth;
  return out;
}

TextAlign text_align(Align align) {
  switch (align) {
    case Align::Left:
      return TextAlign::left;
    case Align::Center:
      return TextAlign::center;
    case Align::Right:
      return TextAlign::right;
  }
  // Reached only for a value outside the enum's named cases.
  return TextAlign::left;
}

PictureMode picture_mode(ImageMode mode) {
  switch (mode) {
    case ImageMode::Auto:
      return PictureMode::automatic;
    case ImageMode::Silhouette:
      return PictureMode::silhouette;
    case ImageMode::Threshold:
      return PictureMode::threshold;
    case ImageMode::Dither:
      return PictureMode::dither;
  }
  return PictureMode::automatic;
}

QrEcc qr_ecc(EccLevel level) {
  switch (level) {
    case EccLevel::L:
      return QrEcc::L;
    case EccLevel::M:
      return QrEcc::M;
    case EccLevel::Q:
      return QrEcc::Q;
    case EccLevel::H:
      return QrEcc::H;
  }
  return QrEcc::M;
}

// The limit is checked on the rendered text, so a short expression that expands into a huge string
// is still refused.
std::expected<std::string, RenderError> evaluate_text(const LayoutScope& scope,
                                                      const std::string& source) {
  auto text = expr::render_text(*scope.env, source, *scope.names);
  if (!text) return std::unexpected(RenderError::expression(source, text.error().message));
  if (text->size() > kMaxTextBytes)
    return std::unexpected(RenderError::too_large(
        fmt::format("the text of {} is {} bytes long, more than the limit of {}",
                    tp::quoted(source), text->size(), kMaxTextBytes)));
  return std::move(*text);
}

// The expression's value is reduced to a boolean with expr::is_true.
std::expected<bool, RenderError> evaluate_condition(const LayoutScope& scope,
                                                    const std::string& source) {
  auto value = expr::eval_expression(*scope.env, source, *scope.names);
  if (!value) return std::unexpected(RenderError::expression(source, value.error().message));
  return expr::is_true(*value);
}

std::expected<void, RenderError> check_size(std::uint32_t size) {
  if (size > kMaxTextSize)
    return std::unexpected(RenderError::too_large(
        fmt::format("text size {} is larger than the limit of {} dots", size, kMaxTextSize)));
  return {};
}

// draw_text, refused before drawing when the text is absurdly large or would
// run the receipt past its length limit (`reserved` rows come below it).
Result draw(const LayoutScope& scope, std::string_view text, const FontStyle& style,
            std::uint32_t width, std::uint64_t reserved = 0) {
  // The size check comes before drawing, and draw_text_limited gets the rows left under the limit
  // after `reserved`. An empty result from it becomes the too-long error.
  if (auto ok = check_size(style.size); !ok) return std::unexpected(ok.error());
  auto canvas = draw_text_limited(*scope.fonts, text, style, width, room(scope, reserved));
  if (!canvas) return std::unexpected(too_long());
  return std::move(*canvas);
}

// Stacks parts after checking that the result stays within the receipt.
Result stack_within(const LayoutScope& scope, std::span<const Canvas> parts, std::uint32_t width,
                    std::uint32_t gap) {
  // Adds the heights of the non-empty parts plus one gap between consecutive non-empty parts:
  // heights 10, 0, 20 with gap 4 give 34.
  std::uint64_t height = 0;
  bool first = true;
  for (const Canvas& part : parts) {
    if (part.height() == 0) continue;
    height += part.height() + (first ? 0 : std::uint64_t{gap});
    first = false;
  }
  if (height > room(scope)) return std::unexpected(too_long());
  return Canvas::stack(parts, width, gap);
}

// A text-like block: `when`, evaluation and drawing. `align` overrides the
// style's alignment when given.
Result text_block(const LayoutScope& scope, const TextSpec& spec, std::uint32_t width,
                  std::uint32_t default_size, std::optional<TextAlign> align = std::nullopt) {
  // A false `when` gives a zero-height canvas, which lay_out then drops.
  const TextStyle style = spec.style();
  if (style.when) {
    auto on = evaluate_condition(scope, *style.when);
    if (!on) return std::unexpected(on.error());
    if (!*on) return Canvas(width, 0);
  }
  auto text = evaluate_text(scope, style.value);
  if (!text) return std::unexpected(text.error());
  // The size falls back to the caller's default; an `align` argument replaces the style's
  // alignment.
  const FontStyle font{.size = style.size.value_or(default_size),
                       .bold = style.bold,
                       .mono = style.font == Font::Mono,
                       .align = align.value_or(text_align(style.align))};
  return draw(scope, *text, font, width);
}

// Uses the same `when` and text steps as text_block, but defaults to a bold size 26 and centers
// plain specs. The text goes inside a bar 16 dots wider and taller than it, then the bar is
// inverted to give light text on a dark bar.
Result banner(const LayoutScope& scope, const TextSpec& spec, std::uint32_t width) {
  const TextStyle style = spec.style();
  if (style.when) {
    auto on = evaluate_condition(scope, *style.when);
    if (!on) return std::unexpected(on.error());
    if (!*on) return Canvas(width, 0);
  }
  auto text = evaluate_text(scope, style.value);
  if (!text) return std::unexpected(text.error());
  const FontStyle font{.size = style.size.value_or(26),
                       .bold = true,
                       .mono = style.font == Font::Mono,
                       .align = spec.plain() ? TextAlign::center : text_align(style.align)};
  // The text is drawn 8 rows further down, with 8 rows reserved below it, so its length check
  // counts the padding. Widths of 16 or less leave no room for text.
  auto inner = draw(below(scope, 8), *text, font, width > 16 ? width - 16 : 0, 8);
  if (!inner) return inner;
  // Checks the whole padded bar, not just the text.
  if (std::uint64_t{inner->height()} + 16 > room(scope)) return std::unexpected(too_long());
  Canvas bar(width, inner->height() + 16);
  bar.paste(*inner, 8, 8);
  bar.invert();
  return bar;
}

// Sizes the box to the text instead of the line. measure_text gives the text width n, and the box
// is n + 16 by height + 6 with the text at (8, 3). It is then inverted and aligned with place, so
// n = 100 gives a 116-dot box.
Result badge(const LayoutScope& scope, const TextSpec& spec, std::uint32_t width) {
  const TextStyle style = spec.style();
  if (style.when) {
    auto on = evaluate_condition(scope, *style.when);
    if (!on) return std::unexpected(on.error());
    if (!*on) return Canvas(width, 0);
  }
  auto text = evaluate_text(scope, style.value);
  if (!text) return std::unexpected(text.error());
  const FontStyle font{.size = style.size.value_or(19),
                       .bold = true,
                       .mono = style.font == Font::Mono,
                       .align = TextAlign::left};
  // Checked here because measure_text runs before draw's own size check.
  if (auto ok = check_size(font.size); !ok) return std::unexpected(ok.error());
  const std::uint32_t n = measure_text(*scope.fonts, *text, font, width > 16 ? width - 16 : 0);
  auto inner = draw(below(scope, 3), *text, font, n + 1, 3);
  if (!inner) return inner;
  if (std::uint64_t{inner->height()} + 6 > room(scope)) return std::unexpected(too_long());
  Canvas box(n + 16, inner->height() + 6);
  box.paste(*inner, 8, 3);
  box.invert();
  return place(box, width, style.align, "badge");
}

// Label column width: an explicit label_width capped at half the line, or else min(half, 150). At
// width 384 that is 150 for labels and 234 for values. Labels are drawn 8 dots narrower to leave a
// gutter.
Result key_values(const LayoutScope& scope, const KvSpec& spec, std::uint32_t width) {
  const std::uint32_t size = spec.size().value_or(20);
  if (auto ok = check_size(size); !ok) return std::unexpected(ok.error());
  const std::uint32_t half = width / 2;
  const std::uint32_t label_width =
      spec.label_width() ? std::min(*spec.label_width(), half) : std::min<std::uint32_t>(half, 150);
  const FontStyle label_font{.size = size, .bold = true};
  const FontStyle value_font{.size = size};
  std::vector<Canvas> rows;
  std::uint64_t used = 0;
  for (const KvRow& row : spec.rows()) {
    if (row.when()) {
      auto on = evaluate_condition(scope, *row.when());
      if (!on) return std::unexpected(on.error());
      if (!*on) continue;
    }
    auto label = evaluate_text(scope, row.label());
    if (!label) return std::unexpected(label.error());
    auto value = evaluate_text(scope, row.value());
    if (!value) return std::unexpected(value.error());
    // Each row is drawn at the offset where it will be stacked, so its length limit counts the
    // rows above.
    const LayoutScope at = below(scope, used + (used > 0 ? 2 : 0));
    auto label_canvas = draw(at, *label, label_font, label_width > 8 ? label_width - 8 : 0);
    if (!label_canvas) return label_canvas;
    auto value_canvas = draw(at, *value, value_font, width - label_width);
    if (!value_canvas) return value_canvas;
    Canvas line(width, std::max(label_canvas->height(), value_canvas->height()));
    line.paste(*label_canvas, 0, 0);
    line.paste(*value_canvas, static_cast<std::int32_t>(label_width), 0);
    // Empty rows add neither height nor a gap; the 2-dot gap matches the final stack.
    if (line.height() > 0) used += line.height() + (used > 0 ? 2 : 0);
    if (used > room(scope)) return std::unexpected(too_long());
    rows.push_back(std::move(line));
  }
  return stack_within(scope, rows, width, 2);
}

// Fixed widths are summed, and each flexible column needs at least one dot. Width 384 with one
// fixed 100 and one flexible column has gaps 12, needed 113 and share (384 − 100 − 12) / 1 = 272.
// The remainder of the division stays blank on the right.
Result columns(const LayoutScope& scope, const std::vector<Column>& cols, std::uint32_t width) {
  if (cols.empty()) return Canvas(width, 0);
  constexpr std::uint64_t kBetween = 12;
  std::uint64_t fixed = 0;
  std::uint64_t flexible = 0;
  for (const Column& col : cols) {
    if (col.width)
      fixed += *col.width;
    else
      ++flexible;
  }
  // cols.size() − 1 cannot wrap because an empty list returned above.
  const std::uint64_t gaps = kBetween * (cols.size() - 1);
  const std::uint64_t needed = fixed + gaps + flexible;
  if (needed > width) return std::unexpected(RenderError::too_wide("columns", needed, width));
  const std::uint64_t share = flexible > 0 ? (width - fixed - gaps) / flexible : 0;

  const LayoutScope inner = nested(scope);
  std::vector<Canvas> rendered;
  std::vector<std::uint32_t> widths;
  std::uint32_t tallest = 0;
  for (const Column& col : cols) {
    const auto col_width = static_cast<std::uint32_t>(col.width.value_or(share));
    // Every column starts at the same top, one level deeper, and uses the template's gap between
    // its own blocks.
    auto canvas = render_blocks(col.blocks, inner, col_width, scope.template_gap);
    if (!canvas) return canvas;
    tallest = std::max(tallest, canvas->height());
    rendered.push_back(std::move(*canvas));
    widths.push_back(col_width);
  }
  Canvas out(width, tallest);
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < rendered.size(); ++i) {
    const std::uint32_t h = rendered[i].height();
    // tallest is the maximum height, so tallest − h never wraps.
    const std::uint32_t y = cols[i].valign == VAlign::Top      ? 0
                            : cols[i].valign == VAlign::Middle ? (tallest - h) / 2
                                                               : tallest - h;
    out.paste(rendered[i], static_cast<std::int32_t>(x), static_cast<std::int32_t>(y));
    // The next column starts after this one's width plus the 12-dot gap.
    x += widths[i] + kBetween;
  }
  return out;
}

// A 15-row strip with a 3-row line at rows 6 to 8. Dashed rules use 10-dot dashes every 16 dots.
Result rule(RuleStyle style, std::uint32_t width) {
  Canvas out(width, 15);
  if (style == RuleStyle::Solid) {
    out.fill_rect(0, 6, width, 3);
  } else {
    for (std::uint64_t x = 0; x < width; x += 16)
      out.fill_rect(static_cast<std::int32_t>(x), 6, 10, 3);
  }
  return out;
}

// Width and height from a PNG header, read before decoding so that absurd
// pictures are refused without allocating them.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(
    std::span<const std::uint8_t> bytes) {
  // Any data too short, without the PNG signature, or whose first chunk is not IHDR gives nullopt.
  // The checks below are then skipped and decoding alone decides.
  static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 24 ||
      !std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin()) ||
      bytes[12] != 'I' || bytes[13] != 'H' || bytes[14] != 'D' || bytes[15] != 'R')
    return std::nullopt;
  // PNG stores the IHDR width at byte 16 and the height at byte 20, big-endian.
  auto be32 = [&](std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
  };
  return std::pair{be32(16), be32(20)};
}

// An asset with bytes has its header checked first. Pictures above kMaxPicturePixels are refused,
// and the printed height is estimated before decoding. Missing assets are an error unless
// optional, in which case the fallback text (default size 22) or an empty canvas is used.
Result image(const LayoutScope& scope, const ImageSpec& spec, std::uint32_t width) {
  const auto found = scope.assets->find(spec.asset);
  if (found != scope.assets->end() && found->second) {
    const std::span<const std::uint8_t> bytes = *found->second;
    if (const auto size = png_size(bytes); size && size->first > 0 && size->second > 0) {
      const auto [w, h] = *size;
      if (std::uint64_t{w} * h > kMaxPicturePixels)
        return std::unexpected(RenderError::asset_unreadable(
            spec.asset,
            fmt::format("picture of {} × {} pixels is larger than the limit of {} pixels", w, h,
                        kMaxPicturePixels)));
      // The target width is the requested or natural width, capped by the line and at least 1. An
      // 800 × 600 picture on a 384-dot line is estimated at 600 × 384 / 800 = 288 rows.
      std::uint64_t target = std::min(spec.width.value_or(w), std::max(width, 1u));
      target = std::max<std::uint64_t>(target, 1);
      if (std::max<std::uint64_t>(std::uint64_t{h} * target / w, 1) > room(scope))
        return std::unexpected(too_long());
    }
    auto picture = cached_picture(found->second, spec.width, width, picture_mode(spec.mode));
    if (!picture)
      return std::unexpected(RenderError::asset_unreadable(spec.asset, picture.error().message));
    return place(**picture, width, spec.align, spec.asset);
  }
  if (!spec.optional) return std::unexpected(RenderError::asset_missing(spec.asset));
  if (spec.fallback) return text_block(scope, *spec.fallback, width, 22);
  return Canvas(width, 0);
}

// Evaluates the value and refuses it when the QR symbol cannot be built. Otherwise it scales the
// symbol, checks its width and length, and aligns it.
Result qr(const LayoutScope& scope, const QrSpec& spec, std::uint32_t width) {
  auto value = evaluate_text(scope, spec.value);
  if (!value) return std::unexpected(value.error());
  // Built one dot per module and enlarged here, so that a huge module size
  // is refused before anything that large is allocated.
  auto symbol = qr_symbol(*value, 1, qr_ecc(spec.ecc));
  if (!symbol) return std::unexpected(RenderError::code(symbol.error().message));
  // A module size of 0 is treated as 1. A 25-module symbol with module 4 gives a 100-dot square.
  const std::uint64_t module = std::max(spec.module, 1u);
  const std::uint64_t side = symbol->width() * module;
  if (side > width) return std::unexpected(RenderError::too_wide("QR code", side, width));
  if (side > room(scope)) return std::unexpected(too_long());
  Canvas big(static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side));
  // Each dark module becomes a module × module square at its scaled position.
  for (std::uint32_t y = 0; y < symbol->height(); ++y)
    for (std::uint32_t x = 0; x < symbol->width(); ++x)
      if (symbol->get(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)))
        big.fill_rect(static_cast<std::int32_t>(x * module), static_cast<std::int32_t>(y * module),
                      static_cast<std::uint32_t>(module), static_cast<std::uint32_t>(module));
  return place(big, width, spec.align, "QR code");
}

// The bar width is the number of modules times the module size, at least 1. When hri is set, the
// value is printed in 20-dot mono text 4 rows below the bars and stacked with a 4-dot gap.
Result barcode(const LayoutScope& scope, const BarcodeSpec& spec, std::uint32_t width) {
  auto value = evaluate_text(scope, spec.value);
  if (!value) return std::unexpected(value.error());
  auto modules = code128_symbol(*value);
  if (!modules) return std::unexpected(RenderError::code(modules.error().message));
  const std::uint64_t needed = modules->size() * std::uint64_t{std::max(spec.module, 1u)};
  if (needed > width)
    return std::unexpected(RenderError::too_wide("barcode " + *value, needed, width));
  // Only the bar height is checked here; the text is checked by draw and stack_within.
  if (spec.height > room(scope)) return std::unexpected(too_long());
  auto bars =
      place(draw_bars(*modules, spec.module, spec.height), width, spec.align, "barcode " + *value);
  if (!bars) return bars;
  if (!spec.hri) return bars;
  const FontStyle font{.size = 20, .bold = false, .mono = true, .align = text_align(spec.align)};
  auto text = draw(below(scope, std::uint64_t{spec.height} + 4), *value, font, width);
  if (!text) return text;
  const Canvas parts[] = {std::move(*bars), std::move(*text)};
  return stack_within(scope, parts, width, 4);
}

// A 56-row blank, a 2-row line and a centered caption (default size 19), each separated by 4 rows.
// The caption is drawn 56 + 4 + 2 + 4 = 66 rows down, where it will be stacked.
Result signature(const LayoutScope& scope, const TextSpec& spec, std::uint32_t width) {
  constexpr std::uint32_t kBlank = 56, kLine = 2, kGap = 4;
  if (kBlank + kGap + kLine > room(scope)) return std::unexpected(too_long());
  auto caption =
      text_block(below(scope, kBlank + kGap + kLine + kGap), spec, width, 19, TextAlign::center);
  if (!caption) return caption;
  Canvas line(width, kLine);
  line.fill_rect(0, 0, width, kLine);
  const Canvas parts[] = {Canvas(width, kBlank), std::move(line), std::move(*caption)};
  return stack_within(scope, parts, width, kGap);
}

// Evaluates `in`, then lays out the blocks once per item with a names layer from iteration_layer.
// The layer holds the item, its index and the count. Items that render to zero height are dropped
// and take no gap.
Result each(const LayoutScope& scope, const EachSpec& spec, std::uint32_t width) {
  auto list = expr::eval_expression(*scope.env, spec.in, *scope.names);
  if (!list) return std::unexpected(RenderError::expression(spec.in, list.error().message));
  const std::vector<jinja::Value> items = expr::iteration_items(*list);
  // The spec's gap applies between items; the template gap still applies between blocks inside an
  // item.
  const std::uint32_t gap = spec.gap.value_or(scope.template_gap);
  std::vector<Canvas> parts;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const jinja::Context layer =
        expr::iteration_layer(*scope.names, spec.as, items[i], i, items.size());
    LayoutScope inner = nested(below(scope, used + (used > 0 ? gap : 0)));
    // layer lives only for this iteration, and the item's canvas is finished before it goes.
    inner.names = &layer;
    auto canvas = render_blocks(spec.blocks, inner, width, scope.template_gap);
    if (!canvas) return canvas;
    if (canvas->height() == 0) continue;
    used += canvas->height() + (used > 0 ? std::uint64_t{gap} : 0);
    if (used > room(scope)) return std::unexpected(too_long());
    parts.push_back(std::move(*canvas));
  }
  return stack_within(scope, parts, width, gap);
}

// Evaluates the condition once and lays out either `blocks` or `otherwise` one level deeper.
Result when(const LayoutScope& scope, const WhenSpec& spec, std::uint32_t width) {
  auto on = evaluate_condition(scope, spec.condition);
  if (!on) return std::unexpected(on.error());
  return render_blocks(*on ? spec.blocks : spec.otherwise, nested(scope), width,
                       scope.template_gap);
}

// Dispatches on the block's variant. The static_assert makes a new variant without its own branch
// fail to compile unless it is When.
Result block(const LayoutScope& scope, const Block& b, std::uint32_t width) {
  return std::visit(
      [&](const auto& kind) -> Result {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, Block::Text>) {
          return text_block(scope, kind.spec, width, 22);
        } else if constexpr (std::is_same_v<K, Block::Banner>) {
          return banner(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Badge>) {
          return badge(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Kv>) {
          return key_values(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Columns>) {
          return columns(scope, kind.columns, width);
        } else if constexpr (std::is_same_v<K, Block::Rule>) {
          return rule(kind.style, width);
        } else if constexpr (std::is_same_v<K, Block::Image>) {
          return image(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Qr>) {
          return qr(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Barcode>) {
          return barcode(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Signature>) {
          return signature(scope, kind.spec, width);
        } else if constexpr (std::is_same_v<K, Block::Space>) {
          // Blank space is the only kind checked here directly against the length limit.
          if (kind.rows > room(scope)) return std::unexpected(too_long());
          return Canvas(width, kind.rows);
        } else if constexpr (std::is_same_v<K, Block::Each>) {
          return each(scope, kind.spec, width);
        } else {
          static_assert(std::is_same_v<K, Block::When>);
          return when(scope, kind.spec, width);
        }
      },
      b.kind);
}

// The laid-out blocks of one list, the empty ones left out, for the caller to
// stack.
std::expected<std::vector<Canvas>, RenderError> lay_out(std::span<const Block> blocks,
                                                        const LayoutScope& scope,
                                                        std::uint32_t width, std::uint32_t gap) {
  // Checks depth, then counts every block before rendering it. The counter lives in the scope, so
  // nested lists add to the same count and kMaxBlocks limits the whole template. A scope without a
  // counter uses a local one.
  if (scope.depth > kMaxNesting)
    return std::unexpected(RenderError::too_large(
        fmt::format("blocks are nested more than {} levels deep", kMaxNesting)));
  std::uint64_t own_count = 0;
  LayoutScope counted = scope;
  if (counted.blocks_laid_out == nullptr) counted.blocks_laid_out = &own_count;

  std::vector<Canvas> parts;
  std::uint64_t used = 0;
  for (const Block& b : blocks) {
    if (++*counted.blocks_laid_out > kMaxBlocks)
      return std::unexpected(RenderError::too_large(
          fmt::format("the template lays out more than {} blocks", kMaxBlocks)));
    // Each block starts below the parts kept so far plus one gap.
    auto canvas = block(below(counted, used + (used > 0 ? gap : 0)), b, width);
    if (!canvas) return std::unexpected(std::move(canvas.error()));
    if (canvas->height() == 0) continue;
    used += canvas->height() + (used > 0 ? std::uint64_t{gap} : 0);
    // Compared with the room below this list's own top, so nested lists respect the receipt limit
    // too.
    if (used > room(scope)) return std::unexpected(too_long());
    parts.push_back(std::move(*canvas));
  }
  return parts;
}

}  // namespace

// Used for nested lists: the parts are stacked at the given width with no margin.
std::expected<Canvas, RenderError> render_blocks(std::span<const Block> blocks,
                                                 const LayoutScope& scope, std::uint32_t width,
                                                 std::uint32_t gap) {
  auto parts = lay_out(blocks, scope, width, gap);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return Canvas::stack(*parts, width, gap);
}

// Checks run in order: required fields, template width against the printer, then the absolute
// width limit. With printer width 384, no template width and margin 16, the content width is 384 −
// 32 = 352.
std::expected<Canvas, RenderError> render_template(const LoadedTemplate& loaded, const Fonts& fonts,
                                                   const nlohmann::json& data,
                                                   std::uint32_t printer_width,
                                                   std::chrono::system_clock::time_point now) {
  const Template& doc = loaded.document;
  if (auto missing = missing_fields(doc.required, data); !missing.empty())
    return std::unexpected(RenderError::missing_fields(missing));

  const std::uint32_t print_width = doc.width.value_or(printer_width);
  // A template may be narrower than the printer, but never wider.
  if (printer_width < print_width)
    return std::unexpected(RenderError::too_wide("template " + doc.id, print_width, printer_width));
  if (print_width > kMaxPrintWidth)
    return std::unexpected(RenderError::too_large(fmt::format(
        "print width {} is larger than the limit of {} dots", print_width, kMaxPrintWidth)));

  const expr::Environment env = expr::environment(now);
  const jinja::Context names = expr::make_context(data, now);
  // Computed in 64 bits; margins wider than the print width leave a content width of 0.
  const std::uint64_t margins = 2 * std::uint64_t{doc.margin};
  const auto content_width =
      static_cast<std::uint32_t>(margins <= print_width ? print_width - margins : 0);

  // One counter for the whole template, passed down through every nested scope.
  std::uint64_t laid_out = 0;
  const LayoutScope scope{.fonts = &fonts,
                          .env = &env,
                          .names = &names,
                          .assets = &loaded.assets,
                          .template_gap = doc.gap,
                          .blocks_laid_out = &laid_out};
  auto parts = lay_out(doc.blocks, scope, content_width, doc.gap);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Stacked straight onto the full print width, the margin left of each part.
  return Canvas::stack(*parts, print_width, doc.gap,
                       static_cast<std::int32_t>(std::min<std::uint32_t>(doc.margin, INT32_MAX)));
}

}  // namespace tp
