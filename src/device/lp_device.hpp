#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include <asio/any_io_executor.hpp>

#include "device/printer_io.hpp"

namespace tp::device {

// The usblp character device (or anything that behaves like one, such as a
// pseudo-terminal): one non-blocking descriptor driven by readiness
// notifications, so no thread ever waits on it. Dropping it closes the
// descriptor.
class LpDevice final : public PrinterIo {
 public:
  // Opens `path` read-write, non-blocking and close-on-exec (never creating it)
  // and registers it with the reactor of `executor`. Fails with the system's
  // error (open or registration).
  static std::expected<LpDevice, std::error_code> open(const asio::any_io_executor& executor,
                                                       const std::filesystem::path& path);

  LpDevice(LpDevice&&) noexcept;
  LpDevice& operator=(LpDevice&&) noexcept;
  ~LpDevice() override;

  // End of stream is also reported for EIO, which is what a hung-up terminal
  // (an unplugged pseudo-printer) gives on read.
  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override;
  // EIO (the hung-up terminal again) is reported as LinkErrc::Closed.
  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override;
  // Nothing is buffered on our side: succeeds at once.
  asio::awaitable<std::error_code> flush() override;

 private:
  struct Impl;
  explicit LpDevice(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::device
