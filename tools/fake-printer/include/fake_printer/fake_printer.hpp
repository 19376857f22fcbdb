#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator/command_parser.hpp"

// A receipt printer played on a pseudo-terminal: clients open its device path
// exactly as they would open /dev/usb/lpN. It answers status and identity
// requests, swallows raster bands whole, and records everything it receives.
namespace tp::fake_printer {

// A piece of a reply, sent after waiting `delay`.
struct Chunk {
  std::vector<std::uint8_t> bytes;
  std::chrono::milliseconds delay{0};
};

// The framing of a real printer's identity reply: 5F, the text, 00.
std::vector<Chunk> framed(const std::string& text);

struct Options {
  // Replies to DLE EOT 1..4 of a healthy printer; an empty entry leaves that
  // request unanswered. The switches below are applied on top.
  std::array<std::optional<std::uint8_t>, 4> status = {0x16, 0x12, 0x12, 0x12};
  // Replies to GS I n; n not listed: no answer.
  std::map<std::uint8_t, std::vector<Chunk>> identity = {
      {0x42, framed("Fake Printer Co")}, {0x43, framed("FP-576")}, {0x41, framed("1.0.0")}};
  // Sent before every status reply (for example a late identity reply).
  std::vector<std::uint8_t> status_prefix;

  bool silent = false;          // answers nothing at all
  bool cover_open = false;      // off-line, cover open
  bool paper_near_end = false;  // roll near its end
  bool paper_out = false;       // off-line, paper end
  // The paper runs out once this many raster bands were received.
  std::optional<std::uint64_t> paper_out_after_bands;
  // The printer vanishes (the terminal is closed) after this many bytes, once
  // it answered the requests complete by then …
  std::optional<std::uint64_t> unplug_after_bytes;
  // … or once this many raster bands were received.
  std::optional<std::uint64_t> unplug_after_bands;
  // Every byte received is appended to this file as it arrives.
  std::optional<std::filesystem::path> record;
};

using Counters = tp::simulator::CommandCounts;

class FakePrinter {
 public:
  // Opens the pseudo-terminal in raw mode and starts answering on a thread of
  // its own. Fails with a message naming the call that failed.
  static std::expected<std::unique_ptr<FakePrinter>, std::string> start(Options options = {});

  ~FakePrinter();
  FakePrinter(const FakePrinter&) = delete;
  FakePrinter& operator=(const FakePrinter&) = delete;

  // The device path clients open (/dev/pts/N).
  const std::string& path() const;

  // Sends bytes nobody asked for (stale input for the client to drain).
  void send(std::vector<std::uint8_t> bytes);
  // Closes the terminal: the client sees end of stream or EIO.
  void unplug();
  bool unplugged() const;

  void set_silent(bool on);
  void set_cover_open(bool on);
  void set_paper_near_end(bool on);
  void set_paper_out(bool on);
  void set_status(std::uint8_t n, std::optional<std::uint8_t> reply);

  // Every byte received so far, in order.
  std::vector<std::uint8_t> received() const;
  Counters counters() const;
  // Waits until `done(counters)` holds or the printer vanished; false when
  // `limit` passed first (a safety net: tests wait for an event, not a time).
  bool wait_until(const std::function<bool(const Counters&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct State;

 private:
  explicit FakePrinter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tp::fake_printer
