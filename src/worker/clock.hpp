#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace tp {

// The time a printer worker lives by: a monotonic clock for its schedule
// (reconnection, polls, expiry, the paper wait), the wall clock for the
// timestamps it publishes, and sleeping until a monotonic instant. Tests swap
// in a ManualClock so long waits pass without real waiting; the device link
// keeps its own short deadlines on the real clock.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
  // Completes once now() has reached `deadline` (at once if it has), or
  // earlier when the awaiting coroutine is cancelled.
  virtual asio::awaitable<void> sleep_until(Instant deadline) = 0;

  // Wall-clock milliseconds since the Unix epoch, 0 before it.
  std::uint64_t wall_ms() const;
};

// The real clocks.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Its sleepers wake when advance()
// reaches their deadline. Use it from one thread (the one running the
// io_context the sleepers wait on).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(asio::any_io_executor executor);
  ~ManualClock() override;

  Instant now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override;
  asio::awaitable<void> sleep_until(Instant deadline) override;

  // Moves time forward and wakes every sleeper whose deadline is reached.
  void advance(std::chrono::nanoseconds by);
  void advance_to(Instant instant);

  // The earliest deadline anyone sleeps until, if anyone sleeps.
  std::optional<Instant> earliest_sleeper() const;
  // Waits until somebody sleeps on this clock and returns the earliest deadline.
  asio::awaitable<Instant> next_sleeper();

 private:
  struct Sleeper;
  void wake_due();

  asio::any_io_executor executor_;
  Instant now_;
  std::chrono::system_clock::time_point wall_start_;
  Instant start_;
  std::vector<std::shared_ptr<Sleeper>> sleepers_;
  struct Notifier;
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace tp
