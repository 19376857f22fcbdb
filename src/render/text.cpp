/*
 * Lays out and draws UTF-8 text with FreeType. Fonts::load opens three faces and copies their
 * metrics, advances and Unicode character map into plain data, so layout never calls FreeType.
 * layout breaks each paragraph greedily, in integer font units, at Unicode line-break
 * opportunities. draw_text_limited places each line's glyphs using black-and-white bitmaps from a
 * size-bounded cache behind a reader/writer lock. measure_text reuses the same layout and bitmaps
 * to find the widest inked extent. Rasterising is the only step that uses an FT_Face, and it runs
 * under that face's own mutex.
 */
#include "render/text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H
#include <linebreak.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "assets/assets.hpp"
#include "util/utf8.hpp"

namespace tp {

namespace {

// Redefines FreeType's error-list macros and re-includes FT_ERRORS_H to build a switch over every
// listed code. Undefining the guard lets the header expand again, and FT_ERROR_BASE strips module
// bits from the code.
const char* ft_message(FT_Error error_code) {
#undef FTERRORS_H_
#define FT_ERROR_START_LIST switch (FT_ERROR_BASE(error_code)) {
#define FT_ERRORDEF(e, v, s) \
  case v:                    \
    return s;
#define FT_ERROR_END_LIST }
#include FT_ERRORS_H
  // Codes missing from the list end up here.
  return "unknown error";
}

FontError ft_error(FT_Error code) {
  return FontError{ft_message(code)};
}

// Glyph bitmaps above this many dots in total are rasterised per use instead
// of cached, so a template with many huge sizes cannot grow memory unbounded.
constexpr std::size_t kCacheLimitBytes = 64u << 20;

// A rasterised glyph reduced to black and white, placed relative to the pen
// on the baseline.
struct GlyphBitmap {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t rows = 0;
  std::vector<std::uint8_t> dots;  // rows × width, 1 = black
};

struct LibraryDeleter {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
using LibraryPtr = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;

struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using FacePtr = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

// One face with everything layout needs copied out of FreeType up front, so
// only rasterising touches the FT_Face (under `lock`).
struct Face {
  FacePtr face;
  // Serialises rasterising, which changes the face's size and glyph slot.
  std::mutex lock;
  std::uint32_t units_per_em = 1000;
  std::int32_t ascender = 0;
  std::int32_t line_advance = 0;        // ascender − descender + line gap, in font units
  std::vector<std::uint32_t> advances;  // by glyph index, font units
  std::vector<std::pair<char32_t, std::uint32_t>> cmap;  // sorted by code point

  std::uint32_t glyph_index(char32_t c) const {
    // The binary search relies on cmap being sorted, which open_face ensures. An unmapped code
    // point yields glyph 0.
    auto it = std::ranges::lower_bound(cmap, c, {}, &std::pair<char32_t, std::uint32_t>::first);
    return it != cmap.end() && it->first == c ? it->second : 0;
  }
  std::uint32_t advance(std::uint32_t index) const {
    // An index past the table advances by 0, which layout treats as a hanging character.
    return index < advances.size() ? advances[index] : 0;
  }
};

std::expected<void, FontError> open_face(FT_Library lib, std::span<const unsigned char> bytes,
                                         Face& out) {
  FT_Face raw = nullptr;
  // FreeType reads the face from `bytes` in place, so the font data must outlive the Face.
  if (FT_Error err =
          FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &raw))
    return std::unexpected(ft_error(err));
  // The face is owned before any further check, so an early return still frees it.
  out.face.reset(raw);
  if (FT_Error err = FT_Select_Charmap(raw, FT_ENCODING_UNICODE))
    return std::unexpected(ft_error(err));
  // Layout divides by units_per_em, so non-scalable fonts or a zero em size are refused.
  if (!FT_IS_SCALABLE(raw) || raw->units_per_EM == 0)
    return std::unexpected(ft_error(FT_Err_Invalid_File_Format));
  const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(raw, FT_SFNT_HHEA));
  if (!hhea) return std::unexpected(ft_error(FT_Err_Hmtx_Table_Missing));
  out.units_per_em = raw->units_per_EM;
  out.ascender = hhea->Ascender;
  // Descender is negative, so subtracting it adds the depth below the baseline. For example, 1069
  // − (−293) + 0 = 1362 units.
  out.line_advance = hhea->Ascender - hhea->Descender + hhea->Line_Gap;

