#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "escpos/status.hpp"

// The bytes sent to an ESC/POS receipt printer and the decoding of its replies.
// Pure functions, no I/O.
namespace tp::escpos {

using Bytes = std::vector<std::uint8_t>;

// Most rows sent in one GS v 0 command.
inline constexpr std::uint32_t kBandRows = 64;
// The status reply that reports nothing; stands in for replies not asked for.
inline constexpr std::uint8_t kNeutralStatus = 0x12;
// GS I request numbers.
inline constexpr std::uint8_t kIdentityFirmware = 0x41;
inline constexpr std::uint8_t kIdentityMaker = 0x42;
inline constexpr std::uint8_t kIdentityModel = 0x43;

// 1B 40.
Bytes initialize_command();

// One complete GS v 0 command per band of at most 64 rows. `image` is the packed
// raster, rows × bytes_per_row bytes, most significant bit leftmost; a shorter
// image only shortens the data of the bands it does not cover. 0 rows: no band.
std::vector<Bytes> raster_bands(std::uint16_t bytes_per_row, std::uint32_t rows,
                                std::span<const std::uint8_t> image);

// GS V 66 n (partial), GS V 65 n (full) or ESC J n (none).
Bytes cut_command(Cut mode, std::uint8_t feed);

// DLE EOT n.
Bytes status_request(std::uint8_t n);

// GS I n.
Bytes identity_request(std::uint8_t n);

// True for a DLE EOT reply byte: bit 0 clear, bits 1 and 4 set.
bool is_status_byte(std::uint8_t b);

// The four replies as one word: reply to n = 1 in bits 0–7 … n = 4 in bits 24–31.
std::uint32_t status_word(std::uint8_t r1, std::uint8_t r2, std::uint8_t r3, std::uint8_t r4);

PrinterStatus decode_status(std::uint32_t word);

// Decodes the reply to the single request `n` (1–4); the other three replies
// count as neutral so only this one can report a fault.
PrinterStatus decode_single_status(std::uint8_t n, std::uint8_t reply);

// The text of a GS I reply (optional 5F header, text, 00 terminator) or a bare
// text; nullopt when nothing printable is left after trimming.
std::optional<std::string> parse_identity(std::span<const std::uint8_t> reply);

}  // namespace tp::escpos
