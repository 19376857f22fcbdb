/*
 * Wraps the printer's character device as a PrinterIo. open() obtains a non-blocking descriptor
 * under UniqueFd and hands it to an asio stream_descriptor held behind a pointer to Impl. Reads
 * and writes translate the errno values of a hung-up device into the link's end-of-stream and
 * closed reports.
 */
#include "device/lp_device.hpp"

#include <fcntl.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>

#include "device/errors.hpp"
#include "device/unique_fd.hpp"

namespace tp::device {

namespace {

// Asio reports system errors in its own category.
std::error_code io_error() {
  // Compared against asio results, so it must carry asio's category to compare equal.
  return {EIO, asio::error::get_system_category()};
}

}  // namespace

struct LpDevice::Impl {
  explicit Impl(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;
};

LpDevice::LpDevice(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LpDevice::LpDevice(LpDevice&&) noexcept = default;
LpDevice& LpDevice::operator=(LpDevice&&) noexcept = default;
LpDevice::~LpDevice() = default;

std::expected<LpDevice, std::error_code> LpDevice::open(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& path) {
  // O_NOCTTY keeps a terminal standing in for a printer from becoming ours.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  // errno is read at once, before any other call can change it.
  if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
  auto impl = std::make_unique<Impl>(executor);
  std::error_code ec;
  // On failure, fd still owns the descriptor and closes it when the function returns.
  impl->descriptor.assign(fd.get(), ec);
  if (ec) return std::unexpected(ec);
  // The stream_descriptor now owns the descriptor; without release, both would close it.
  fd.release();
  return LpDevice(std::move(impl));
}

asio::awaitable<IoResult> LpDevice::read_some(std::span<std::uint8_t> buffer) {
  auto [ec, n] =
      co_await impl_->descriptor.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                 asio::experimental::as_tuple(asio::use_awaitable));
  // Both cases become a zero count, which PrinterLink reports as "printer link closed".
  if (ec == asio::error::eof || ec == io_error()) {
    co_return IoResult{std::error_code{}, 0};
  }
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> LpDevice::write_some(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await impl_->descriptor.async_write_some(
      asio::buffer(bytes.data(), bytes.size()), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == io_error()) {
    co_return IoResult{make_error_code(LinkErrc::Closed), 0};
  }
  co_return IoResult{ec, n};
}

// write_some hands bytes straight to the descriptor, so there is nothing left to push.
asio::awaitable<std::error_code> LpDevice::flush() {
  co_return std::error_code{};
}

}  // namespace tp::device
