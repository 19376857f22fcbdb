#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "worker/types.hpp"

// The wire forms of what workers publish: the printer status document and the
// job event. Members come in document order; compact UTF-8 payloads.
namespace tp {

// "printer", "online", "state", "paper" (left out when unknown), "cover_open",
// "errors", "vendor", "model", "firmware" (null when unknown), "device", "usb"
// (left out when unknown), "width_dots", "queue", "timestamp".
nlohmann::ordered_json snapshot_json(const PrinterSnapshot& snapshot);
std::string snapshot_payload(const PrinterSnapshot& snapshot);

// "job_id", "printer", "state", "template", "source", "reason", "message" (the
// last three left out when absent), "timestamp".
nlohmann::ordered_json job_event_json(const JobEvent& event);
std::string job_event_payload(const JobEvent& event);

}  // namespace tp
