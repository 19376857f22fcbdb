/*
 * Provides the real clock and a hand-driven clock for tests. SystemClock reads the steady and
 * system clocks and sleeps on an asio steady_timer. ManualClock keeps its own now_. Each
 * sleep_until registers a Sleeper whose timer is set never to expire, so only a cancel can finish
 * its wait. advance and advance_to move now_ and cancel the timers of every sleeper whose deadline
 * has been reached. A Notifier timer, also parked at max, is cancelled whenever a sleeper is
 * added, which wakes next_sleeper to look again. None of this state is locked, so every call must
 * stay on one thread.
 */
#include "worker/clock.hpp"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tp {
namespace {

// as_tuple hands the wait's error code back instead of throwing, so a cancelled wait
// (operation_aborted) simply ends the sleep.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override {
    return std::chrono::system_clock::now();
  }
  asio::awaitable<void> sleep_until(Instant deadline) override {
    // A deadline already in the past gives a timer that is already expired, so the wait completes
    // at once.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(kNoThrow);
  }
};

}  // namespace

std::uint64_t Clock::wall_ms() const {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  // A count below zero (a wall time before the epoch) is clamped to 0 rather than wrapping to a
  // huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::shared_ptr<Clock> system_clock() {
  // A function-local static, so every caller shares one instance, created once on first use.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

struct ManualClock::Sleeper {
  Sleeper(Instant at, const asio::any_io_executor& executor)
      : deadline(at), timer(executor, asio::steady_timer::time_point::max()) {}
  Instant deadline;
  asio::steady_timer timer;
};

struct ManualClock::Notifier {
  explicit Notifier(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

// start_ and wall_start_ anchor the two clocks at the same moment. wall_now adds now_ - start_ to
// wall_start_, so after advance(5s) it reads 5 s past the wall time at construction.
ManualClock::ManualClock(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      now_(std::chrono::steady_clock::now()),
      wall_start_(std::chrono::system_clock::now()),
      start_(now_),
      notifier_(std::make_unique<Notifier>(executor_)) {}

ManualClock::~ManualClock() = default;

std::chrono::system_clock::time_point ManualClock::wall_now() const {
  return wall_start_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - start_);
}

asio::awaitable<void> ManualClock::sleep_until(Instant deadline) {
  // Returns without suspending when the deadline has already passed.
  if (now_ >= deadline) co_return;
  auto executor = co_await asio::this_coro::executor;
  // Shared between sleepers_ and this coroutine, so wake_due can reach the timer while the
  // coroutine is suspended.
  auto sleeper = std::make_shared<Sleeper>(deadline, executor);
  sleepers_.push_back(sleeper);
  // Wakes a pending next_sleeper so it rescans and sees this deadline.
  notifier_->timer.cancel();
  co_await sleeper->timer.async_wait(kNoThrow);
  // Runs however the wait ended, so a woken or cancelled sleeper leaves the list.
  std::erase(sleepers_, sleeper);
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  advance_to(now_ + by);
}

void ManualClock::advance_to(Instant instant) {
  // Time never moves backwards, but due sleepers are still woken, so advance_to with a past
  // instant only wakes them.
  if (instant > now_) now_ = instant;
  wake_due();
}

void ManualClock::wake_due() {
  for (auto& s : sleepers_) {
    // Cancelling only queues the wait's completion. The sleeper erases itself later, when its
    // coroutine resumes, so the vector is not changed while it is being iterated.
    if (s->deadline <= now_) s->timer.cancel();
  }
}

std::optional<ManualClock::Instant> ManualClock::earliest_sleeper() const {
  std::optional<Instant> earliest;
  for (const auto& s : sleepers_) {
    // Deadlines at or before now_ are skipped: those sleepers were already woken and are only
    // waiting to remove themselves.
    if (s->deadline > now_ && (!earliest || s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

asio::awaitable<ManualClock::Instant> ManualClock::next_sleeper() {
  while (true) {
    // Checks the list before each wait. A sleeper added while nobody waited on the notifier
    // cancelled nothing, but this scan still finds it.
    if (auto earliest = earliest_sleeper()) co_return *earliest;
    notifier_->timer.expires_at(asio::steady_timer::time_point::max());
    co_await notifier_->timer.async_wait(kNoThrow);
  }
}

}  // namespace tp
