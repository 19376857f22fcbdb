#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "canvas/canvas.hpp"

namespace tp {

// A text that cannot be encoded as a symbol, with the encoder's message.
struct SymbolError {
  std::string message;
  bool operator==(const SymbolError&) const = default;
};

enum class QrEcc { L, M, Q, H };

// A QR Code (Model 2) of the text's UTF-8 bytes in the smallest version that
// holds them at exactly `ecc`, each module `module` dots square (0 counts as
// 1), without quiet zone. Fails with "data too long" past version 40.
std::expected<Canvas, SymbolError> qr_symbol(std::string_view text, std::uint32_t module,
                                             QrEcc ecc);

// The modules of a Code 128 symbol (true = bar): start, data, check symbol and
// stop, without quiet zones. Only printable ASCII is accepted.
std::expected<std::vector<bool>, SymbolError> code128_symbol(std::string_view text);

// Draws modules side by side, each `module_width` dots wide (0 counts as 1)
// and `height` dots high.
Canvas draw_bars(const std::vector<bool>& modules, std::uint32_t module_width,
                 std::uint32_t height);

namespace detail {

enum class Code128Set { B, C };

// One step of the code-set choice: the set and the characters it encodes.
struct Code128Run {
  Code128Set set;
  std::string_view chars;
  bool operator==(const Code128Run&) const = default;
};

// The code sets chosen for `text` from left to right (no validation).
std::vector<Code128Run> code128_runs(std::string_view text);

}  // namespace detail

}  // namespace tp
