/*
 * Creates the shared worker event channel and implements EventSender. All copies of one sender
 * share a Token that holds the channel, and the Token's destructor closes the channel once the
 * last copy is destroyed. send returns the channel's error as a tuple instead of throwing, so a
 * send on a closed channel just drops the event.
 */
#include "worker/events.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tp {

std::shared_ptr<EventChannel> make_event_channel(const asio::any_io_executor& executor,
                                                 std::size_t capacity) {
  return std::make_shared<EventChannel>(executor, capacity);
}

struct EventSender::Token {
  Token() = default;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  std::shared_ptr<EventChannel> channel;
  ~Token() {
    if (channel) channel->close();
  }
};

EventSender::EventSender(std::shared_ptr<EventChannel> channel)
    : channel_(std::move(channel)), token_(std::make_shared<Token>()) {
  // A default-constructed EventSender has no token, so destroying it closes nothing.
  token_->channel = channel_;
}

asio::awaitable<void> EventSender::send(WorkerEvent event) const {
  if (!channel_) co_return;
  auto channel = channel_;  // the sender may go away while this waits
  co_await channel->async_send(asio::error_code{}, std::move(event),
                               asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace tp
