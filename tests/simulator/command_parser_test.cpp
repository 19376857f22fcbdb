/*
 * Tests CommandParser by feeding it byte pieces and recording each command as a short text from
 * show, so the tables compare plain strings. The cases cover commands split across pieces, unknown
 * bytes being skipped, and GS v 0 raster bands whose image data is counted off rather than parsed.
 * They also inspect pending() and band_remaining() after partial or oversized input.
 */
#include "simulator/command_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace tp::simulator {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Commands as short texts so a table can state them plainly.
std::string show(const Command& c) {
  std::ostringstream out;
  // Status and feed arguments print in decimal, identity and cut in hex, so cut byte 0x42 shows as
  // "cut 42".
  switch (c.kind) {
    case Command::Kind::Initialise:
      // Returns directly, since initialise has no argument.
      return "init";
    case Command::Kind::Status:
      out << "status " << +c.n;
      break;
    case Command::Kind::Identity:
      out << "identity " << std::hex << +c.n;
      break;
    case Command::Kind::Cut:
      out << "cut " << std::hex << +c.n;
      break;
    case Command::Kind::Feed:
      out << "feed " << +c.n;
      break;
    case Command::Kind::Band:
      out << "band " << c.bytes_per_row << "x" << c.rows;
      break;
  }
  return out.str();
}

// Feeds `pieces` one after the other and lists the commands seen.
std::vector<std::string> parse(const std::vector<Bytes>& pieces, CommandParser& parser) {
  std::vector<std::string> seen;
  for (const auto& piece : pieces)
    parser.feed(piece, [&](const Command& c) { seen.push_back(show(c)); });
  return seen;
}

std::vector<std::string> parse(const std::vector<Bytes>& pieces) {
  CommandParser parser;
  return parse(pieces, parser);
}

Bytes band(std::uint16_t bytes_per_row, std::uint16_t rows, std::uint8_t fill = 0) {
  // GS v 0 with mode 0, then bytes per row and row count, each as 16-bit little-endian. For
  // example, band(2, 3) ends its header with 02 00 03 00 and then has 6 fill bytes.
  Bytes b{0x1D,
          0x76,
          0x30,
          0x00,
          static_cast<std::uint8_t>(bytes_per_row),
          static_cast<std::uint8_t>(bytes_per_row >> 8),
          static_cast<std::uint8_t>(rows),
          static_cast<std::uint8_t>(rows >> 8)};
  // The product is computed in size_t, so 65535 × 65535 does not overflow a 16-bit or int product.
  b.resize(b.size() + std::size_t{bytes_per_row} * rows, fill);
  return b;
}

TEST(CommandParser, Table) {
  struct Case {
    std::vector<Bytes> pieces;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {{{0x1B, 0x40, 0x1D, 0x56, 0x42, 0x04, 0x10, 0x04, 0x04}}, {"init", "cut 42", "status 4"}},
      {{{0x10}, {0x04, 0x01}}, {"status 1"}},
      {{{0x10, 0x04}, {0x02}}, {"status 2"}},
      {{{0x10, 0x05, 0x10, 0x04, 0x03}}, {"status 3"}},
      {{{0x1D, 0x49, 0x41, 0x1D, 0x49, 0x44}}, {"identity 41", "identity 44"}},
      {{{0x1D, 0x56, 0x41}, {0x00}}, {"cut 41"}},
      {{{0x1B, 0x4A}, {0x04}}, {"feed 4"}},
      {{{0x1B, 0x21, 0x1B, 0x40}}, {"init"}},
      {{{0x00, 0x0A, 0xFF, 0x1B}, {0x40}}, {"init"}},
      // Unknown GS commands are dropped byte by byte, never waited on.
      {{{0x1D, 0x56, 0x30, 0x10, 0x04, 0x01}}, {"status 1"}},
      {{{0x1D, 0x76, 0x31, 0x10, 0x04, 0x01}}, {"status 1"}},
      {{{0x1D, 0x21, 0x00, 0x10, 0x04, 0x01}}, {"status 1"}},
      {{{0x1D}, {0x49}, {0x42}}, {"identity 42"}},
      {{band(2, 3)}, {"band 2x3"}},
      {{band(0, 5), {0x10, 0x04, 0x01}}, {"band 0x5", "status 1"}},
  };
  // Each case is run on a fresh parser. The pieces are printed on failure, since the split points
  // matter.
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.pieces), c.commands) << ::testing::PrintToString(c.pieces);
  }
}

TEST(CommandParser, BandDataIsNeverTakenForCommands) {
  Bytes stream = band(72, 64, 0x10);
  // Requests inside the image data.
  for (std::size_t i = 8; i + 3 <= stream.size(); i += 100) {
    stream[i] = 0x10;
    stream[i + 1] = 0x04;
    stream[i + 2] = 0x01;
  }
  // A real request after the 72 × 64 = 4608 data bytes. It must be the only status seen.
  stream.insert(stream.end(), {0x10, 0x04, 0x02});
  const std::vector<std::string> expected = {"band 72x64", "status 2"};
  EXPECT_EQ(parse({stream}), expected);

  // Same stream one byte at a time and in uneven pieces.
  std::vector<Bytes> bytes;
  for (auto b : stream)
    bytes.push_back({b});
  EXPECT_EQ(parse(bytes), expected);
  std::vector<Bytes> pieces;
  for (std::size_t i = 0; i < stream.size(); i += 1000) {
    pieces.emplace_back(stream.begin() + i, stream.begin() + std::min(stream.size(), i + 1000));
  }
  EXPECT_EQ(parse(pieces), expected);
}

TEST(CommandParser, HugeBandHeaderKeepsNothingButACount) {
  CommandParser parser;
  // The header announces 65535 × 65535 data bytes, far more than what follows.
  std::vector<Bytes> pieces = {{0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}};
  for (int i = 0; i < 100; ++i)
    pieces.push_back(Bytes(8192, 0x10));
  EXPECT_TRUE(parse(pieces, parser).empty());
  EXPECT_EQ(parser.pending(), 0u);
  // The count drops by each of the 819200 bytes fed, while pending() stays 0, showing the data is
  // not buffered.
  EXPECT_EQ(parser.band_remaining(), 65535ull * 65535ull - 100 * 8192);
}

TEST(CommandParser, KeepsOnlyAnUnfinishedCommand) {
  CommandParser parser;
  // 1B 40 yields init. The 5 bytes of the 8-byte band header that follow are incomplete, so they
  // are kept as pending.
  EXPECT_TRUE(parse({{0x1B, 0x40, 0x1D, 0x76, 0x30, 0x00, 0x48}}, parser).size() == 1);
  EXPECT_EQ(parser.pending(), 5u);
}

}  // namespace
}  // namespace tp::simulator