  std::vector<FT_Fixed> advances(static_cast<std::size_t>(raw->num_glyphs));
  if (!advances.empty()) {
    // FT_LOAD_NO_SCALE yields unscaled advances in font units, which layout keeps as integers.
    if (FT_Error err = FT_Get_Advances(raw, 0, static_cast<FT_UInt>(advances.size()),
                                       FT_LOAD_NO_SCALE, advances.data()))
      return std::unexpected(ft_error(err));
  }
  out.advances.reserve(advances.size());
  // Negative advances are clamped to 0.
  for (FT_Fixed a : advances)
    out.advances.push_back(static_cast<std::uint32_t>(std::max<FT_Fixed>(a, 0)));

  FT_UInt index = 0;
  // FT_Get_Next_Char returns index 0 after the last mapped character, which ends the loop.
  for (FT_ULong c = FT_Get_First_Char(raw, &index); index != 0;
       c = FT_Get_Next_Char(raw, c, &index))
    out.cmap.emplace_back(static_cast<char32_t>(c), index);
  std::ranges::sort(out.cmap);
  return {};
}

}  // namespace

struct Fonts::Impl {
  LibraryPtr library;
  std::array<Face, 3> faces;  // regular, bold, mono

  mutable std::shared_mutex cache_lock;
  // Keys combine the face slot, glyph index and pixel size. Entries are never removed, and
  // cache_bytes sums their dots for the limit.
  mutable std::unordered_map<std::uint64_t, std::shared_ptr<const GlyphBitmap>> cache;
  mutable std::size_t cache_bytes = 0;

  const Face& face(const FontStyle& style) const {
    // Mono takes precedence over bold.
    return faces[style.mono ? 2 : style.bold ? 1 : 0];
  }
  std::shared_ptr<const GlyphBitmap> glyph(const Face& f, std::uint32_t index,
                                           std::uint32_t size) const;
};

namespace {

std::shared_ptr<const GlyphBitmap> rasterise(Face& f, std::uint32_t index, std::uint32_t size) {
  auto out = std::make_shared<GlyphBitmap>();
  // Size 0 gives an empty bitmap, which callers skip.
  if (size == 0) return out;
  std::lock_guard guard(f.lock);
  FT_Face face = f.face.get();
  // Unhinted outlines at the origin; a failure leaves the glyph blank.
  if (FT_Set_Pixel_Sizes(face, 0, size) != 0) return out;
  // Clears any transform left on the face, so outlines render at the origin as the stored offsets
  // assume.
  FT_Set_Transform(face, nullptr, nullptr);
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return out;
  FT_GlyphSlot slot = face->glyph;
  // Outline glyphs are rendered to 8-bit gray coverage. Glyphs already stored as bitmaps are kept
  // as they are.
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
    return out;
  const FT_Bitmap& bm = slot->bitmap;
  // Only gray output is converted. Other pixel modes and inkless glyphs, such as a space, stay
  // blank.
  if (bm.width == 0 || bm.rows == 0 || bm.pixel_mode != FT_PIXEL_MODE_GRAY) return out;
  out->left = slot->bitmap_left;
  out->top = slot->bitmap_top;
  out->width = bm.width;
  out->rows = bm.rows;
  out->dots.resize(std::size_t{bm.width} * bm.rows);
  // A negative pitch means the rows are stored bottom-up.
  const unsigned char* top_row =
      bm.pitch >= 0 ? bm.buffer : bm.buffer + std::ptrdiff_t{bm.rows - 1} * -bm.pitch;
  for (unsigned r = 0; r < bm.rows; ++r) {
    const unsigned char* src = top_row + std::ptrdiff_t{r} * bm.pitch;
    // Coverage values of 100 and above become black, lower ones white.
    for (unsigned c = 0; c < bm.width; ++c)
      out->dots[std::size_t{r} * bm.width + c] = src[c] >= 100 ? 1 : 0;
  }
  return out;
}

}  // namespace

