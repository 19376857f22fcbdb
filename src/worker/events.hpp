#pragma once

#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "worker/types.hpp"

namespace tp {

inline constexpr std::size_t kEventChannelCapacity = 256;

// The bounded queue every printer worker reports to. The service owns it and
// receives from `channel`; workers only send, through EventSenders.
using EventChannel = asio::experimental::concurrent_channel<void(asio::error_code, WorkerEvent)>;

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& executor,
                                                 std::size_t capacity = kEventChannelCapacity);

// A sending end of the events channel. Copies share one token: when the last
// copy is gone the channel is closed, so its receiver sees the end (anything
// still buffered is discarded by the close).
class EventSender {
 public:
  EventSender() = default;
  explicit EventSender(std::shared_ptr<EventChannel> channel);

  // Waits while the channel is full; a closed channel drops the event.
  asio::awaitable<void> send(WorkerEvent event) const;

  const std::shared_ptr<EventChannel>& channel() const { return channel_; }

 private:
  struct Token;
  std::shared_ptr<EventChannel> channel_;
  std::shared_ptr<Token> token_;
};

}  // namespace tp
