/*
 * Encodes text as QR Code and Code 128 symbols and draws them on canvases. For QR,
 * optimal_segments runs a dynamic program that picks the cheapest numeric, alphanumeric and byte
 * split for one version group. make_segments turns that split into qrcodegen segments, and
 * qr_symbol tries the three groups in order until the library accepts one. For Code 128,
 * code128_runs picks set B or C for each stretch of text, and code128_symbol turns the runs into
 * values with start, switch, check and stop symbols, then expands them into module widths.
 * draw_bars paints any module sequence.
 */
#include "render/symbols.hpp"

#include <qrcodegen.hpp>

#include <algorithm>
#include <array>
#include <limits>

#include "util/quote.hpp"

namespace tp {

namespace {

// ---- QR Code segmentation -------------------------------------------------

enum class QrMode { numeric, alphanumeric, byte };

bool is_numeric(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The 45-character QR alphanumeric set: digits, upper-case letters and nine symbols. Lower-case
// letters therefore fall to byte mode.
bool is_alphanumeric(unsigned char c) {
  return is_numeric(c) || (c >= 'A' && c <= 'Z') || c == ' ' || c == '$' || c == '%' || c == '*' ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == ':';
}

// Width of the character count field for versions of the given group
// (0: 1–9, 1: 10–26, 2: 27–40).
int count_bits(QrMode mode, int group) {
  // Rows follow QrMode's declaration order (numeric, alphanumeric, byte) and columns follow the
  // version group, so reordering the enum changes what the table means.
  static constexpr int kBits[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
  return kBits[static_cast<int>(mode)][group];
}

// A half-open range [begin, end) of byte offsets into the input, encoded in one mode.
struct Segment {
  QrMode mode;
  std::size_t begin;
  std::size_t end;
};

// The split into numeric, alphanumeric and byte segments with the fewest bits
// for a version group. Bits are counted exactly: a numeric digit costs 4, 3, 3
// bits by its place in a group of three, an alphanumeric character 6 or 5 by
// its place in a pair, so each state remembers that place.
std::vector<Segment> optimal_segments(std::string_view data, int group) {
  // States: 0 byte; 1..3 numeric with 1, 2, 3 digits in the open group; 4..5
  // alphanumeric with 1 or 2 characters in the open pair.
  constexpr int kStates = 6;
  // Half of the maximum leaves room for adding bits to it without wrapping.
  constexpr std::uint64_t kInf = std::numeric_limits<std::uint64_t>::max() / 2;
  const std::size_t n = data.size();
  // cost[i][s] is the fewest bits for the first i characters when the last one ends in state s.
  // from holds the previous state, and starts records whether character i-1 opened a new segment,
  // which is where the backtrack cuts.
  std::vector<std::array<std::uint64_t, kStates>> cost(n + 1);
  std::vector<std::array<std::int8_t, kStates>> from(n + 1);
  std::vector<std::array<bool, kStates>> starts(n + 1);
  // No state can cover zero characters. The empty prefix enters through best_end = 0 when i is 0.
  cost[0].fill(kInf);
  auto mode_of = [](int s) {
    return s == 0 ? QrMode::byte : s <= 3 ? QrMode::numeric : QrMode::alphanumeric;
  };
  // A header is the 4-bit mode indicator plus the count field. For example, numeric in group 0
  // costs 4 + 10 = 14 bits.
  auto header = [&](QrMode m) { return static_cast<std::uint64_t>(4 + count_bits(m, group)); };

  for (std::size_t i = 0; i < n; ++i) {
    cost[i + 1].fill(kInf);
    from[i + 1].fill(-1);
    starts[i + 1].fill(false);
    // Cheapest way to have ended a segment right before i (any state, or the start).
    std::uint64_t best_end = i == 0 ? 0 : kInf;
    // Stays -1 only for the first character. That step always opens a segment, so the backtrack
    // stops there without following it.
    int best_state = -1;
    if (i > 0)
      for (int s = 0; s < kStates; ++s)
        if (cost[i][s] < best_end) best_end = cost[i][s], best_state = s;
    // Keeps the cheaper way into state `to` for prefix i+1. Ties keep the first relaxation, so
    // continuing a segment beats opening a new one at equal cost.
    auto relax = [&](int to, std::uint64_t value, int prev, bool fresh) {
      if (value < cost[i + 1][to]) {
        cost[i + 1][to] = value;
        from[i + 1][to] = static_cast<std::int8_t>(prev);
        starts[i + 1][to] = fresh;
      }
    };
    const auto c = static_cast<unsigned char>(data[i]);
    // Byte: continue or start a byte segment.
    if (cost[i][0] < kInf) relax(0, cost[i][0] + 8, 0, false);
    relax(0, best_end + header(QrMode::byte) + 8, best_state, true);
    if (is_numeric(c)) {
      // States 1→2→3 add 3 bits each, and 3→1 opens a new group of three for 4 bits. One digit
      // therefore costs 4 bits, two cost 7 and three cost 10, so '12345' is 10 + 7 = 17 bits plus
      // the header.
      if (cost[i][1] < kInf) relax(2, cost[i][1] + 3, 1, false);
      if (cost[i][2] < kInf) relax(3, cost[i][2] + 3, 2, false);
      if (cost[i][3] < kInf) relax(1, cost[i][3] + 4, 3, false);
      relax(1, best_end + header(QrMode::numeric) + 4, best_state, true);
    }
    if (is_alphanumeric(c)) {
      // The first character of a pair costs 6 bits and the second 5, giving 11 per pair and 6 for
      // a trailing single character.
      if (cost[i][4] < kInf) relax(5, cost[i][4] + 5, 4, false);
      if (cost[i][5] < kInf) relax(4, cost[i][5] + 6, 5, false);
      relax(4, best_end + header(QrMode::alphanumeric) + 6, best_state, true);
    }
  }

  std::vector<Segment> segments;
  if (n == 0) return segments;
  // Starts from the cheapest final state, then follows `from` back from the last character to the
  // first.
  int state = static_cast<int>(std::ranges::min_element(cost[n]) - cost[n].begin());
  std::size_t end = n;
  for (std::size_t i = n; i > 0; --i) {
    // Character i-1 opened this segment, so the segment is [i-1, end) in the current state's mode,
    // and the next segment ends at i-1.
    if (starts[i][state]) {
      segments.push_back({mode_of(state), i - 1, end});
      end = i - 1;
    }
    state = from[i][state];
  }
  // Segments were collected back to front.
  std::ranges::reverse(segments);
  return segments;
}

std::vector<qrcodegen::QrSegment> make_segments(std::string_view data,
                                                const std::vector<Segment>& parts) {
  std::vector<qrcodegen::QrSegment> out;
  for (const Segment& s : parts) {
    // Copied into a std::string because the numeric and alphanumeric makers take a NUL-terminated
    // C string.
    const std::string chunk(data.substr(s.begin, s.end - s.begin));
    switch (s.mode) {
      case QrMode::numeric:
        out.push_back(qrcodegen::QrSegment::makeNumeric(chunk.c_str()));
        break;
      case QrMode::alphanumeric:
        out.push_back(qrcodegen::QrSegment::makeAlphanumeric(chunk.c_str()));
        break;
      case QrMode::byte:
        // Bytes pass through unchanged, so UTF-8 text keeps its encoding.
        out.push_back(qrcodegen::QrSegment::makeBytes({chunk.begin(), chunk.end()}));
        break;
    }
  }
  return out;
}

qrcodegen::QrCode::Ecc to_qrcodegen(QrEcc ecc) {
  switch (ecc) {
    case QrEcc::L:
      return qrcodegen::QrCode::Ecc::LOW;
    case QrEcc::M:
      return qrcodegen::QrCode::Ecc::MEDIUM;
    case QrEcc::Q:
      return qrcodegen::QrCode::Ecc::QUARTILE;
    case QrEcc::H:
      return qrcodegen::QrCode::Ecc::HIGH;
  }
  // Reached only for a value outside the four enumerators.
  return qrcodegen::QrCode::Ecc::MEDIUM;
}

// ---- Code 128 ---------------------------------------------------------------

// Bar and space widths of each symbol value (0–105) and of the stop (106).
constexpr std::array<std::string_view, 107> kCode128Patterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

constexpr int kCodeC = 99;
constexpr int kCodeB = 100;
constexpr int kStartB = 104;
constexpr int kStartC = 105;
constexpr int kStop = 106;

}  // namespace

std::expected<Canvas, SymbolError> qr_symbol(std::string_view text, std::uint32_t module,
                                             QrEcc ecc) {
  if (module == 0) module = 1;
  // Character counts differ between version groups, so the best split is
  // computed per group and the groups are tried smallest first.
  static constexpr std::array<std::pair<int, int>, 3> kGroups = {{{1, 9}, {10, 26}, {27, 40}}};
  // A group's split is only exact for that group's count-field widths, so each attempt restricts
  // the version range to the group. When the text does not fit, data_too_long is thrown and the
  // next group is tried.
  for (int g = 0; g < 3; ++g) {
    const auto segments = make_segments(text, optimal_segments(text, g));
    try {
      const auto qr = qrcodegen::QrCode::encodeSegments(
          segments, to_qrcodegen(ecc), kGroups[g].first, kGroups[g].second, -1, false);
      const auto size = static_cast<std::uint32_t>(qr.getSize());
      // The canvas side is module count times module dots, e.g. a 21-module version 1 symbol at
      // module 4 is 84 × 84 dots. Only dark modules are filled.
      Canvas canvas(size * module, size * module);
      for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x)
          if (qr.getModule(static_cast<int>(x), static_cast<int>(y)))
            canvas.fill_rect(static_cast<std::int32_t>(x * module),
                             static_cast<std::int32_t>(y * module), module, module);
      return canvas;
    } catch (const qrcodegen::data_too_long&) {
      continue;
    } catch (const std::exception& e) {
      return std::unexpected(SymbolError{e.what()});
    }
  }
  return std::unexpected(SymbolError{"data too long"});
}

namespace detail {

std::vector<Code128Run> code128_runs(std::string_view text) {
  std::vector<Code128Run> runs;
  // Extends the previous run when it uses the same set and its characters end exactly where the
  // new ones start in `text`. Consecutive one-character B steps thus merge into one run.
  auto add = [&](Code128Set set, std::size_t at, std::size_t len) {
    if (!runs.empty() && runs.back().set == set &&
        runs.back().chars.data() + runs.back().chars.size() == text.data() + at)
      runs.back().chars =
          text.substr(runs.back().chars.data() - text.data(), runs.back().chars.size() + len);
    else
      runs.push_back({set, text.substr(at, len)});
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t digits = 0;
    // Counts the digits that start at i.
    while (i + digits < n && text[i + digits] >= '0' && text[i + digits] <= '9')
      ++digits;
    const bool at_edge = i == 0 || i + digits == n;
    // Set C packs two digits per symbol. It is chosen for six or more digits anywhere, or four or
    // more at the text's start or end. For example, 'AB1234' gives B 'AB' then C '1234', while
    // 'A1234B' stays all B.
    if (digits >= 6 || (digits >= 4 && at_edge)) {
      // With an odd count, the last digit is left to the next step, which encodes it in B. Seven
      // digits give C for six and B for the seventh.
      const std::size_t pairs = digits / 2 * 2;
      add(Code128Set::C, i, pairs);
      i += pairs;
    } else {
      add(Code128Set::B, i, 1);
      ++i;
    }
  }
  return runs;
}

}  // namespace detail

std::expected<std::vector<bool>, SymbolError> code128_symbol(std::string_view text) {
  // Bytes above 126 are rejected whether char is signed (they read as negative) or unsigned.
  for (char c : text)
    if (c < 32 || c > 126)
      return std::unexpected(SymbolError{"Code128 takes printable ASCII, got " + quoted(text)});
  if (text.empty()) return std::unexpected(SymbolError{"Barcode data length is invalid"});

  std::vector<int> values;
  const auto runs = detail::code128_runs(text);
  for (const auto& run : runs) {
    const bool is_c = run.set == detail::Code128Set::C;
    // The first run emits a Start symbol for its set, and each later run emits a switch to its
    // set.
    if (values.empty())
      values.push_back(is_c ? kStartC : kStartB);
    else
      values.push_back(is_c ? kCodeC : kCodeB);
    if (is_c) {
      // Each digit pair becomes one value from 0 to 99, e.g. '42' → 42.
      for (std::size_t k = 0; k + 1 < run.chars.size(); k += 2)
        values.push_back((run.chars[k] - '0') * 10 + (run.chars[k + 1] - '0'));
    } else {
      // A set B value is the ASCII code minus 32, e.g. 'A' (65) → 33.
      for (char c : run.chars)
        values.push_back(c - 32);
    }
  }
  // The check symbol is the start value plus each later value times its position, modulo 103. For
  // example, start B (104) then 'A' (33) gives (104 + 33) % 103 = 34.
  long check = values[0];
  for (std::size_t k = 1; k < values.size(); ++k)
    check += static_cast<long>(k) * values[k];
  values.push_back(static_cast<int>(check % 103));
  values.push_back(kStop);

  std::vector<bool> modules;
  // Each symbol spans 11 modules and the stop symbol 13, hence the 2 extra.
  modules.reserve(values.size() * 11 + 2);
  for (int v : values) {
    bool bar = true;
    // Pattern digits alternate between bar and space widths, starting with a bar. A digit 3
    // appends three modules of the current colour.
    for (char w : kCode128Patterns[static_cast<std::size_t>(v)]) {
      modules.insert(modules.end(), static_cast<std::size_t>(w - '0'), bar);
      bar = !bar;
    }
  }
  return modules;
}

Canvas draw_bars(const std::vector<bool>& modules, std::uint32_t module_width,
                 std::uint32_t height) {
  if (module_width == 0) module_width = 1;
  // The width is modules × module_width. Only bar modules are filled, and spaces stay blank.
  Canvas canvas(static_cast<std::uint32_t>(modules.size()) * module_width, height);
  for (std::size_t i = 0; i < modules.size(); ++i)
    if (modules[i])
      canvas.fill_rect(static_cast<std::int32_t>(i * module_width), 0, module_width, height);
  return canvas;
}

}  // namespace tp
