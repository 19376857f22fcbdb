/*
 * Checks the request parser and the reply and status writers of the MQTT layer. parse_request
 * turns a payload into a Command variant or into an error Reply. The first test compares that
 * error's code and message exactly, the second compares parsed commands with hand-built values,
 * and the third checks the nested data member. The rest compare exact strings from
 * Reply::to_payload, the fixed error replies, service_status in three forms and the two
 * templates-list writers.
 */
#include "mqtt/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tp::mqtt {
namespace {

using nlohmann::json;

// Ending of every unknown-command message, listing the accepted command names.
constexpr std::string_view kKnown =
    "; known: print, status, test-page, render, cancel, templates.list";

struct ErrorCase {
  std::string payload;
  std::string code;
  std::string message;
};

TEST(ParseRequest, RejectsWithExactMessages) {
  // Once the command is known, members are checked in document order and the first problem is
  // reported: an unknown or repeated field, a wrong type or a bad value; missing required fields
  // come after all members. Each command has its own allowed fields. copies must be an integer
  // from 0 to 4294967295, null for the required job_id is a type error, and cut takes only
  // partial, full or none.
  const std::vector<ErrorCase> cases = {
      {"", "invalid-request",
       "not JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', "
       "or a literal at line 1 column 1"},
      {R"({"command":"status"}x)", "invalid-request",
       "not JSON: trailing characters at line 1 column 21"},
      {"{\"command\":\"status\"}\n\n 7", "invalid-request",
       "not JSON: trailing characters at line 3 column 2"},
      {"{\n  \"command\": tru\n}", "invalid-request",
       "not JSON: syntax error while parsing value - invalid literal; last read: "
       "'\"command\": tru<U+000A>' at line 2 column 17"},
      {R"({"command":"print","template":"t","copies":1e999})", "invalid-request",
       "not JSON: number overflow parsing '1e999' at line 1 column 48"},
      {"[]", "unknown-command", "unknown command \"\"" + std::string(kKnown)},
      {"{}", "unknown-command", "unknown command \"\"" + std::string(kKnown)},
      {R"({"command":5})", "unknown-command", "unknown command \"\"" + std::string(kKnown)},
      {R"("print")", "unknown-command", "unknown command \"\"" + std::string(kKnown)},
      {R"({"command":"Print"})", "unknown-command",
       "unknown command \"Print\"" + std::string(kKnown)},
      {R"({"command":"dr\u00fcck\n"})", "unknown-command",
       "unknown command \"dr\u00fcck\\n\"" + std::string(kKnown)},
      {R"({"command":"print"})", "invalid-request", "missing field `template`"},
      {R"({"command":"print","template":"t","colour":1})", "invalid-request",
       "unknown field `colour`, expected one of `template`, `data`, `job_id`, `copies`, `source`, "
       "`cut`"},
      // Members are examined in document order, missing ones at the end.
      {R"({"command":"print","x":1,"template":5})", "invalid-request",
       "unknown field `x`, expected one of `template`, `data`, `job_id`, `copies`, `source`, "
       "`cut`"},
      {R"({"template":5,"command":"print","x":1})", "invalid-request",
       "invalid type: integer `5`, expected a string"},
      {R"({"command":"test-page","template":"t"})", "invalid-request",
       "unknown field `template`, expected `copies`"},
      {R"({"command":"render","template":"t","copies":1})", "invalid-request",
       "unknown field `copies`, expected `template` or `data`"},
      {R"({"command":"cancel"})", "invalid-request", "missing field `job_id`"},
      {R"({"command":"cancel","job_id":null})", "invalid-request",
       "invalid type: null, expected a string"},
      {R"({"command":"print","template":"a","template":"b"})", "invalid-request",
       "duplicate field `template`"},
      {R"({"command":"test-page","copies":2,"copies":2})", "invalid-request",
       "duplicate field `copies`"},
      {R"({"command":"print","template":"t","copies":-1})", "invalid-request",
       "invalid value: integer `-1`, expected u32"},
      {R"({"command":"print","template":"t","copies":4294967296})", "invalid-request",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"command":"test-page","copies":1.5})", "invalid-request",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"command":"test-page","copies":"2"})", "invalid-request",
       "invalid type: string \"2\", expected u32"},
      {R"({"command":"print","template":"t","job_id":true})", "invalid-request",
       "invalid type: boolean `true`, expected a string"},
      {R"({"command":"print","template":["t"]})", "invalid-request",
       "invalid type: sequence, expected a string"},
      {R"({"command":"print","template":"t","source":{}})", "invalid-request",
       "invalid type: map, expected a string"},
      {R"({"command":"print","template":"t","cut":"fast"})", "invalid-request",
       "unknown variant `fast`, expected one of `partial`, `full`, `none`"},
      {R"({"command":"print","template":"t","cut":1})", "invalid-request",
       "invalid type: integer `1`, expected one of `partial`, `full`, `none`"},
  };
  // The trace names the payload in any failure; ASSERT stops a case that parsed successfully
  // before error() is read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto parsed = parse_request(c.payload);
    ASSERT_FALSE(parsed.has_value());
    ASSERT_FALSE(parsed.error().ok());
    EXPECT_EQ(parsed.error().error_value().code, c.code);
    EXPECT_EQ(parsed.error().error_value().message, c.message);
  }
}

