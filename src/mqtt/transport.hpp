#pragma once

// The service's MQTT connection: connects in the background with a last will,
// reconnects every second for as long as it runs, subscribes to the request
// topics on every connection, hands requests over on a channel and publishes
// through a bounded queue. Retained messages are remembered and published again
// after every (re)connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "mqtt/messages.hpp"
#include "mqtt/topics.hpp"

namespace tp::mqtt {

// Requests travel from the pump to the service on this channel; the pump
// closes it when it ends.
using RequestChannel =
    asio::experimental::concurrent_channel<void(asio::error_code, IncomingRequest)>;
inline constexpr std::size_t kRequestChannelCapacity = 64;

// Messages handed to the client and not yet acknowledged by the broker; a
// publish waits while this many are outstanding.
inline constexpr std::size_t kOutgoingQueueCapacity = 64;

struct TransportSettings {
  std::string host;
  std::uint16_t port = 1883;
  std::string client_id;
  std::optional<std::string> username;  // credentials are sent only when set
  std::optional<std::string> password;  // empty when a user name has none
};

namespace detail {
class Client;
}

// A shared handle on the running transport; copies refer to the same
// connection. libmosquitto runs on a thread of its own; the pump runs on a
// strand of `executor`.
//
// Lifetime: the pump runs until shutdown() (or disconnect()) or until the
// request channel is closed, and keeps the transport alive meanwhile. End it
// before the executor's execution context is destroyed, and drop every handle
// before that too.
class MqttTransport {
 public:
  // Starts the connection thread and the pump; returns at once (connecting,
  // including name resolution, happens on the connection thread). `requests`
  // must not be null; the service gives it kRequestChannelCapacity.
  static MqttTransport start(asio::any_io_executor executor, TransportSettings settings,
                             std::shared_ptr<const ServiceInfo> info,
                             std::shared_ptr<RequestChannel> requests);

  // Publishes `message`; waits while kOutgoingQueueCapacity messages are
  // outstanding. Never fails towards the caller: failures are logged. Once the
  // transport has stopped, publishing fails (logged) without waiting.
  asio::awaitable<void> publish(OutgoingMessage message) const;

  // Asks the client to send DISCONNECT; the pump ends when the connection is
  // closed (or at once when there is none), unless it is waiting for room in
  // the request channel. shutdown() is the complete, bounded path.
  void disconnect() const;

  // Waits until the pump has ended, at most `limit`; true when it has.
  asio::awaitable<bool> wait_stopped(std::chrono::steady_clock::duration limit) const;

  // The shutdown path: stops receiving requests, publishes `final_message`
  // (normally the retained shutdown status) without waiting for room in the
  // queue, lets the broker acknowledge what is outstanding, disconnects and
  // waits for the pump to end. Returns within `limit` even when the broker is
  // unreachable or the pump is stuck on a full request channel (the pump is
  // then stopped).
  asio::awaitable<void> shutdown(OutgoingMessage final_message,
                                 std::chrono::steady_clock::duration limit) const;

  // A copy of the announcement registry, in topic order.
  std::vector<OutgoingMessage> announcements() const;

 private:
  explicit MqttTransport(std::shared_ptr<detail::Client> client) : client_(std::move(client)) {}
  std::shared_ptr<detail::Client> client_;
};

}  // namespace tp::mqtt
