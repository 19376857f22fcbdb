#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

// The printer's side of the small ESC/POS command set: splits a byte stream
// into commands. Pure, no I/O; shared by the simulator and the fake printer.
namespace tp::simulator {

struct Command {
  enum class Kind {
    Initialise,  // 1B 40
    Status,      // 10 04 n
    Identity,    // 1D 49 n
    Cut,         // 1D 56 m n (m = 41 full, 42 partial)
    Feed,        // 1B 4A n
    Band,        // 1D 76 30 m xL xH yL yH + data, reported once all data passed
  };
  Kind kind;
  std::uint8_t n = 0;               // request number, cut mode m or feed amount
  std::uint16_t bytes_per_row = 0;  // bands
  std::uint16_t rows = 0;           // bands
};

// What a printer has been sent: bytes as they arrive, commands once complete.
struct CommandCounts {
  std::uint64_t bytes = 0;
  std::uint64_t initialises = 0;
  std::uint64_t bands = 0;
  std::uint64_t rows = 0;
  std::uint64_t cuts = 0;
  std::uint64_t feeds = 0;
  std::uint64_t status_requests = 0;
  std::uint64_t identity_requests = 0;

  void count(const Command& command);
  bool operator==(const CommandCounts&) const = default;
};

// Feeds on arbitrary pieces of the stream and reports each command once it is
// complete. A raster band is consumed whole by its length fields, so its data
// is never taken for commands; the data is skipped as it arrives, never kept,
// whatever size the header announces. Bytes that start no known command are
// dropped one at a time.
class CommandParser {
 public:
  using Sink = std::function<void(const Command&)>;

  void feed(std::span<const std::uint8_t> bytes, const Sink& sink);

  // Bytes of an unfinished command kept for the next feed (at most 7).
  std::size_t pending() const { return pending_.size(); }
  // Raster data still to skip for the current band.
  std::uint64_t band_remaining() const { return skip_; }

 private:
  std::vector<std::uint8_t> pending_;
  std::uint64_t skip_ = 0;
  Command band_{Command::Kind::Band};
};

}  // namespace tp::simulator
