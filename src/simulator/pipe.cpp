/*
 * An in-memory duplex pipe built from two shared Direction buffers, each a mutex-guarded byte
 * deque with a capacity and two latched signals. Each End reads from one Direction and writes to
 * the other. A read or write that cannot proceed waits on its signal and then retries, and the
 * opposite operation sends that signal after changing the buffer. Destroying an End marks both
 * directions and wakes the peer.
 */
#include "simulator/pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>

namespace tp::simulator {
namespace {

using device::IoResult;
// A latched wake-up: one pending signal at most, so a notification sent while
// nobody waits is still seen by the next wait.
using Signal = asio::experimental::concurrent_channel<void(std::error_code, int)>;

struct Direction {
  Direction(const asio::any_io_executor& executor, std::size_t cap)
      : capacity(cap), readable(executor, 1), writable(executor, 1) {}

  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  std::size_t capacity;
  bool writer_gone = false;
  bool reader_gone = false;
  Signal readable;
  Signal writable;
};

void notify(Signal& signal) {
  // try_send fails silently when a signal is already pending, so repeated notifications collapse
  // into one wake-up.
  signal.try_send(std::error_code{}, 0);
}

class End final : public device::PrinterIo {
 public:
  End(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  // Marks this end gone as writer and as reader; incoming bytes are dropped since nobody will read
  // them, and the peer is woken so its waits see the change.
  ~End() override {
    {
      std::lock_guard lock(out_->mutex);
      out_->writer_gone = true;
    }
    notify(out_->readable);
    {
      std::lock_guard lock(in_->mutex);
      in_->reader_gone = true;
      in_->bytes.clear();
    }
    notify(in_->writable);
  }

  asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
    Direction& d = *in_;
    for (;;) {
      {
        std::unique_lock lock(d.mutex);
        // Buffered bytes are returned before writer_gone is checked, so the reader drains
        // everything before it sees end of stream.
        if (!d.bytes.empty()) {
          const std::size_t n = std::min(buffer.size(), d.bytes.size());
          std::copy_n(d.bytes.begin(), n, buffer.begin());
          d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          // The signal is sent after the lock is released, outside the critical section.
          notify(d.writable);
          co_return IoResult{std::error_code{}, n};
        }
        if (d.writer_gone) co_return IoResult{std::error_code{}, 0};
      }
      // After a wake-up the loop re-checks the buffer, since a latched signal can be stale.
      auto [ec, unused] =
          co_await d.readable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult{aborted(ec), 0};
    }
  }

  asio::awaitable<IoResult> write_some(std::span<const std::uint8_t> bytes) override {
    Direction& d = *out_;
    for (;;) {
      {
        std::unique_lock lock(d.mutex);
        if (d.reader_gone) co_return IoResult{asio::error::broken_pipe, 0};
        if (d.bytes.size() < d.capacity) {
          // Writes are partial: only the bytes that fit below capacity are taken, and the caller
          // must write the rest.
          const std::size_t n = std::min(bytes.size(), d.capacity - d.bytes.size());
          d.bytes.insert(d.bytes.end(), bytes.begin(),
                         bytes.begin() + static_cast<std::ptrdiff_t>(n));
          lock.unlock();
          notify(d.readable);
          co_return IoResult{std::error_code{}, n};
        }
      }
      auto [ec, unused] =
          co_await d.writable.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return IoResult{aborted(ec), 0};
    }
  }

  asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }

 private:
  // A cancelled wait shows as the usual "operation aborted", not as a channel error.
  static std::error_code aborted(std::error_code ec) {
    return ec == asio::experimental::error::channel_cancelled ? asio::error::operation_aborted : ec;
  }

  std::shared_ptr<Direction> in_;
  std::shared_ptr<Direction> out_;
};

}  // namespace

std::pair<std::unique_ptr<device::PrinterIo>, std::unique_ptr<device::PrinterIo>> make_pipe(
    const asio::any_io_executor& executor, std::size_t capacity) {
  auto a_to_b = std::make_shared<Direction>(executor, capacity);
  auto b_to_a = std::make_shared<Direction>(executor, capacity);
  // The first end reads b_to_a and writes a_to_b; the second does the reverse.
  return {std::make_unique<End>(b_to_a, a_to_b), std::make_unique<End>(a_to_b, b_to_a)};
}

}  // namespace tp::simulator