TEST(ParseRequest, ReadsEveryCommand) {
  // Fields follow the first payload: template, data, job_id, copies, source, cut; minimal holds
  // the defaults, with data null and copies 1.
  command::Print full{"receipt", json{{"items", {1, "\u00fc"}}}, "j1", 3, "cabinet", Cut::None};
  command::Print minimal{"receipt", nullptr, std::nullopt, 1, std::nullopt, std::nullopt};
  // zero and big put copies at both ends of the accepted range, 0 and 4294967295.
  command::Print zero = minimal;
  zero.copies = 0;
  command::Print big = minimal;
  big.copies = 4294967295u;

  // null for an optional field counts as absent, giving the same value as leaving it out. status,
  // like templates.list, ignores other members, even repeated ones, and surrounding whitespace or
  // a trailing newline is accepted. test-page defaults to one copy, and render takes its members
  // in any order.
  const std::vector<std::pair<std::string, Command>> cases = {
      {R"({"command":"print","template":"receipt","data":{"items":[1,"ü"]},"job_id":"j1",)"
       R"("copies":3,"source":"cabinet","cut":"none"})",
       full},
      {R"({"command":"print","template":"receipt"})", minimal},
      {R"({"command":"print","template":"receipt","data":null,"job_id":null,"copies":null,)"
       R"("source":null,"cut":null})",
       minimal},
      {R"({"command":"print","template":"receipt","copies":0})", zero},
      {R"({"command":"print","template":"receipt","copies":4294967295})", big},
      {"{\"command\":\"status\"}\n", command::Status{}},
      {R"( {"command":"status","x":1,"x":[2],"command":"status"} )", command::Status{}},
      {R"({"command":"test-page"})", command::TestPage{1}},
      {R"({"command":"test-page","copies":2})", command::TestPage{2}},
      {R"({"command":"render","template":"test-page","data":null})",
       command::Render{"test-page", nullptr}},
      {R"({"command":"render","data":[1],"template":"t"})", command::Render{"t", json{1}}},
      {R"({"command":"cancel","job_id":"j9"})", command::Cancel{"j9"}},
      {R"({"command":"templates.list","printer":"x"})", command::TemplatesList{}},
  };
  for (const auto& [payload, expected] : cases) {
    SCOPED_TRACE(payload);
    auto parsed = parse_request(payload);
    // On failure, the error reply's payload is printed to show why.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_payload();
    EXPECT_EQ(*parsed, expected);
  }
}

// Repeated keys inside data are allowed, unlike in the command object, and the later value wins;
// otherwise data comes back unchanged.
TEST(ParseRequest, KeepsNestedDataAsWritten) {
  auto parsed = parse_request(
      R"({"command":"print","template":"t","data":{"a":{"b":[{"c":null},true,-2,2.5]},"a":1}})");
  ASSERT_TRUE(parsed.has_value());
  // Repeated keys below the command object keep the last value.
  EXPECT_EQ(std::get<command::Print>(*parsed).data, json::parse(R"({"a":1})"));
  parsed = parse_request(
      R"({"command":"print","template":"t","data":{"a":{"b":[{"c":null},true,-2,2.5]}}})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<command::Print>(*parsed).data,
            json::parse(R"({"a":{"b":[{"c":null},true,-2,2.5]}})"));
}