std::shared_ptr<const GlyphBitmap> Fonts::Impl::glyph(const Face& f, std::uint32_t index,
                                                      std::uint32_t size) const {
  // The slot (0–2) fills the top two bits, the index its low 30 bits and the size the low 32. For
  // example, bold glyph 5 at 24 dots is (1<<62)|(5<<32)|24.
  const auto slot = static_cast<std::uint64_t>(&f - faces.data());
  const std::uint64_t key = (slot << 62) | (std::uint64_t{index & 0x3fffffffu} << 32) | size;
  {
    std::shared_lock read(cache_lock);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  // The face is only mutated under its own lock; the rest of Face is read-only.
  auto bitmap = rasterise(const_cast<Face&>(f), index, size);
  std::unique_lock write(cache_lock);
  // Rechecks because another thread may have stored the glyph since the read lock was dropped.
  // Returning the stored bitmap lets all callers share one copy.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // A bitmap past the limit is returned but not kept.
  if (cache_bytes + bitmap->dots.size() <= kCacheLimitBytes) {
    cache_bytes += bitmap->dots.size();
    cache.emplace(key, bitmap);
  }
  return bitmap;
}

Fonts::Fonts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Fonts::~Fonts() = default;

std::expected<std::shared_ptr<const Fonts>, FontError> Fonts::load(
    std::span<const unsigned char> regular, std::span<const unsigned char> bold,
    std::span<const unsigned char> mono) {
  auto impl = std::make_unique<Impl>();
  FT_Library lib = nullptr;
  if (FT_Error err = FT_Init_FreeType(&lib)) return std::unexpected(ft_error(err));
  impl->library.reset(lib);
  const std::array<std::span<const unsigned char>, 3> files{regular, bold, mono};
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto ok = open_face(lib, files[i], impl->faces[i]); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<const Fonts>(new Fonts(std::move(impl)));
}

std::expected<std::shared_ptr<const Fonts>, FontError> Fonts::load() {
  std::array<std::span<const unsigned char>, 3> files;
  const std::array<std::string_view, 3> names{
      "fonts/NotoSans-Regular.ttf", "fonts/NotoSans-Bold.ttf", "fonts/NotoSansMono-Bold.ttf"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto bytes = assets::find(names[i]);
    // A missing resource stops the load before FreeType is initialised.
    if (!bytes) return std::unexpected(FontError{"cannot open resource"});
    files[i] = *bytes;
  }
  return load(files[0], files[1], files[2]);
}

namespace {

struct PlacedGlyph {
  std::uint32_t index;
  std::uint64_t pen;  // font units from the line's start
};

struct Line {
  std::vector<PlacedGlyph> glyphs;
  std::uint64_t width = 0;  // font units, trailing spaces excluded
};

// Break opportunities after each character, from Unicode line breaking.
std::vector<char> break_opportunities(const std::u32string& text) {
  static std::once_flag init;
  std::call_once(init, [] { init_linebreak(); });
  std::vector<char> brks(text.size());
  // brks[i] describes the opportunity after character i. nullptr selects no language-specific
  // rules.
  if (!text.empty())
    set_linebreaks_utf32(reinterpret_cast<const utf32_t*>(text.data()), text.size(), nullptr,
                         brks.data());
  return brks;
}

bool is_control(char32_t c) {
  return c < 32 || c == 127;
}

// Greedy line filling on integer font units, so "does it fit" is exact.
// Spaces never force a break: they hang past the edge and do not count in
// the line's width, which keeps centred and right-aligned lines flush.
std::vector<Line> layout(const Face& face, const std::u32string& text, std::uint32_t size,
                         std::uint32_t width) {
  std::vector<Line> lines;
  if (text.empty()) return lines;
  const auto brks = break_opportunities(text);
  // The fit test is units × size > width × units_per_em in 128-bit arithmetic, so no division
  // rounding or overflow occurs. For example, width 384, em 1000 and size 24 allow at most 16000
  // units.
  const unsigned __int128 limit = static_cast<unsigned __int128>(width) * face.units_per_em;
  auto too_wide = [&](std::uint64_t units) {
    return static_cast<unsigned __int128>(units) * size > limit;
  };

  std::vector<std::uint32_t> index(text.size());
  std::vector<std::uint32_t> advance(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Control characters, the newline included, get glyph 0 and no advance.
    if (is_control(text[i])) continue;
    index[i] = face.glyph_index(text[i]);
    advance[i] = face.advance(index[i]);
  }
  // Spaces and zero-advance characters never trigger a break and are left out of the line width.
  auto hangs = [&](std::size_t i) { return text[i] == U' ' || advance[i] == 0; };

  auto emit = [&](std::size_t from, std::size_t to) {
    Line line;
    std::uint64_t pen = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (is_control(text[i])) continue;
      line.glyphs.push_back({index[i], pen});
      pen += advance[i];
      // The width follows the pen after the last non-hanging glyph, so trailing spaces do not
      // widen the line.
      if (!hangs(i)) line.width = pen;
    }
    lines.push_back(std::move(line));
  };

  std::size_t para = 0;
  while (true) {
    std::size_t end = text.find(U'\n', para);
    if (end == std::u32string::npos) end = text.size();
    std::size_t start = para;
    std::size_t last_break = std::u32string::npos;
    std::uint64_t pen = 0;
    for (std::size_t i = start; i < end;) {
      // A line's first character always stays on it, so a glyph wider than the line is still
      // placed and the loop keeps advancing.
      if (i > start && !hangs(i) && too_wide(pen + advance[i])) {
        // Cuts after the last break opportunity on this line, or at i itself when there is none,
        // which splits the word.
        const std::size_t cut =
            last_break != std::u32string::npos && last_break >= start ? last_break + 1 : i;
        emit(start, cut);
        start = i = cut;
        pen = 0;
        last_break = std::u32string::npos;
        continue;
      }
      pen += advance[i];
      // A break after the paragraph's final character is not recorded because the paragraph ends
      // there.
      if (i + 1 < end && brks[i] != LINEBREAK_NOBREAK && brks[i] != LINEBREAK_INSIDEACHAR)
        last_break = i;
      ++i;
    }
    // Every paragraph emits one line even when empty, so blank lines between newlines still take
    // height.
    emit(start, end);
    if (end == text.size()) break;
    // Skips the newline itself.
    para = end + 1;
  }
  return lines;
}

double to_dots(std::uint64_t units, std::uint32_t size, std::uint32_t units_per_em) {
  return static_cast<double>(units) * size / units_per_em;
}

void blit(Canvas& canvas, const GlyphBitmap& g, std::int64_t x, std::int64_t y) {
  const std::int64_t w = canvas.width(), h = canvas.height();
  for (std::uint32_t r = 0; r < g.rows; ++r) {
    const std::int64_t cy = y + r;
    // Rows above the canvas are skipped, and the first row below it ends the loop because later
    // rows lie lower still.
    if (cy < 0) continue;
    if (cy >= h) break;
    const std::uint8_t* src = g.dots.data() + std::size_t{r} * g.width;
    for (std::uint32_t c = 0; c < g.width; ++c) {
      const std::int64_t cx = x + c;
      if (src[c] && cx >= 0 && cx < w)
        canvas.set(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy));
    }
  }
}

}  // namespace

