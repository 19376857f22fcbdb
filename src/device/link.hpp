#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "device/discovery.hpp"
#include "device/errors.hpp"
#include "device/printer_io.hpp"

namespace tp::device {

template <typename T>
using LinkResult = std::expected<T, LinkError>;

// A printer that lives inside the process (the built-in simulator). Each call
// of start() begins a new session on a fresh in-memory pipe and returns the
// host's end; the session ends when that end is dropped.
class InProcessPrinter {
 public:
  virtual ~InProcessPrinter() = default;
  virtual std::unique_ptr<PrinterIo> start(const asio::any_io_executor& executor) = 0;
};

// How to reach one printer; built once and kept for every reconnection.
struct DeviceTarget {
  struct Simulator {
    std::shared_ptr<InProcessPrinter> printer;
  };
  struct Usb {
    UsbMatch match;
    std::optional<std::filesystem::path> path;  // none: find the device by its USB id
  };
  std::variant<Simulator, Usb> value;

  static DeviceTarget simulator(std::shared_ptr<InProcessPrinter> printer) {
    return {Simulator{std::move(printer)}};
  }
  static DeviceTarget usb(UsbMatch match, std::optional<std::filesystem::path> path) {
    return {Usb{std::move(match), std::move(path)}};
  }
};

// The vendor, model and firmware texts; absent where the printer gave no
// usable answer.
struct PrinterIdentity {
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> firmware;
  bool operator==(const PrinterIdentity&) const = default;
};

// The waits of the link operations. Only tests change them.
struct LinkTimings {
  std::chrono::milliseconds drain_quiet{5};     // a drain read that sees nothing this long ends it
  std::chrono::milliseconds status_reply{800};  // one deadline per DLE EOT exchange
  std::chrono::milliseconds identity_first{500};  // first read of a GS I reply
  std::chrono::milliseconds identity_gap{60};     // silence that ends a GS I reply
};

// An open connection to a printer, exclusively owned by one task. Every
// operation takes the link for its whole duration (never run two at once) and
// must run on one strand (or a single-threaded context): a read is raced
// against its deadline timer, and that race is only safe when the two
// completions cannot run on different threads at once. Operations fail with
// a LinkError; "printer link closed" whenever a read meets end of
// stream. Silence is no failure: it gives an empty optional.
struct PrinterLink {
  std::string name;                // device path as configured or found, or "sim"
  std::unique_ptr<PrinterIo> io;   // the byte stream
  std::optional<std::string> usb;  // "vvvv:pppp" when found by discovery
  LinkTimings timings;

  // Writes every byte, then flushes.
  asio::awaitable<LinkResult<void>> send(std::span<const std::uint8_t> bytes);

  // Reads and discards input until a read sees nothing for drain_quiet.
  asio::awaitable<LinkResult<void>> drain();

  // DLE EOT n; the first status byte that arrives within status_reply, other
  // bytes skipped. Empty when the deadline passed.
  asio::awaitable<LinkResult<std::optional<std::uint8_t>>> status_byte(std::uint8_t n);

  // drain(), then DLE EOT 1, 2, 3, 4 as one status word (reply to 1 in the low
  // byte). Empty at the first unanswered request; the later ones are not sent.
  asio::awaitable<LinkResult<std::optional<std::uint32_t>>> status();

  // drain(), then GS I n; the reply ends at the first silence of identity_gap
  // (identity_first for the first read) or after more than 256 bytes.
  // Empty when nothing usable came back.
  asio::awaitable<LinkResult<std::optional<std::string>>> identity(std::uint8_t n);

  // The maker, model and firmware questions, in this order.
  asio::awaitable<LinkResult<PrinterIdentity>> read_identity();
};

// Opens a link to `target`: starts a simulator session ("sim"), opens the
// given path, or discovers the device by its USB id under `roots`. Every call
// discovers afresh. The discovery failure reads "no usblp device vid:pid" with
// the ids as configured; an open failure carries the system's text.
LinkResult<PrinterLink> open_link(const asio::any_io_executor& executor, const DeviceTarget& target,
                                  const DiscoveryRoots& roots = {});

}  // namespace tp::device
