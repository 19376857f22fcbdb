/*
 * Checks the MQTT addressing rules. These cover how parse_broker_url turns a broker setting into
 * host and port or names why it is refused, and which topics parse_request_topic takes as
 * requests. They also cover the topic, payload, retain flag and QoS each outgoing-message builder
 * produces.
 */
#include "mqtt/topics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tp::mqtt {
namespace {

// Without a port, 1883 applies. mqtt and tcp schemes are accepted in any case, trailing slashes
// are dropped, and surrounding whitespace, non-ASCII spaces included, is trimmed. The port may
// carry a plus sign or leading zeros and ranges over 0 to 65535. The host ends at the last colon,
// so ::1:1884 keeps ::1 as host, and user@host stays whole as the host.
TEST(BrokerUrl, Accepted) {
  const std::vector<std::pair<std::string, BrokerAddress>> cases = {
      {"mqtt://localhost:1883", {"localhost", 1883}},
      {"localhost", {"localhost", 1883}},
      {"tcp://broker:8883/", {"broker", 8883}},
      {"tcp://broker:8883///", {"broker", 8883}},
      {"  MQTT://h:1 \t", {"h", 1}},
      {"\u00a0\u3000mqtt://h:2\u2003", {"h", 2}},
      {"h:+80", {"h", 80}},
      {"h:0", {"h", 0}},
      {"h:65535", {"h", 65535}},
      {"h:00080", {"h", 80}},
      {"::1:1884", {"::1", 1884}},
      {"mqtt://user@host", {"user@host", 1883}},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    auto parsed = parse_broker_url(url);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(BrokerUrl, RejectedWithExactMessages) {
  // Schemes appear lowercased in messages: the TLS and WebSocket ones are named unsupported, and
  // any other, even an empty one, unknown. Port text that is empty, a bare sign, negative, above
  // 65535 or non-ASCII is quoted back as given.
  const std::string unsupported =
      " is not supported: this build has no TLS or WebSocket transport compiled in";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mqtts://h", "broker scheme \"mqtts\"" + unsupported},
      {"WSS://h", "broker scheme \"wss\"" + unsupported},
      {"ws://h", "broker scheme \"ws\"" + unsupported},
      {"ssl://h:1", "broker scheme \"ssl\"" + unsupported},
      {"Tls://h", "broker scheme \"tls\"" + unsupported},
      {"amqp://h", "unknown broker scheme \"amqp\""},
      {"://h", "unknown broker scheme \"\""},
      {"h:99999", "invalid broker port \"99999\""},
      {"h:-1", "invalid broker port \"-1\""},
      {"h:x", "invalid broker port \"x\""},
      {"h:", "invalid broker port \"\""},
      {"h:+", "invalid broker port \"+\""},
      {"mqtt://:1883", "broker host is empty"},
      {"mqtt://", "broker host is empty"},
      {"   ", "broker host is empty"},
      {"mqtt://h:8\u00e9", "invalid broker port \"8\u00e9\""},
  };
  for (const auto& [url, message] : cases) {
    SCOPED_TRACE(url);
    auto parsed = parse_broker_url(url);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(RequestTopic, RecognisesOnlyRequestTopics) {
  // A request topic is thermal-printer/<printer>/v1/request/<id>; the printer name is checked
  // against no list, and the id may contain spaces.
  EXPECT_EQ(parse_request_topic("thermal-printer/main/v1/request/abc"),
            (RequestTopic{"main", "abc"}));
  EXPECT_EQ(parse_request_topic("thermal-printer/unknown-one/v1/request/r 1"),
            (RequestTopic{"unknown-one", "r 1"}));
  // Refused: the reserved printer name service, an empty printer or id, extra or missing levels,
  // another version, a reply topic, another prefix, and the empty string.
  for (std::string_view topic : {
           "thermal-printer/service/v1/request/abc",
           "thermal-printer/main/v1/request/",
           "thermal-printer//v1/request/abc",
           "thermal-printer/main/v1/request/abc/more",
           "thermal-printer/main/v2/request/abc",
           "thermal-printer/main/v1/reply/abc",
           "other/main/v1/request/abc",
           "thermal-printer/main/v1/request",
           "thermal-printer/service/status",
           "",
       }) {
    EXPECT_EQ(parse_request_topic(topic), std::nullopt) << topic;
  }
}

TEST(Topics, BuildersUseTheTopicScheme) {
  Reply reply = replies::queue_full();
  // Replies and job events are not retained, while printer status, templates and service status
  // are; every builder uses QoS 1.
  EXPECT_EQ(reply_message("main", "r1", reply),
            (OutgoingMessage{"thermal-printer/main/v1/reply/r1", reply.to_payload(), false, 1}));
  EXPECT_EQ(job_event_message("main", "{}"),
            (OutgoingMessage{"thermal-printer/main/v1/event/job", "{}", false, 1}));
  EXPECT_EQ(printer_status_message("main", "{}"),
            (OutgoingMessage{"thermal-printer/main/status", "{}", true, 1}));
  EXPECT_EQ(templates_message("a", "[]"),
            (OutgoingMessage{"thermal-printer/a/templates", "[]", true, 1}));
  ServiceInfo info{"id", {"main"}, 0};
  // The last-will payload ignores the time passed, so 5 and 0 give the same bytes.
  EXPECT_EQ(service_status_message(info, StatusForm::LastWill, 5),
            (OutgoingMessage{"thermal-printer/service/status",
                             service_status(info, StatusForm::LastWill, 0), true, 1}));
}

}  // namespace
}  // namespace tp::mqtt
