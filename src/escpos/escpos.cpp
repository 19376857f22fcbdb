/*
 * Builds the ESC/POS command byte sequences and decodes status and identity replies; each function
 * is pure and independent of the others.
 */
#include "escpos/escpos.hpp"

#include <algorithm>

namespace tp::escpos {

Bytes initialize_command() {
  return {0x1B, 0x40};
}

std::vector<Bytes> raster_bands(std::uint16_t bytes_per_row, std::uint32_t rows,
                                std::span<const std::uint8_t> image) {
  std::vector<Bytes> bands;
  // Ceiling division: 130 rows give (130 + 63) / 64 = 3 bands of 64, 64 and 2 rows.
  bands.reserve((rows + kBandRows - 1) / kBandRows);
  const std::size_t row_bytes = bytes_per_row;
  for (std::uint32_t c = 0; c < rows;) {
    const std::uint32_t n = std::min(rows - c, kBandRows);
    // Offsets are clamped to the image, so a short image yields shorter band data while the header
    // still announces n rows.
    const std::size_t begin = std::min<std::size_t>(c * row_bytes, image.size());
    const std::size_t end = std::min<std::size_t>((std::size_t{c} + n) * row_bytes, image.size());
    Bytes band;
    band.reserve(8 + (end - begin));
    // Eight header bytes: the command, a zero byte, then the width in bytes and the row count,
    // each low byte first; width 72 with 64 rows gives 48 00 40 00.
    band.insert(band.end(),
                {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(bytes_per_row & 0xFF),
                 static_cast<std::uint8_t>(bytes_per_row >> 8), static_cast<std::uint8_t>(n & 0xFF),
                 static_cast<std::uint8_t>(n >> 8)});
    band.insert(band.end(), image.begin() + begin, image.begin() + end);
    bands.push_back(std::move(band));
    c += n;
  }
  return bands;
}

Bytes cut_command(Cut mode, std::uint8_t feed) {
  switch (mode) {
    case Cut::Partial:
      return {0x1D, 0x56, 0x42, feed};
    case Cut::Full:
      return {0x1D, 0x56, 0x41, feed};
    case Cut::None:
      return {0x1B, 0x4A, feed};
  }
  // Reached only for a value outside the enumerators, which feeds as for Cut::None.
  return {0x1B, 0x4A, feed};
}

Bytes status_request(std::uint8_t n) {
  return {0x10, 0x04, n};
}

Bytes identity_request(std::uint8_t n) {
  return {0x1D, 0x49, n};
}

bool is_status_byte(std::uint8_t b) {
  // Only bits 0, 1 and 4 are checked, so 0x12 and 0x16 pass while 0x13 fails.
  return (b & 0x13) == 0x12;
}

std::uint32_t status_word(std::uint8_t r1, std::uint8_t r2, std::uint8_t r3, std::uint8_t r4) {
  return std::uint32_t{r1} | std::uint32_t{r2} << 8 | std::uint32_t{r3} << 16 |
         std::uint32_t{r4} << 24;
}

PrinterStatus decode_status(std::uint32_t word) {
  const std::uint8_t printer = word & 0xFF;
  const std::uint8_t offline_cause = (word >> 8) & 0xFF;
  const std::uint8_t error_cause = (word >> 16) & 0xFF;
  const std::uint8_t roll = (word >> 24) & 0xFF;

  PrinterStatus status;
  // Out takes precedence over NearEnd; either roll bit in 0x60, or bit 0x20 of offline_cause,
  // counts as out.
  if ((roll & 0x60) != 0 || (offline_cause & 0x20) != 0) {
    status.paper = PaperLevel::Out;
  } else if ((roll & 0x0C) != 0) {
    status.paper = PaperLevel::NearEnd;
  }
  status.cover_open = (offline_cause & 0x04) != 0;
  status.offline = (printer & 0x08) != 0;

  // Errors are appended in the order of the PrinterError enumerators, as that enum's comment
  // promises.
  if (status.cover_open) status.errors.push_back(PrinterError::CoverOpen);
  if (status.paper == PaperLevel::Out) status.errors.push_back(PrinterError::PaperOut);
  if ((error_cause & 0x08) != 0) status.errors.push_back(PrinterError::Cutter);
  if ((error_cause & 0x20) != 0) status.errors.push_back(PrinterError::Unrecoverable);
  if ((error_cause & 0x40) != 0) status.errors.push_back(PrinterError::Recoverable);
  return status;
}

PrinterStatus decode_single_status(std::uint8_t n, std::uint8_t reply) {
  std::uint8_t replies[4] = {kNeutralStatus, kNeutralStatus, kNeutralStatus, kNeutralStatus};
  // An n outside 1–4 leaves all four replies neutral.
  if (n >= 1 && n <= 4) replies[n - 1] = reply;
  return decode_status(status_word(replies[0], replies[1], replies[2], replies[3]));
}

std::optional<std::string> parse_identity(std::span<const std::uint8_t> reply) {
  std::size_t i = 0;
  // Skips any run of 0x5F header bytes.
  while (i < reply.size() && reply[i] == 0x5F)
    ++i;
  std::string text;
  // Stops at the first 00; bytes outside printable ASCII are dropped, not replaced.
  for (; i < reply.size() && reply[i] != 0x00; ++i) {
    if (reply[i] >= 0x20 && reply[i] <= 0x7E) text.push_back(static_cast<char>(reply[i]));
  }
  // Only printable ASCII is left, so the one white space to trim is the blank.
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(' ');
  // Both ends are trimmed, so "  AB " gives "AB".
  return text.substr(first, last - first + 1);
}

}  // namespace tp::escpos
