/*
 * Checks the ESC/POS byte builders and decoders against literal bytes: raster images split into
 * bands with an eight-byte header, the fixed initialize, cut, status and identity requests,
 * recognition and decoding of the four status replies into a PrinterStatus, and parsing of
 * identity replies into text. Each test compares exact output, so any change to a command's bytes
 * or to a decoding rule shows here. Small helpers build expected band headers and image data whose
 * bytes reveal their offset.
 */
#include "escpos/escpos.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tp::escpos {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Expected raster header: four command bytes, then bytes per row and row count, each as a
// little-endian 16-bit pair; 300 bytes per row gives 0x2C, 0x01.
Bytes header(std::uint16_t bytes_per_row, std::uint16_t rows) {
  return {0x1D,
          0x76,
          0x30,
          0x00,
          static_cast<std::uint8_t>(bytes_per_row & 0xFF),
          static_cast<std::uint8_t>(bytes_per_row >> 8),
          static_cast<std::uint8_t>(rows & 0xFF),
          static_cast<std::uint8_t>(rows >> 8)};
}

// Every byte of the image is its offset modulo 251, so a band taken from the
// wrong place shows.
Bytes image(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

// Expected band: a header followed by a slice of the image.
Bytes concat(const Bytes& a, std::span<const std::uint8_t> b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(RasterBands, HundredRowsOfAFullHeadMakeTwoBands) {
  // 72 bytes per row at 64 rows per band is 4608 bytes, so 100 rows give a band of 64 (0x40) rows
  // and a second of 36 (0x24) rows holding 36 × 72 = 2592 bytes.
  const Bytes img = image(72 * 100);
  const auto bands = raster_bands(72, 100, img);
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0],
            concat({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x40, 0x00}, std::span(img).first(4608)));
  EXPECT_EQ(bands[1],
            concat({0x1D, 0x76, 0x30, 0x00, 0x48, 0x00, 0x24, 0x00}, std::span(img).subspan(4608)));
  EXPECT_EQ(bands[1].size(), 8u + 2592u);
}

TEST(RasterBands, SplitsAtSixtyFourRows) {
  struct Case {
    std::uint32_t rows;
    std::vector<std::uint16_t> band_rows;
  };
  // Bands hold at most 64 rows; zero rows gives no band at all, and the band bodies joined in
  // order must reproduce the image exactly.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{64, {64}}, Case{65, {64, 1}},
                        Case{128, {64, 64}}, Case{129, {64, 64, 1}}}) {
    const Bytes img = image(3 * c.rows);
    const auto bands = raster_bands(3, c.rows, img);
    ASSERT_EQ(bands.size(), c.band_rows.size()) << c.rows << " rows";
    Bytes joined;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      EXPECT_EQ(Bytes(bands[i].begin(), bands[i].begin() + 8), header(3, c.band_rows[i]));
      joined.insert(joined.end(), bands[i].begin() + 8, bands[i].end());
    }
    EXPECT_EQ(joined, img) << c.rows << " rows";
  }
}

TEST(RasterBands, WideRowsUseBothSizeBytes) {
  const Bytes img = image(300 * 2);
  const auto bands = raster_bands(300, 2, img);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_THAT(Bytes(bands[0].begin(), bands[0].begin() + 8),
              ElementsAre(0x1D, 0x76, 0x30, 0x00, 0x2C, 0x01, 0x02, 0x00));
}

TEST(RasterBands, ShortImageClipsTheData) {
  // Only 70 rows of data for 100 declared: the first band is still full, and the second keeps a
  // header for 36 rows but carries just the remaining 72 × 70 − 4608 = 432 bytes.
  const Bytes img = image(72 * 70);
  const auto bands = raster_bands(72, 100, img);
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].size(), 8u + 4608u);
  EXPECT_EQ(bands[1], concat(header(72, 36), std::span(img).subspan(4608)));
}

