/*
 * Turns printer snapshots and job events into JSON objects with a fixed member order, and into
 * compact one-line payloads. Each *_json function builds an ordered_json object field by field, so
 * members come out in insertion order. Each *_payload function only passes that object to compact.
 * Optional fields are treated two ways: vendor, model and firmware become explicit nulls through
 * text_or_null, while paper, device, usb and the event's source, reason and message are simply not
 * inserted when absent.
 */
#include "worker/worker_json.hpp"

#include <nlohmann/json.hpp>

namespace tp {
namespace {

using nlohmann::ordered_json;

std::string compact(const ordered_json& document) {
  // Replacing invalid UTF-8 keeps a stray byte in a client's text from
  // turning into an exception here.
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

ordered_json snapshot_json(const PrinterSnapshot& s) {
  ordered_json j = ordered_json::object();
  j["printer"] = s.printer;
  j["online"] = s.online;
  j["state"] = std::string(to_string(s.state));
  if (s.paper) j["paper"] = std::string(to_string(*s.paper));
  j["cover_open"] = s.cover_open;
  ordered_json errors = ordered_json::array();
  for (auto e : s.errors)
    errors.push_back(std::string(to_string(e)));
  j["errors"] = std::move(errors);
  j["vendor"] = text_or_null(s.vendor);
  j["model"] = text_or_null(s.model);
  j["firmware"] = text_or_null(s.firmware);
  if (s.device) j["device"] = *s.device;
  if (s.usb) j["usb"] = *s.usb;
  j["width_dots"] = s.width_dots;
  j["queue"] = s.queue;
  j["timestamp"] = s.timestamp;
  return j;
}

std::string snapshot_payload(const PrinterSnapshot& snapshot) {
  return compact(snapshot_json(snapshot));
}

ordered_json job_event_json(const JobEvent& e) {
  ordered_json j = ordered_json::object();
  j["job_id"] = e.job_id;
  j["printer"] = e.printer;
  j["state"] = std::string(to_string(e.state));
  j["template"] = e.template_id;
  if (e.source) j["source"] = *e.source;
  if (e.reason) j["reason"] = *e.reason;
  if (e.message) j["message"] = *e.message;
  j["timestamp"] = e.timestamp;
  return j;
}

std::string job_event_payload(const JobEvent& event) {
  return compact(job_event_json(event));
}

}  // namespace tp
