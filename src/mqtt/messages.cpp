/*
 * Reads request payloads into Command values and writes replies, the service status and the
 * templates list as compact JSON text. parse_request runs a SAX RequestReader that keeps the
 * top-level members in written order, repeats included. It takes the last "command" member as the
 * command name, then hands the members to a per-command reader built on read_members, which
 * rejects unknown and duplicate fields and checks required ones. Every read failure becomes an
 * error Reply, either invalid-request or unknown-command. Every writer goes through dump, so
 * output text never throws on bad UTF-8.
 */
#include "mqtt/messages.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include "util/quote.hpp"

namespace tp::mqtt {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Shown in the unknown-command message, so it must list the same names the if-chain in
// parse_request accepts.
constexpr std::string_view kKnownCommands =
    "print, status, test-page, render, cancel, templates.list";

// ---------------------------------------------------------------------------
// Reading a request

// A reader error with the offset (0-based) of the offending character.
struct ReadFailure {
  // position_text turns this into a line and column; parse_request sets it to the payload size
  // when no better position is known.
  std::size_t offset = 0;
  std::string description;
};

// Builds the document from SAX events. When the top-level value is an object,
// its members are kept as an ordered list (repeats included), so that the
// command reader sees them as they were written; deeper objects keep the last
// of repeated keys.
class RequestReader final : public json::json_sax_t {
 public:
  // True only when the document's first value is an object; members() is filled only in that case.
  bool root_is_object() const { return root_is_object_; }
  // Mutable so the per-command readers can move member values out instead of copying them.
  std::vector<std::pair<std::string, json>>& members() { return members_; }
  std::optional<ReadFailure>& failure() { return failure_; }

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  // The first object seen before any other value becomes the root: it gets no json node and no
  // stack entry, and its members go to members_. Any other object, including one inside an array
  // such as "[{}]" where start_array already set started_, is placed at the current position and
  // pushed so its children land in it.
  bool start_object(std::size_t) override {
    if (stack_.empty() && !in_root_object_ && !started_) {
      started_ = true;
      root_is_object_ = true;
      in_root_object_ = true;
      return true;
    }
    stack_.push_back(place(json::object()));
    return true;
  }
  // At depth zero each key opens a new members_ entry with a null placeholder that place() fills
  // next, so a repeated key gives two entries. Deeper keys wait in pending_key_ for their value.
  bool key(string_t& k) override {
    if (stack_.empty()) {
      members_.emplace_back(std::move(k), json());
    } else {
      pending_key_ = std::move(k);
    }
    return true;
  }
  // An empty stack here means the root object itself is closing.
  bool end_object() override {
    if (stack_.empty()) {
      in_root_object_ = false;
    } else {
      stack_.pop_back();
    }
    return true;
  }
  // Arrays are always real json nodes, even at top level, where place() stores them in root_.
  bool start_array(std::size_t) override {
    stack_.push_back(place(json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  // The position counts characters read, so one less is the 0-based offset of the offending
  // character; zero is kept at zero. Returning false stops the parse, and sax_parse then returns
  // false.
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    failure_ = ReadFailure{position == 0 ? 0 : position - 1, describe(ex)};
    return false;
  }

 private:
  // Keeps only the reason from the library message: drops the bracketed id and, for parse errors,
  // the library's own line and column, because position_text appends ours. A message ending in ";
  // expected end of input" (text after a complete value) is replaced with "trailing characters".
  static std::string describe(const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: text"
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    if (what.starts_with("parse error")) {
      if (auto colon = what.find(": "); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
    }
    if (what.ends_with("; expected end of input")) return "trailing characters";
    return std::string(what);
  }

  // Scalars hold no children, so unlike containers they are never pushed on the stack.
  bool put(json value) {
    place(std::move(value));
    return true;
  }

  // Stores a value at the current position and returns where it landed, so containers can be
  // pushed. At depth zero it fills the root object's last placeholder or, without a root object,
  // sets root_. Inside a container it appends to an array or assigns under pending_key_, so the
  // last of repeated deeper keys wins. Pointers on the stack stay valid: no members_ entry is
  // added and no sibling is appended to an array until the stack has been popped back past the
  // pointed-to value.
  json* place(json value) {
    started_ = true;
    if (stack_.empty()) {
      if (in_root_object_) {
        json& slot = members_.back().second;
        slot = std::move(value);
        return &slot;
      }
      root_ = std::move(value);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    json& slot = top[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  // Set once any value or the root object has begun, so no later object is taken as the root.
  bool started_ = false;
  bool root_is_object_ = false;
  // True between the root object's start and end; directs depth-zero values into members_.
  bool in_root_object_ = false;
  json root_;
  std::vector<std::pair<std::string, json>> members_;
  // Open containers below the root; the innermost one receives the next value.
  std::vector<json*> stack_;
  std::string pending_key_;
  std::optional<ReadFailure> failure_;
};

std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

Reply invalid_request(std::string message) {
  return Reply::error(error_code::kInvalidRequest, std::move(message));
}

std::string backquoted(std::string_view name) {
  std::string out = "`";
  out += name;
  out += '`';
  return out;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += backquoted(names[i]);
  }
  return out;
}

// What a value is, for type and value errors.
std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + tp::quoted(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "bytes";
  }
}

using Failure = std::optional<std::string>;

Failure invalid_type(const json& v, std::string_view wanted) {
  return "invalid type: " + found(v) + ", expected " + std::string(wanted);
}

// On failure `out` is left unchanged.
Failure read_string(const json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}

// Optional members given as null count as absent.
Failure read_optional_string(const json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string s;
  if (auto f = read_string(v, s)) return f;
  out = std::move(s);
  return std::nullopt;
}

// Null gives the default 1. Non-negative integers arrive as unsigned and are accepted up to
// 4294967295, zero included. Larger or negative integers count as integers and get "invalid
// value", e.g. -1 gives "invalid value: integer `-1`, expected u32"; floats such as 1.0 and every
// other type get "invalid type".
Failure read_copies(const json& v, std::uint32_t& out) {
  if (v.is_null()) {
    out = 1;
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(n);
      return std::nullopt;
    }
  }
  if (v.is_number_integer()) return "invalid value: " + found(v) + ", expected u32";
  return invalid_type(v, "u32");
}

// This order is the order used in error messages.
constexpr std::array<std::string_view, 3> kCutNames = {"partial", "full", "none"};

// Matching is case-sensitive: "Full" gives "unknown variant `Full`, expected one of `partial`,
// `full`, `none`".
Failure read_cut(const json& v, std::optional<Cut>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!v.is_string()) return invalid_type(v, expected_names(kCutNames));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "partial") {
    out = Cut::Partial;
  } else if (s == "full") {
    out = Cut::Full;
  } else if (s == "none") {
    out = Cut::None;
  } else {
    return "unknown variant " + backquoted(s) + ", expected " + expected_names(kCutNames);
  }
  return std::nullopt;
}

// Walks the members of the request object in document order and hands each
// one to `read` (which returns a failure or nothing). Reports, in this order of
// discovery, unknown and repeated members and the reader's failures; missing
// required members are reported once every member was read.
template <std::size_t N, typename Read>
Failure read_members(std::span<std::pair<std::string, json>> members,
                     const std::array<std::string_view, N>& names,
                     std::span<const std::string_view> required, Read read) {
  // Parallel to `names`: seen[i] records that names[i] was read.
  std::array<bool, N> seen{};
  for (auto& [key, value] : members) {
    // parse_request has already taken the command from these members, so "command" is neither
    // unknown nor checked for repeats here.
    if (key == "command") continue;
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) {
      return "unknown field " + backquoted(key) + ", expected " + expected_names(names);
    }
    auto index = static_cast<std::size_t>(it - names.begin());
    // A repeat is rejected even when the first occurrence was null.
    if (seen[index]) return "duplicate field " + backquoted(key);
    seen[index] = true;
    // Stops at the first failure, so later members are never read.
    if (auto f = read(index, value)) return f;
  }
  // Each required name must also appear in `names`; its index is looked up there to check `seen`.
  for (auto name : required) {
    auto index =
        static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    if (!seen[index]) return "missing field " + backquoted(name);
  }
  return std::nullopt;
}

using Members = std::span<std::pair<std::string, json>>;

// The lambda's case numbers are positions in kNames; the default branch is index 5, "cut". `data`
// may be any JSON value and is moved out of the member list.
std::expected<Command, std::string> read_print(Members members) {
  static constexpr std::array<std::string_view, 6> kNames = {"template", "data",   "job_id",
                                                             "copies",   "source", "cut"};
  static constexpr std::array<std::string_view, 1> kRequired = {"template"};
  command::Print p;
  auto f = read_members(members, kNames, kRequired, [&](std::size_t i, json& v) -> Failure {
    switch (i) {
      case 0:
        return read_string(v, p.template_id);
      case 1:
        p.data = std::move(v);
        return std::nullopt;
      case 2:
        return read_optional_string(v, p.job_id);
      case 3:
        return read_copies(v, p.copies);
      case 4:
        return read_optional_string(v, p.source);
      default:
        return read_cut(v, p.cut);
    }
  });
  if (f) return std::unexpected(std::move(*f));
  return p;
}

std::expected<Command, std::string> read_test_page(Members members) {
  static constexpr std::array<std::string_view, 1> kNames = {"copies"};
  command::TestPage t;
  // No member is required; an absent "copies" keeps the struct default of 1.
  auto f = read_members(members, kNames, {},
                        [&](std::size_t, json& v) -> Failure { return read_copies(v, t.copies); });
  if (f) return std::unexpected(std::move(*f));
  return t;
}

std::expected<Command, std::string> read_render(Members members) {
  static constexpr std::array<std::string_view, 2> kNames = {"template", "data"};
  static constexpr std::array<std::string_view, 1> kRequired = {"template"};
  command::Render r;
  // Any index other than 0 can only be "data".
  auto f = read_members(members, kNames, kRequired, [&](std::size_t i, json& v) -> Failure {
    if (i == 0) return read_string(v, r.template_id);
    r.data = std::move(v);
    return std::nullopt;
  });
  if (f) return std::unexpected(std::move(*f));
  return r;
}

std::expected<Command, std::string> read_cancel(Members members) {
  static constexpr std::array<std::string_view, 1> kNames = {"job_id"};
  static constexpr std::array<std::string_view, 1> kRequired = {"job_id"};
  command::Cancel c;
  auto f = read_members(members, kNames, kRequired,
                        [&](std::size_t, json& v) -> Failure { return read_string(v, c.job_id); });
  if (f) return std::unexpected(std::move(*f));
  return c;
}

// Compact output (indent -1) with non-ASCII written as is; invalid UTF-8 in strings is replaced
// instead of raising an exception.
std::string dump(const auto& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------

Reply Reply::result(json value) {
  return Reply(std::move(value));
}

Reply Reply::error(std::string_view code, std::string message) {
  return Reply(ReplyError{std::string(code), std::move(message)});
}

std::string Reply::to_payload() const {
  // Built by concatenation around the dumped parts; the error uses ordered_json so "code" precedes
  // "message", e.g. {"ok":false,"error":{"code":"queue-full","message":"the print queue is
  // full"}}.
  if (ok()) return "{\"ok\":true,\"result\":" + dump(result_value()) + "}";
  ordered_json error;
  error["code"] = error_value().code;
  error["message"] = error_value().message;
  return "{\"ok\":false,\"error\":" + dump(error) + "}";
}

std::expected<Command, Reply> parse_request(std::string_view payload) {
  RequestReader reader;
  bool parsed = false;
  try {
    // The library throws only for errors outside parse_error, so the catch records the failure at
    // the payload's end.
    parsed = json::sax_parse(payload, &reader);
  } catch (const json::exception& e) {
    // The SAX parser reports its errors through parse_error; this is a
    // safety net for anything thrown around it.
    reader.failure() = ReadFailure{payload.size(), e.what()};
  }
  if (!parsed || reader.failure()) {
    // A failed parse with no recorded failure is reported as "invalid JSON" at the end of the
    // payload.
    ReadFailure failure = reader.failure().value_or(ReadFailure{payload.size(), "invalid JSON"});
    return std::unexpected(invalid_request("not JSON: " + failure.description +
                                           position_text(payload, failure.offset)));
  }

  auto& members = reader.members();
  const json* command = nullptr;
  // Every "command" member is visited and the last one wins; a root that is not an object leaves
  // the command unset.
  if (reader.root_is_object()) {
    for (const auto& [key, value] : members) {
      if (key == "command") command = &value;
    }
  }
  // A missing or non-string command gives an empty name, which falls to the unknown-command reply.
  std::string name = command != nullptr && command->is_string() ? command->get<std::string>() : "";

  std::expected<Command, std::string> result;
  if (name == "print") {
    result = read_print(members);
  } else if (name == "status") {
    result = command::Status{};
  } else if (name == "test-page") {
    result = read_test_page(members);
  } else if (name == "render") {
    result = read_render(members);
  } else if (name == "cancel") {
    result = read_cancel(members);
  } else if (name == "templates.list") {
    result = command::TemplatesList{};
  } else {
    return std::unexpected(Reply::error(
        error_code::kUnknownCommand,
        "unknown command " + tp::quoted(name) + "; known: " + std::string(kKnownCommands)));
  }
  // Member errors from the per-command readers are all reported as invalid-request.
  if (!result) return std::unexpected(invalid_request(std::move(result.error())));
  return std::move(*result);
}

// ---------------------------------------------------------------------------

namespace replies {

Reply copies_out_of_range(std::uint32_t max_copies) {
  // Example: max_copies 5 gives "copies must be 1..=5".
  return invalid_request("copies must be 1..=" + std::to_string(max_copies));
}
Reply unknown_printer(std::string_view printer) {
  return Reply::error(error_code::kUnknownPrinter, "no printer " + tp::quoted(printer) + " here");
}
Reply printer_offline() {
  return Reply::error(error_code::kPrinterOffline, "the printer worker is not running");
}
Reply template_not_found(std::string_view template_id) {
  return Reply::error(error_code::kTemplateNotFound, "no template " + tp::quoted(template_id));
}
Reply invalid_data(std::string message) {
  return Reply::error(error_code::kInvalidData, std::move(message));
}
Reply render_failed(std::string message) {
  return Reply::error(error_code::kRenderFailed, std::move(message));
}
Reply duplicate_job(std::string_view job_id) {
  return Reply::error(error_code::kDuplicateJob,
                      "job " + tp::quoted(job_id) + " was already accepted; not printing it twice");
}
Reply queue_full() {
  return Reply::error(error_code::kQueueFull, "the print queue is full");
}

}  // namespace replies

// A plain json object sorts its keys, so members come out as job_id, position, state whatever
// order they are listed in.
json queued_result(std::string_view job_id, std::uint64_t position) {
  return json{{"job_id", job_id}, {"position", position}, {"state", "queued"}};
}

json render_result(std::uint32_t width, std::uint32_t height, std::string png_base64,
                   std::string_view template_id) {
  return json{{"height", height},
              {"png_base64", std::move(png_base64)},
              {"template", template_id},
              {"width", width}};
}

json cancel_result(bool cancelled, std::string_view job_id) {
  return json{{"cancelled", cancelled}, {"job_id", job_id}};
}

// ---------------------------------------------------------------------------

std::string service_status(const ServiceInfo& info, StatusForm form, std::uint64_t now_ms) {
  // ordered_json keeps insertion order: service_id, connected, version, uptime_s, printers,
  // timestamp.
  ordered_json doc;
  doc["service_id"] = info.service_id;
  doc["connected"] = form == StatusForm::Online;
  if (form != StatusForm::LastWill) {
    doc["version"] = kServiceVersion;
    // Whole seconds, truncated: started_ms 1000 and now_ms 62500 give 61. A clock behind the start
    // time gives 0 instead of an unsigned wrap.
    doc["uptime_s"] = now_ms >= info.started_ms ? (now_ms - info.started_ms) / 1000 : 0;
  }
  doc["printers"] = info.printers;
  // In the last-will form the timestamp is fixed at 0 and now_ms is not read at all.
  doc["timestamp"] = form == StatusForm::LastWill ? 0 : now_ms;
  return dump(doc);
}

std::uint64_t unix_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A negative count (a clock before the epoch) becomes 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// ---------------------------------------------------------------------------

namespace {
std::string_view origin_text(TemplateOrigin origin) {
  // Every origin other than Local is written as "bundled".
  return origin == TemplateOrigin::Local ? "local" : "bundled";
}

// One builder for both forms: ordered_json keeps the listed order for the published payload, json
// sorts keys for the command result.
template <typename Json>
Json template_entry(const TemplateInfo& t) {
  Json entry;
  entry["id"] = t.id;
  entry["version"] = t.version;
  entry["description"] = t.description;
  entry["hash"] = t.hash;
  entry["origin"] = origin_text(t.origin);
  entry["required"] = t.required;
  return entry;
}
}  // namespace

std::string templates_list_payload(std::span<const TemplateInfo> templates) {
  auto doc = ordered_json::array();
  for (const auto& t : templates)
    doc.push_back(template_entry<ordered_json>(t));
  return dump(doc);
}

json templates_list_result(std::span<const TemplateInfo> templates) {
  auto doc = json::array();
  for (const auto& t : templates)
    doc.push_back(template_entry<json>(t));
  return doc;
}

std::string to_wire(const json& value) {
  return dump(value);
}
std::string to_wire(const ordered_json& value) {
  return dump(value);
}

}  // namespace tp::mqtt
