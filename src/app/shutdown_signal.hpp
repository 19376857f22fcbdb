#pragma once

#include <asio/awaitable.hpp>

#include <memory>

namespace asio {
class io_context;
}

namespace tp::app {

// Completes once, on the first SIGINT or SIGTERM, after logging which one
// arrived. The signals are caught from construction on, so one that arrives
// before anybody waits is not lost (and does not kill the process).
//
// Destroy it only once `io` no longer runs.
class ShutdownSignal {
 public:
  // Subscribes to SIGINT and SIGTERM; a signal that cannot be subscribed is
  // reported with a WARN event and left out.
  explicit ShutdownSignal(asio::io_context& io);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Completes when the signal has arrived; at once if it already has. Any
  // number of coroutines may wait, on any thread of `io`.
  asio::awaitable<void> wait();

  // The signal number that arrived, or 0 while none has.
  int received() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tp::app
