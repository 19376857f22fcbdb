#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>

namespace tp::device {

// Outcome of one read or write: an error, or the number of bytes moved.
using IoResult = std::tuple<std::error_code, std::size_t>;

// An asynchronous byte stream to a printer: a usblp device or the simulator's
// in-memory pipe. One owner at a time; no two reads (or two writes) overlap.
// Every operation can be cancelled through the awaiting coroutine's
// cancellation slot (a deadline race uses that) and then reports
// asio::error::operation_aborted having moved no byte.
class PrinterIo {
 public:
  virtual ~PrinterIo() = default;

  // Reads at most buffer.size() (> 0) bytes, waiting until at least one is
  // there. A count of 0 without error means end of stream.
  virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) = 0;

  // Writes at most bytes.size() bytes, waiting until at least one is accepted.
  virtual asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) = 0;

  virtual asio::awaitable<std::error_code> flush() = 0;
};

}  // namespace tp::device