std::expected<Canvas, std::uint64_t> draw_text_limited(const Fonts& fonts, std::string_view text,
                                                       const FontStyle& style, std::uint32_t width,
                                                       std::uint64_t max_height) {
  const Fonts::Impl& impl = *fonts.impl_;
  const Face& face = impl.face(style);
  const auto lines = layout(face, utf8::to_u32(text), style.size, width);
  const std::uint64_t upem = face.units_per_em;
  const std::uint64_t height_units =
      std::uint64_t{lines.size()} * static_cast<std::uint64_t>(face.line_advance) * style.size;
  // Rounded up to whole dots. For example, 2 lines × 1362 units × 24 / 1000 = 65.376 → 66.
  const std::uint64_t needed = (height_units + upem - 1) / upem;
  // The needed height becomes the error, so callers learn the size without anything being drawn.
  if (needed > max_height) return std::unexpected(needed);
  const auto height = static_cast<std::uint32_t>(std::min<std::uint64_t>(needed, UINT32_MAX));
  Canvas canvas(width, height);
  // Empty text yields a zero-height canvas.
  if (height == 0) return canvas;

  const double factor = style.align == TextAlign::left     ? 0.0
                        : style.align == TextAlign::center ? 0.5
                                                           : 1.0;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const Line& line = lines[k];
    // Left alignment shifts by 0, centre by half the free width and right by all of it. A line
    // wider than the canvas gets a negative shift, and blit clips it.
    const double shift = (width - to_dots(line.width, style.size, face.units_per_em)) * factor;
    // Line k's baseline lies k line advances plus one ascender below the top.
    const double baseline = to_dots(k * static_cast<std::uint64_t>(face.line_advance) +
                                        static_cast<std::uint64_t>(face.ascender),
                                    style.size, face.units_per_em);
    for (const PlacedGlyph& g : line.glyphs) {
      auto bitmap = impl.glyph(face, g.index, style.size);
      if (bitmap->dots.empty()) continue;
      const double pen = to_dots(g.pen, style.size, face.units_per_em);
      // Positions are computed in fractional dots and rounded only once per glyph, so rounding
      // errors do not accumulate along the line.
      const auto x = static_cast<std::int64_t>(std::round(shift + pen + bitmap->left));
      const auto y = static_cast<std::int64_t>(std::round(baseline - bitmap->top));
      blit(canvas, *bitmap, x, y);
    }
  }
  return canvas;
}

