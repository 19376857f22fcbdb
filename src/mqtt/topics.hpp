#pragma once

// Broker addresses, the topic scheme and the messages that travel on it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/messages.hpp"

namespace tp::mqtt {

struct BrokerAddress {
  std::string host;
  std::uint16_t port = 1883;
  bool operator==(const BrokerAddress&) const = default;
};

struct BrokerUrlError {
  std::string message;
  bool operator==(const BrokerUrlError&) const = default;
};

// "[scheme://]host[:port][/…]" with scheme mqtt or tcp (or none). The error
// message is shown after "mqtt.broker: ".
std::expected<BrokerAddress, BrokerUrlError> parse_broker_url(std::string_view url);

inline constexpr std::string_view kTopicRoot = "thermal-printer";
inline constexpr std::string_view kServiceStatusTopic = "thermal-printer/service/status";
inline constexpr std::string_view kRequestFilter = "thermal-printer/+/v1/request/+";

struct RequestTopic {
  std::string printer;
  std::string request_id;
  bool operator==(const RequestTopic&) const = default;
};

// thermal-printer/<printer>/v1/request/<request id>, or nothing for any other topic.
std::optional<RequestTopic> parse_request_topic(std::string_view topic);

std::string reply_topic(std::string_view printer, std::string_view request_id);
std::string job_event_topic(std::string_view printer);
std::string printer_status_topic(std::string_view printer);
std::string templates_topic(std::string_view printer);

// One request received on a request topic.
struct IncomingRequest {
  std::string printer;
  std::string request_id;
  std::string payload;
  bool operator==(const IncomingRequest&) const = default;
};

// One message to publish.
struct OutgoingMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 1;
  bool operator==(const OutgoingMessage&) const = default;
};

// The messages the service publishes, each on its topic with its retain flag.
OutgoingMessage reply_message(std::string_view printer, std::string_view request_id,
                              const Reply& reply);
OutgoingMessage service_status_message(const ServiceInfo& info, StatusForm form,
                                       std::uint64_t now_ms);
OutgoingMessage templates_message(std::string_view printer, std::string payload);
OutgoingMessage printer_status_message(std::string_view printer, std::string payload);
OutgoingMessage job_event_message(std::string_view printer, std::string payload);

}  // namespace tp::mqtt
