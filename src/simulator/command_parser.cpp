/*
 * Splits a byte stream into commands across feeds, keeping an unfinished command's bytes in
 * pending_ and counting raster data down in skip_ without storing it; CommandCounts tallies the
 * finished commands.
 */
#include "simulator/command_parser.hpp"

#include <algorithm>

namespace tp::simulator {

void CommandCounts::count(const Command& command) {
  switch (command.kind) {
    case Command::Kind::Initialise:
      ++initialises;
      break;
    case Command::Kind::Cut:
      ++cuts;
      break;
    case Command::Kind::Feed:
      ++feeds;
      break;
    case Command::Kind::Band:
      ++bands;
      // A band adds its row count as well as one band; bytes are not counted here.
      rows += command.rows;
      break;
    case Command::Kind::Status:
      ++status_requests;
      break;
    case Command::Kind::Identity:
      ++identity_requests;
      break;
  }
}

void CommandParser::feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
  // Consumes up to skip_ bytes from the front of data and reports the band once its last data byte
  // has passed, which happens at once for a band of zero bytes.
  auto skip = [&](std::span<const std::uint8_t>& data) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
    data = data.subspan(n);
    skip_ -= n;
    if (skip_ == 0) sink(band_);
  };
  // Raster data left from an earlier feed is consumed first; if this feed ends inside it, nothing
  // is kept.
  if (skip_ > 0) {
    skip(bytes);
    if (skip_ > 0) return;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());

  const std::uint8_t* p = pending_.data();
  const std::size_t size = pending_.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t r = size - i;
    const std::uint8_t b = p[i];
    std::size_t take = 1;  // unknown bytes go one at a time
    if (b == 0x1B) {
      // A prefix too short to decide on stays in pending_ for the next feed; ESC or DLE followed
      // by any other byte drops only that first byte.
      if (r < 2) break;
      if (p[i + 1] == 0x40) {
        take = 2;
        sink(Command{Command::Kind::Initialise});
      } else if (p[i + 1] == 0x4A) {
        if (r < 3) break;
        take = 3;
        sink(Command{Command::Kind::Feed, p[i + 2]});
      }
    } else if (b == 0x10) {
      if (r < 2) break;
      if (p[i + 1] == 0x04) {
        if (r < 3) break;
        take = 3;
        sink(Command{Command::Kind::Status, p[i + 2]});
      }
    } else if (b == 0x1D) {
      // GS waits for three bytes even when its op turns out unknown.
      if (r < 3) break;
      const std::uint8_t op = p[i + 1];
      if (op == 0x49) {
        take = 3;
        sink(Command{Command::Kind::Identity, p[i + 2]});
      } else if (op == 0x56 && (p[i + 2] == 0x41 || p[i + 2] == 0x42)) {
        if (r < 4) break;
        take = 4;
        sink(Command{Command::Kind::Cut, p[i + 2]});
      } else if (op == 0x76 && p[i + 2] == 0x30) {
        if (r < 8) break;
        band_.bytes_per_row = static_cast<std::uint16_t>(p[i + 4] | p[i + 5] << 8);
        band_.rows = static_cast<std::uint16_t>(p[i + 6] | p[i + 7] << 8);
        band_.n = p[i + 3];
        // The data length is computed in 64 bits: 48 bytes per row × 100 rows gives skip_ 4800,
        // and a 1000-byte remainder in this feed leaves 3800 for later feeds.
        skip_ = std::uint64_t{band_.bytes_per_row} * band_.rows;
        i += 8;
        auto rest = std::span<const std::uint8_t>(p + i, size - i);
        skip(rest);
        // i moves past whatever skip consumed.
        i = size - rest.size();
        if (skip_ > 0) break;  // everything left was band data
        continue;
      }
      // Any other GS (including GS V and GS v with an unknown mode) is dropped
      // byte by byte rather than waited on, so it can never stall the stream.
    }
    i += take;
  }
  // Everything parsed or skipped is removed; only an unfinished tail stays.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace tp::simulator
