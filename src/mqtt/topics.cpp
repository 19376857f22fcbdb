/*
 * Parses broker URLs into a host and port and request topics into printer and request id, and
 * builds the topic names and OutgoingMessage values the service publishes. Every per-printer topic
 * is the topic root, the printer id and a fixed suffix, built by printer_topic. All messages go at
 * QoS 1; the service status, templates and printer status are retained, while replies and job
 * events are not.
 */
#include "mqtt/topics.hpp"

#include <vector>

#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace tp::mqtt {
namespace {

// Tab through carriage return, space, NEL, no-break space and the other listed Unicode space, line
// and paragraph separator code points.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes one code point at a time, with decode advancing pos past it. begin is the byte offset of
// the first non-space and end the byte just after the last. Text that is empty or all spaces gives
// an empty view.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t start = pos;
    char32_t c = utf8::decode(text, pos);
    if (!is_unicode_space(c)) {
      if (begin == text.size()) begin = start;
      end = pos;
    }
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view{};
}

// Only A to Z change; all other bytes, including UTF-8 sequences, pass through.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts one leading '+' and then digits only. The value is checked after each digit, so it
// cannot overflow: "+8883" gives 8883, "65536" and "" give nothing, and "0" is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::string printer_topic(std::string_view printer, std::string_view suffix) {
  std::string topic(kTopicRoot);
  topic += '/';
  topic += printer;
  topic += suffix;
  return topic;
}

}  // namespace

std::expected<BrokerAddress, BrokerUrlError> parse_broker_url(std::string_view url) {
  std::string_view rest = trim_unicode_space(url);
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme = ascii_lower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
    if (scheme == "ws" || scheme == "wss" || scheme == "ssl" || scheme == "tls" ||
        scheme == "mqtts") {
      return std::unexpected(BrokerUrlError{
          "broker scheme " + tp::quoted(scheme) +
          " is not supported: this build has no TLS or WebSocket transport compiled in"});
    }
    if (scheme != "mqtt" && scheme != "tcp") {
      return std::unexpected(BrokerUrlError{"unknown broker scheme " + tp::quoted(scheme)});
    }
  }
  while (rest.ends_with('/'))
    rest.remove_suffix(1);

  BrokerAddress address;
  std::string_view host = rest;
  // The last colon separates the port, so "a:b:1883" gives host "a:b". A colon with nothing valid
  // after it, as in "host:", is an invalid port; with no colon the BrokerAddress default port
  // stays.
  if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    std::string_view port_text = rest.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port)
      return std::unexpected(BrokerUrlError{"invalid broker port " + tp::quoted(port_text)});
    address.port = *port;
    host = rest.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(BrokerUrlError{"broker host is empty"});
  address.host = std::string(host);
  return address;
}

// Splits on '/' but stops once six levels are collected, so long topics are not split fully;
// exactly five are required. The printer level must be non-empty and not "service", and the
// request id non-empty. Example: "thermal-printer/p1/v1/request/42" gives printer "p1", request id
// "42".
std::optional<RequestTopic> parse_request_topic(std::string_view topic) {
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  while (true) {
    auto slash = topic.find('/', start);
    // For the last level the length is npos, which takes the rest of the topic.
    levels.push_back(topic.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos || levels.size() > 5) break;
    start = slash + 1;
  }
  if (levels.size() != 5 || levels[0] != kTopicRoot || levels[2] != "v1" ||
      levels[3] != "request" || levels[1].empty() || levels[1] == "service" || levels[4].empty()) {
    return std::nullopt;
  }
  return RequestTopic{std::string(levels[1]), std::string(levels[4])};
}

// Example: printer "p1" and request id "42" give "thermal-printer/p1/v1/reply/42".
std::string reply_topic(std::string_view printer, std::string_view request_id) {
  return printer_topic(printer, "/v1/reply/") + std::string(request_id);
}
std::string job_event_topic(std::string_view printer) {
  return printer_topic(printer, "/v1/event/job");
}
std::string printer_status_topic(std::string_view printer) {
  return printer_topic(printer, "/status");
}
std::string templates_topic(std::string_view printer) {
  return printer_topic(printer, "/templates");
}

OutgoingMessage reply_message(std::string_view printer, std::string_view request_id,
                              const Reply& reply) {
  // Replies are not retained.
  return OutgoingMessage{reply_topic(printer, request_id), reply.to_payload(), false, 1};
}
OutgoingMessage service_status_message(const ServiceInfo& info, StatusForm form,
                                       std::uint64_t now_ms) {
  // Retained on the fixed service topic, whatever the printers.
  return OutgoingMessage{std::string(kServiceStatusTopic), service_status(info, form, now_ms), true,
                         1};
}
OutgoingMessage templates_message(std::string_view printer, std::string payload) {
  return OutgoingMessage{templates_topic(printer), std::move(payload), true, 1};
}
OutgoingMessage printer_status_message(std::string_view printer, std::string payload) {
  return OutgoingMessage{printer_status_topic(printer), std::move(payload), true, 1};
}
OutgoingMessage job_event_message(std::string_view printer, std::string payload) {
  return OutgoingMessage{job_event_topic(printer), std::move(payload), false, 1};
}

}  // namespace tp::mqtt
