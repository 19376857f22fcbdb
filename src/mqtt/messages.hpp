#pragma once

// The JSON documents exchanged with clients: requests, replies, the service
// status and the templates list. Every writer produces compact UTF-8 JSON with
// non-ASCII characters written as they are.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace tp::mqtt {

inline constexpr std::string_view kServiceVersion = "0.1.0";

// ---------------------------------------------------------------------------
// Requests

namespace command {

struct Print {
  std::string template_id;
  nlohmann::json data;  // null when the request has none
  std::optional<std::string> job_id;
  std::uint32_t copies = 1;
  std::optional<std::string> source;
  std::optional<Cut> cut;
  bool operator==(const Print&) const = default;
};

struct Status {
  bool operator==(const Status&) const = default;
};

struct TestPage {
  std::uint32_t copies = 1;
  bool operator==(const TestPage&) const = default;
};

struct Render {
  std::string template_id;
  nlohmann::json data;  // null (absent or given as null) means the template's sample
  bool operator==(const Render&) const = default;
};

struct Cancel {
  std::string job_id;
  bool operator==(const Cancel&) const = default;
};

struct TemplatesList {
  bool operator==(const TemplatesList&) const = default;
};

}  // namespace command

using Command = std::variant<command::Print, command::Status, command::TestPage, command::Render,
                             command::Cancel, command::TemplatesList>;

// ---------------------------------------------------------------------------
// Replies

namespace error_code {
inline constexpr std::string_view kInvalidRequest = "invalid-request";
inline constexpr std::string_view kUnknownCommand = "unknown-command";
inline constexpr std::string_view kUnknownPrinter = "unknown-printer";
inline constexpr std::string_view kPrinterOffline = "printer-offline";
inline constexpr std::string_view kTemplateNotFound = "template-not-found";
inline constexpr std::string_view kInvalidData = "invalid-data";
inline constexpr std::string_view kRenderFailed = "render-failed";
inline constexpr std::string_view kDuplicateJob = "duplicate-job";
inline constexpr std::string_view kQueueFull = "queue-full";
}  // namespace error_code

struct ReplyError {
  std::string code;
  std::string message;
  bool operator==(const ReplyError&) const = default;
};

// The answer to one request: a result ("ok" true) or an error ("ok" false).
class Reply {
 public:
  static Reply result(nlohmann::json value);
  static Reply error(std::string_view code, std::string message);

  bool ok() const { return std::holds_alternative<nlohmann::json>(outcome_); }
  // Only meaningful when ok() / !ok() respectively.
  const nlohmann::json& result_value() const { return std::get<nlohmann::json>(outcome_); }
  const ReplyError& error_value() const { return std::get<ReplyError>(outcome_); }

  // {"ok":true,"result":…} or {"ok":false,"error":{"code":…,"message":…}}.
  std::string to_payload() const;

  bool operator==(const Reply&) const = default;

 private:
  explicit Reply(std::variant<nlohmann::json, ReplyError> outcome) : outcome_(std::move(outcome)) {}
  std::variant<nlohmann::json, ReplyError> outcome_;
};

// Reads a request payload. Failures come back as the error reply to send.
std::expected<Command, Reply> parse_request(std::string_view payload);

// Error replies raised after parsing, with their fixed messages.
namespace replies {
Reply copies_out_of_range(std::uint32_t max_copies);
Reply unknown_printer(std::string_view printer);
Reply printer_offline();
Reply template_not_found(std::string_view template_id);
Reply invalid_data(std::string message);
Reply render_failed(std::string message);
Reply duplicate_job(std::string_view job_id);
Reply queue_full();
}  // namespace replies

// Result objects (members in ascending name order).
nlohmann::json queued_result(std::string_view job_id, std::uint64_t position);
nlohmann::json render_result(std::uint32_t width, std::uint32_t height, std::string png_base64,
                             std::string_view template_id);
nlohmann::json cancel_result(bool cancelled, std::string_view job_id);

// ---------------------------------------------------------------------------
// Service status

// What the service status is built from; fixed for the life of the service.
struct ServiceInfo {
  std::string service_id;             // the MQTT client id
  std::vector<std::string> printers;  // configured printer ids, ascending
  std::uint64_t started_ms = 0;       // ms since the epoch when the service started
  bool operator==(const ServiceInfo&) const = default;
};

enum class StatusForm {
  Online,    // connected true, version and uptime, timestamp now
  Shutdown,  // connected false, version and uptime, timestamp now
  LastWill,  // connected false, no version, no uptime, timestamp 0
};

// The service status document. `now_ms` is ignored for the last will.
std::string service_status(const ServiceInfo& info, StatusForm form, std::uint64_t now_ms);

// Milliseconds since the Unix epoch on the system clock (0 before the epoch).
std::uint64_t unix_millis();

// ---------------------------------------------------------------------------
// Templates list

enum class TemplateOrigin { Bundled, Local };

// One entry of the templates list.
struct TemplateInfo {
  std::string id;
  std::uint32_t version = 1;
  std::string description;
  std::string hash;
  TemplateOrigin origin = TemplateOrigin::Bundled;
  std::vector<std::string> required;
  bool operator==(const TemplateInfo&) const = default;
};

// The published document: members in the order id, version, description,
// hash, origin, required.
std::string templates_list_payload(std::span<const TemplateInfo> templates);
// The templates.list result: the same entries with members in ascending name order.
nlohmann::json templates_list_result(std::span<const TemplateInfo> templates);

// ---------------------------------------------------------------------------
// Printer status and job event documents
//
// Their writers belong next to the ones above and are built from the printer
// worker's snapshot and job event types: printer_status_payload /
// printer_status_result and job_event_payload.

// ---------------------------------------------------------------------------

// Compact UTF-8 text of a JSON value (invalid UTF-8 in strings is replaced).
std::string to_wire(const nlohmann::json& value);
std::string to_wire(const nlohmann::ordered_json& value);

}  // namespace tp::mqtt