Canvas draw_text(const Fonts& fonts, std::string_view text, const FontStyle& style,
                 std::uint32_t width) {
  // With no height cap, the result always holds a canvas.
  return *draw_text_limited(fonts, text, style, width, UINT64_MAX);
}

std::uint32_t measure_text(const Fonts& fonts, std::string_view text, const FontStyle& style,
                           std::uint32_t max_width) {
  const Fonts::Impl& impl = *fonts.impl_;
  const Face& face = impl.face(style);
  const auto lines = layout(face, utf8::to_u32(text), style.size, max_width);
  double widest = 0;
  for (const Line& line : lines) {
    for (const PlacedGlyph& g : line.glyphs) {
      const double pen = to_dots(g.pen, style.size, face.units_per_em);
      auto bitmap = impl.glyph(face, g.index, style.size);
      // Uses the inked bitmap's right edge when there is one, otherwise just the pen position.
      const double right =
          bitmap->dots.empty() ? pen : pen + bitmap->left + static_cast<double>(bitmap->width);
      widest = std::max(widest, std::ceil(right));
    }
  }
  const double capped = std::min(widest, static_cast<double>(UINT32_MAX));
  // The result never exceeds max_width, even when a glyph overhangs it.
  return std::min(static_cast<std::uint32_t>(capped), max_width);
}

}  // namespace tp