TEST(Commands, FixedBytes) {
  EXPECT_THAT(initialize_command(), ElementsAre(0x1B, 0x40));
  // Partial and full cuts differ in one byte, the last argument is passed through as the final
  // byte, and Cut::None sends a three-byte command instead of a cut.
  EXPECT_THAT(cut_command(Cut::Partial, 4), ElementsAre(0x1D, 0x56, 0x42, 0x04));
  EXPECT_THAT(cut_command(Cut::Full, 4), ElementsAre(0x1D, 0x56, 0x41, 0x04));
  EXPECT_THAT(cut_command(Cut::None, 4), ElementsAre(0x1B, 0x4A, 0x04));
  EXPECT_THAT(cut_command(Cut::Partial, 255), ElementsAre(0x1D, 0x56, 0x42, 0xFF));
  EXPECT_THAT(status_request(4), ElementsAre(0x10, 0x04, 0x04));
  EXPECT_THAT(identity_request(kIdentityModel), ElementsAre(0x1D, 0x49, 0x43));
  EXPECT_THAT(identity_request(kIdentityMaker), ElementsAre(0x1D, 0x49, 0x42));
  EXPECT_THAT(identity_request(kIdentityFirmware), ElementsAre(0x1D, 0x49, 0x41));
}

TEST(StatusByte, RecognisesRepliesOnly) {
  // Only these reply shapes are accepted; bytes such as 0x13 or 0x10 must be rejected so stray
  // data is not read as status.
  for (std::uint8_t b : {0x12, 0x16, 0x1E, 0x7E, 0x32, 0x92})
    EXPECT_TRUE(is_status_byte(b)) << +b;
  for (std::uint8_t b : {0x00, 0x5F, 0x13, 0xFF, 0x02, 0x10, 0x41}) {
    EXPECT_FALSE(is_status_byte(b)) << +b;
  }
}

TEST(DecodeStatus, Table) {
  using E = PrinterError;
  struct Case {
    std::uint8_t r1, r2, r3, r4;
    bool offline, cover_open;
    PaperLevel paper;
    std::vector<PrinterError> errors;
  };
  // Each row gives the four replies and the expected offline, cover, paper and error fields; in
  // every row the errors come in the order cover open, paper out, cutter, unrecoverable,
  // recoverable.
  const Case cases[] = {
      {0x12, 0x12, 0x12, 0x12, false, false, PaperLevel::Ok, {}},
      {0x16, 0x12, 0x12, 0x12, false, false, PaperLevel::Ok, {}},
      {0x12, 0x12, 0x12, 0x7E, false, false, PaperLevel::Out, {E::PaperOut}},
      {0x12, 0x12, 0x12, 0x1E, false, false, PaperLevel::NearEnd, {}},
      {0x12, 0x12, 0x12, 0x32, false, false, PaperLevel::Out, {E::PaperOut}},  // bit 5 alone
      {0x12, 0x12, 0x12, 0x52, false, false, PaperLevel::Out, {E::PaperOut}},  // bit 6 alone
      {0x12, 0x12, 0x12, 0x16, false, false, PaperLevel::NearEnd, {}},         // bit 2 alone
      {0x12, 0x32, 0x12, 0x12, false, false, PaperLevel::Out, {E::PaperOut}},  // stopped by paper
                                                                               // end
      {0x12, 0x36, 0x12, 0x12, false, true, PaperLevel::Out, {E::CoverOpen, E::PaperOut}},
      {0x12, 0x16, 0x12, 0x12, false, true, PaperLevel::Ok, {E::CoverOpen}},
      {0x12,
       0x12,
       0x7A,
       0x12,
       false,
       false,
       PaperLevel::Ok,
       {E::Cutter, E::Unrecoverable, E::Recoverable}},
      {0x1E, 0x12, 0x12, 0x12, true, false, PaperLevel::Ok, {}},
      // Ignored bits: drawer, feed button, "error occurred".
      {0x16, 0x5A, 0x12, 0x12, false, false, PaperLevel::Ok, {}},
      {0x1E,
       0x36,
       0x7A,
       0x7E,
       true,
       true,
       PaperLevel::Out,
       {E::CoverOpen, E::PaperOut, E::Cutter, E::Unrecoverable, E::Recoverable}},
  };
  for (const Case& c : cases) {
    // The replies are packed with status_word before decoding, so the table also checks which byte
    // position each reply takes.
    const auto status = decode_status(status_word(c.r1, c.r2, c.r3, c.r4));
    const auto where = ::testing::Message()
                       << std::hex << +c.r1 << " " << +c.r2 << " " << +c.r3 << " " << +c.r4;
    EXPECT_EQ(status.offline, c.offline) << where;
    EXPECT_EQ(status.cover_open, c.cover_open) << where;
    EXPECT_EQ(status.paper, c.paper) << where;
    EXPECT_EQ(status.errors, c.errors) << where;
  }
}