TEST(Reply, WritesCompactDocuments) {
  // Payloads are compact JSON. Result objects come out with keys in alphabetical order whatever
  // order the helper takes them in, while the error object keeps code before message;
  // queued_result's second argument becomes position.
  EXPECT_EQ(Reply::result(queued_result("r1", 0)).to_payload(),
            R"({"ok":true,"result":{"job_id":"r1","position":0,"state":"queued"}})");
  EXPECT_EQ(replies::queue_full().to_payload(),
            R"({"ok":false,"error":{"code":"queue-full","message":"the print queue is full"}})");
  EXPECT_EQ(
      Reply::result(render_result(576, 120, "iVBO=", "t\u00e9")).to_payload(),
      R"({"ok":true,"result":{"height":120,"png_base64":"iVBO=","template":"té","width":576}})");
  EXPECT_EQ(Reply::result(cancel_result(false, "j")).to_payload(),
            R"({"ok":true,"result":{"cancelled":false,"job_id":"j"}})");
  // Non-ASCII stays as it is, controls are escaped, malformed UTF-8 is replaced.
  EXPECT_EQ(Reply::error("x", "caf\u00e9\n\xff").to_payload(),
            "{\"ok\":false,\"error\":{\"code\":\"x\",\"message\":\"caf\u00e9\\n\xef\xbf\xbd\"}}");
}

TEST(Reply, FixedErrorMessages) {
  // Each helper builds a failed Reply with a fixed code. Quoted values such as the printer name
  // are written with JSON escapes, as a\"b shows, and copies_out_of_range puts its bound into the
  // message.
  const std::vector<std::pair<Reply, ReplyError>> cases = {
      {replies::copies_out_of_range(5), {"invalid-request", "copies must be 1..=5"}},
      {replies::unknown_printer("a\"b"), {"unknown-printer", "no printer \"a\\\"b\" here"}},
      {replies::printer_offline(), {"printer-offline", "the printer worker is not running"}},
      {replies::template_not_found("x"), {"template-not-found", "no template \"x\""}},
      {replies::invalid_data("missing required fields: a"),
       {"invalid-data", "missing required fields: a"}},
      {replies::render_failed("boom"), {"render-failed", "boom"}},
      {replies::duplicate_job("r1"),
       {"duplicate-job", "job \"r1\" was already accepted; not printing it twice"}},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.error_value().code, expected.code);
    EXPECT_EQ(reply.error_value().message, expected.message);
  }
}

TEST(ServiceStatus, ThreeForms) {
  // ServiceInfo holds the service id, printer names and a start time; times are in milliseconds,
  // as the uptime below shows.
  ServiceInfo info{"movri-thermal-printer", {"a", "main"}, 1000};
  // The last-will form leaves out version and uptime and writes timestamp 0, whatever time is
  // passed.
  EXPECT_EQ(
      service_status(info, StatusForm::LastWill, 99999),
      R"({"service_id":"movri-thermal-printer","connected":false,"printers":["a","main"],"timestamp":0})");
  // Uptime is whole seconds rounded down: (62999 - 1000) / 1000 = 61.999 gives 61, and the
  // timestamp is the time passed.
  EXPECT_EQ(
      service_status(info, StatusForm::Online, 62999),
      R"({"service_id":"movri-thermal-printer","connected":true,"version":"0.1.0","uptime_s":61,"printers":["a","main"],"timestamp":62999})");
  // A clock that went back gives no negative uptime.
  EXPECT_EQ(
      service_status(ServiceInfo{"s", {}, 5000}, StatusForm::Shutdown, 4000),
      R"({"service_id":"s","connected":false,"version":"0.1.0","uptime_s":0,"printers":[],"timestamp":4000})");
}

TEST(TemplatesList, DocumentAndResultOrders) {
  // TemplateInfo fields in order: id, version, description, hash, origin, required.
  std::vector<TemplateInfo> list = {
      {"dispense-receipt",
       2,
       "Receipt",
       "00112233445566ff",
       TemplateOrigin::Bundled,
       {"items", "user.name"}},
      {"test-page", 1, "P\u00e1gina", "0123456789abcdef", TemplateOrigin::Local, {}},
  };
  // The topic payload keeps that field order and lists the templates as given.
  EXPECT_EQ(
      templates_list_payload(list),
      R"([{"id":"dispense-receipt","version":2,"description":"Receipt","hash":"00112233445566ff","origin":"bundled","required":["items","user.name"]},)"
      R"({"id":"test-page","version":1,"description":"Página","hash":"0123456789abcdef","origin":"local","required":[]}])");
  // As a reply result the same objects come out with keys sorted; first(1) passes only the first
  // template.
  EXPECT_EQ(
      Reply::result(templates_list_result(std::span(list).first(1))).to_payload(),
      R"({"ok":true,"result":[{"description":"Receipt","hash":"00112233445566ff","id":"dispense-receipt","origin":"bundled","required":["items","user.name"],"version":2}]})");
  // An empty list gives an empty array in both forms.
  EXPECT_EQ(templates_list_payload({}), "[]");
  EXPECT_EQ(to_wire(templates_list_result({})), "[]");
}

}  // namespace
}  // namespace tp::mqtt