TEST(DecodeStatus, WordPutsTheFirstReplyLowest) {
  // The first reply lands in the lowest byte: 0x16, 0x12, 0x12, 0x1E packs to 0x1E121216.
  EXPECT_EQ(status_word(0x16, 0x12, 0x12, 0x1E), 0x1E121216u);
}

TEST(DecodeStatus, SingleReplyFillsTheOthersWithNeutralBytes) {
  // The reply number picks the position the byte goes in and the other three get neutral bytes, so
  // a neutral 0x12 in position 2 decodes to a default PrinterStatus.
  EXPECT_EQ(decode_single_status(4, 0x7E).errors, std::vector{PrinterError::PaperOut});
  EXPECT_EQ(decode_single_status(2, 0x16).errors, std::vector{PrinterError::CoverOpen});
  EXPECT_TRUE(decode_single_status(1, 0x1E).offline);
  EXPECT_EQ(decode_single_status(3, 0x08).errors, std::vector{PrinterError::Cutter});
  EXPECT_EQ(decode_single_status(2, 0x12), PrinterStatus{});
}

TEST(DecodeStatus, Names) {
  EXPECT_EQ(to_string(PaperLevel::Ok), "ok");
  EXPECT_EQ(to_string(PaperLevel::NearEnd), "near_end");
  EXPECT_EQ(to_string(PaperLevel::Out), "out");
  EXPECT_EQ(to_string(PrinterError::CoverOpen), "cover_open");
  EXPECT_EQ(to_string(PrinterError::PaperOut), "paper_out");
  EXPECT_EQ(to_string(PrinterError::Cutter), "cutter");
  EXPECT_EQ(to_string(PrinterError::Unrecoverable), "unrecoverable");
  EXPECT_EQ(to_string(PrinterError::Recoverable), "recoverable");
}

TEST(ParseIdentity, Table) {
  struct Case {
    Bytes reply;
    std::optional<std::string> text;
  };
  // Leading 0x5F bytes are skipped and the text ends at NUL; control and non-ASCII bytes are
  // dropped, outer whitespace is trimmed while inner spaces stay, and an empty result becomes
  // nullopt. Unframed text, as in the last row, is taken as it is.
  const Case cases[] = {
      {{0x5F, 'E', 'P', '3', '8', '2', 0x00}, "EP382"},
      {{0x5F, 0x5F, 0x00}, std::nullopt},
      {{}, std::nullopt},
      {{' ', ' ', 'S', 'V', '2', '.', '0', '0', '.', '0', '1', ' ',  '2',
        '0', '2', '2', '0', '8', '2', '4', '_', '1', '2', 'V', '\r', '\n'},
       "SV2.00.01 20220824_12V"},
      {{0x5F, 'A', 'B', 0x00, 'C', 'D'}, "AB"},
      {{0x5F, 'A', 0x01, 'B', 0xC3, 0xA9, 'C', 0x00}, "ABC"},
      {{0x5F, 0x5F, ' ', 'x', ' ', 'y', ' ', 0x00}, "x y"},
      {{0x5F, ' ', '\t', 0x00}, std::nullopt},
      {{'C', 'a', 's', 'h', 'i', 'n', 'o'}, "Cashino"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_identity(c.reply), c.text) << ::testing::PrintToString(c.reply);
  }
}

}  // namespace
}  // namespace tp::escpos
