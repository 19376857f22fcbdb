/*
 * Reads the service configuration from YAML text. parse treats blank text as an all-default
 * config; otherwise it requires exactly one document and hands it to Reader. Reader walks each
 * section against a fixed list of field names and fills a Config, stopping at the first unknown,
 * duplicate or mistyped field with a message naming its dotted key path and 1-based position.
 * validate then applies the rules that span fields. load adds file reading, the UTF-8 check and a
 * path prefix; find_config_path picks the file, and differs_beyond_logging compares two configs
 * while ignoring the log level.
 */
#include "config/config.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <set>
#include <span>
#include <system_error>

#include "config/yaml_core.hpp"
#include "util/files.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace tp {

// Only the exact words "auto" and "sim" are special; any other text, the empty one included, is
// taken as a device path. to_text maps back the same way.
DeviceSelector DeviceSelector::from_text(std::string_view text) {
  if (text == "auto") return {Auto{}};
  if (text == "sim") return {Simulator{}};
  return {std::filesystem::path(text)};
}

std::string DeviceSelector::to_text() const {
  if (is_auto()) return "auto";
  if (is_simulator()) return "sim";
  return path()->string();
}

std::string_view to_string(Cut cut) {
  switch (cut) {
    case Cut::Partial:
      return "partial";
    case Cut::Full:
      return "full";
    case Cut::None:
      return "none";
  }
  // Reached only for a value outside the three enumerators.
  return "partial";
}

namespace {

using Fields = std::span<const std::string_view>;

// Each list decides which keys are accepted and, in this order, forms the "expected one of" part
// of messages.
constexpr std::array<std::string_view, 5> kConfigFields = {"mqtt", "templates_dir", "logging",
                                                           "printers", "max_copies"};
constexpr std::array<std::string_view, 4> kMqttFields = {"broker", "client_id", "username",
                                                         "password"};
constexpr std::array<std::string_view, 1> kLoggingFields = {"level"};
constexpr std::array<std::string_view, 9> kPrinterFields = {
    "device",           "match",     "width_dots", "cut",       "feed_before_cut",
    "poll_interval_ms", "job_ttl_s", "queue_max",  "speed_mm_s"};
constexpr std::array<std::string_view, 3> kMatchFields = {"vid", "pid", "serial"};
constexpr std::array<std::string_view, 3> kCutNames = {"partial", "full", "none"};

using yaml_core::Kind;

// Kinds come from yaml_core::resolve, so type checks and messages classify values the same way.
Kind kind_of(const YAML::Node& node) {
  return yaml_core::resolve(node).kind;
}

// The value as shown after "invalid type: " / "invalid value: ".
std::string describe(const YAML::Node& node) {
  // For example, 5 gives "integer `5`" and a mapping gives "map"; strings are quoted by
  // tp::quoted.
  switch (kind_of(node)) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean `" + node.Scalar() + "`";
    case Kind::Int:
      return "integer `" + node.Scalar() + "`";
    case Kind::Float:
      return "floating point `" + node.Scalar() + "`";
    case Kind::String:
      return "string " + tp::quoted(node.Scalar());
    case Kind::Sequence:
      return "sequence";
    case Kind::Map:
      return "map";
  }
  return "value";
}

// Field names are shown between backticks unless they hold characters that
// would make the message ambiguous; those are shown quoted.
std::string show_name(std::string_view name) {
  // Space, control characters, DEL and backticks force quoting, as do an empty name and invalid
  // UTF-8: "ab" shows as `ab`, while "a b" is quoted.
  bool plain = !name.empty();
  for (unsigned char c : name) {
    if (c < 0x21 || c == 0x7f || c == '`') plain = false;
  }
  if (plain && utf8::valid(name)) return "`" + std::string(name) + "`";
  return tp::quoted(name);
}

// kCutNames gives "`partial`, `full`, `none`".
std::string expected_list(Fields names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Where a reader error is: yaml-cpp marks are 0-based, messages are 1-based.
std::string position_of(const YAML::Mark& mark) {
  if (mark.is_null() || mark.line < 0 || mark.column < 0) return "";
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

// Reads one document into a Config. Every failure is one message naming the
// key path, what went wrong and where (1-based line and column).
class Reader {
 public:
  // read starts from a default Config, so only fields present in the text are overwritten.
  explicit Reader(std::string_view source) : source_(source) {}

  std::expected<Config, std::string> read(const YAML::Node& root) {
    Config config;
    if (auto r = read_config(root, config); !r) return std::unexpected(r.error());
    return config;
  }

 private:
  using Result = std::expected<void, std::string>;

  // Raw text for value_mark. It is a view, so the text must outlive the Reader, as it does within
  // Config::parse.
  std::string_view source_;

  static std::unexpected<std::string> fail(const std::string& path, std::string_view message,
                                           const YAML::Mark& mark) {
    // An empty path, at the top level, adds no "path: " prefix.
    std::string text = path.empty() ? std::string() : path + ": ";
    text += message;
    text += position_of(mark);
    return std::unexpected(std::move(text));
  }

  static std::string join(const std::string& path, std::string_view name) {
    // "printers.a" and "cut" give "printers.a.cut"; an empty path gives just the name.
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }

  // yaml-cpp marks an empty value at the token that follows it; such a value
  // is reported at its key instead.
  YAML::Mark value_mark(const YAML::Node& value, const YAML::Mark& key_mark) const {
    // A null spelt out as ~, null, Null or NULL and followed by a delimiter or the end keeps its
    // own mark. For `level:` with nothing after it, the mark would point at the next token, so the
    // key's mark is used.
    if (!value.IsNull()) return value.Mark();
    const YAML::Mark mark = value.Mark();
    if (mark.pos >= 0 && static_cast<std::size_t>(mark.pos) < source_.size()) {
      const std::string_view rest = source_.substr(static_cast<std::size_t>(mark.pos));
      for (std::string_view word : {"~", "null", "Null", "NULL"}) {
        if (rest.starts_with(word) &&
            (rest.size() == word.size() ||
             std::string_view(" \t\r\n#,]}").find(rest[word.size()]) != std::string_view::npos)) {
          return mark;
        }
      }
    }
    return key_mark;
  }

  Result type_error(const std::string& path, const YAML::Node& value, const YAML::Mark& at,
                    std::string_view expected) const {
    return fail(path, "invalid type: " + describe(value) + ", expected " + std::string(expected),
                at);
  }

  // A mapping key as text; null and collection keys are refused.
  Result key_text(const std::string& path, const YAML::Node& key, std::string_view expected,
                  std::string& out) const {
    const Kind kind = kind_of(key);
    // Scalar keys of any kind, such as 5 or true, are taken as their text.
    if (kind == Kind::Null || kind == Kind::Sequence || kind == Kind::Map) {
      return type_error(path, key, key.Mark(), expected);
    }
    out = key.Scalar();
    return {};
  }

  // Walks a section mapping: every key must be a known field and appear once.
  template <typename OnField>
  Result fields(const std::string& path, const YAML::Node& map, const YAML::Mark& at, Fields known,
                OnField&& on_field) const {
    if (!map.IsMap()) return type_error(path, map, at, "a mapping");
    // Keys missing from the map leave the Config's defaults in place; the walk stops at the first
    // failing key or value.
    std::set<std::string, std::less<>> seen;
    // yaml-cpp's iterator hands out temporaries: keep copies of the nodes.
    for (const auto& entry : map) {
      const YAML::Node key = entry.first;
      std::string name;
      if (auto r = key_text(path, key, "a field name", name); !r) return r;
      bool is_known = false;
      for (auto k : known)
        is_known = is_known || k == name;
      if (!is_known) {
        return fail(
            path, "unknown field " + show_name(name) + ", expected one of " + expected_list(known),
            key.Mark());
      }
      // seen catches a key written twice in one mapping, reported at its repeat.
      if (!seen.insert(name).second) {
        return fail(path, "duplicate field " + show_name(name), key.Mark());
      }
      const YAML::Node value = entry.second;
      // The value's position comes from value_mark, so empty values point at their key.
      if (auto r = on_field(name, value, value_mark(value, key.Mark())); !r) return r;
    }
    return {};
  }

  // Any scalar but null is accepted as text and taken as written.
  Result text(const std::string& path, const YAML::Node& value, const YAML::Mark& at,
              std::string& out) const {
    // Any non-null scalar is accepted verbatim, so `broker: 1883` gives "1883" and `true` gives
    // "true".
    const Kind kind = kind_of(value);
    if (kind == Kind::Null || kind == Kind::Sequence || kind == Kind::Map) {
      return type_error(path, value, at, "a string");
    }
    out = value.Scalar();
    return {};
  }

  Result optional_text(const std::string& path, const YAML::Node& value, const YAML::Mark& at,
                       std::optional<std::string>& out) const {
    // Null, whether explicit or empty, clears the field instead of failing.
    if (value.IsNull()) {
      out.reset();
      return {};
    }
    std::string s;
    if (auto r = text(path, value, at, s); !r) return r;
    out = std::move(s);
    return {};
  }

  template <typename T>
  Result unsigned_int(const std::string& path, const YAML::Node& value, const YAML::Mark& at,
                      std::string_view type_name, T& out) const {
    const yaml_core::Resolved r = yaml_core::resolve(value);
    // A float fails as a type; a negative, overflowing or too large integer fails as a value. For
    // example, feed_before_cut: 300 gives "invalid value: integer `300`, expected u8".
    if (r.kind != Kind::Int) return type_error(path, value, at, type_name);
    if (r.overflow || r.negative || r.magnitude > std::numeric_limits<T>::max()) {
      return fail(path,
                  "invalid value: " + describe(value) + ", expected " + std::string(type_name), at);
    }
    out = static_cast<T>(r.magnitude);
    return {};
  }

  Result read_config(const YAML::Node& root, Config& config) const {
    return fields(
        "", root, root.Mark(), kConfigFields,
        [&](const std::string& name, const YAML::Node& value, const YAML::Mark& at) -> Result {
          if (name == "mqtt") return read_mqtt(value, at, config.mqtt);
          if (name == "templates_dir") {
            std::optional<std::string> dir;
            if (auto r = optional_text(name, value, at, dir); !r) return r;
            // Null or empty gives no templates directory.
            config.templates_dir = dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
            return {};
          }
          if (name == "logging") return read_logging(value, at, config.logging);
          if (name == "printers") return read_printers(value, at, config.printers);
          return unsigned_int(name, value, at, "u32", config.max_copies);
        });
  }

  Result read_mqtt(const YAML::Node& node, const YAML::Mark& at, MqttConfig& mqtt) const {
    return fields(
        "mqtt", node, at, kMqttFields,
        [&](const std::string& name, const YAML::Node& value, const YAML::Mark& vat) -> Result {
          const std::string path = join("mqtt", name);
          if (name == "broker") return text(path, value, vat, mqtt.broker);
          if (name == "client_id") return text(path, value, vat, mqtt.client_id);
          if (name == "username") return optional_text(path, value, vat, mqtt.username);
          return optional_text(path, value, vat, mqtt.password);
        });
  }

  Result read_logging(const YAML::Node& node, const YAML::Mark& at, LoggingConfig& logging) const {
    return fields(
        "logging", node, at, kLoggingFields,
        [&](const std::string& name, const YAML::Node& value, const YAML::Mark& vat) -> Result {
          return text(join("logging", name), value, vat, logging.level);
        });
  }

  Result read_printers(const YAML::Node& node, const YAML::Mark& at,
                       std::map<std::string, PrinterConfig>& printers) const {
    const std::string path = "printers";
    // Not walked by fields because the keys here are printer ids, not fixed names.
    if (!node.IsMap()) return type_error(path, node, at, "a mapping");
    // Cleared first so the file's printers replace any default entries rather than adding to them.
    printers.clear();
    for (const auto& entry : node) {
      const YAML::Node key = entry.first;
      std::string id;
      if (auto r = key_text(path, key, "a printer id", id); !r) return r;
      if (printers.contains(id)) {
        return fail(path, "duplicate printer id " + tp::quoted(id), key.Mark());
      }
      // Each printer starts from PrinterConfig's defaults, and its errors carry a path such as
      // "printers.kitchen.cut".
      PrinterConfig printer;
      const YAML::Node value = entry.second;
      if (auto r = read_printer(join(path, id), value, value_mark(value, key.Mark()), printer);
          !r) {
        return r;
      }
      // printers is a std::map, so printers end up ordered by id, not by file order.
      printers.emplace(std::move(id), std::move(printer));
    }
    return {};
  }

  Result read_printer(const std::string& path, const YAML::Node& node, const YAML::Mark& at,
                      PrinterConfig& printer) const {
    return fields(
        path, node, at, kPrinterFields,
        [&](const std::string& name, const YAML::Node& value, const YAML::Mark& vat) -> Result {
          const std::string field = join(path, name);
          if (name == "device") {
            std::string device;
            if (auto r = text(field, value, vat, device); !r) return r;
            printer.device = DeviceSelector::from_text(device);
            return {};
          }
          if (name == "match") return read_match(field, value, vat, printer.match);
          if (name == "width_dots")
            return unsigned_int(field, value, vat, "u32", printer.width_dots);
          if (name == "cut") return read_cut(field, value, vat, printer.cut);
          if (name == "feed_before_cut") {
            // u8 limits feed_before_cut to 255; the final branch below can only be speed_mm_s.
            return unsigned_int(field, value, vat, "u8", printer.feed_before_cut);
          }
          if (name == "poll_interval_ms") {
            return unsigned_int(field, value, vat, "u64", printer.poll_interval_ms);
          }
          if (name == "job_ttl_s") return unsigned_int(field, value, vat, "u64", printer.job_ttl_s);
          if (name == "queue_max") return unsigned_int(field, value, vat, "u64", printer.queue_max);
          return unsigned_int(field, value, vat, "u32", printer.speed_mm_s);
        });
  }

  // A given `match` replaces the default as a whole, so vid and pid are required.
  Result read_match(const std::string& path, const YAML::Node& node, const YAML::Mark& at,
                    UsbMatch& match) const {
    bool has_vid = false;
    bool has_pid = false;
    // serial is reset so a match without it does not keep the default's serial.
    match.serial.reset();
    auto r = fields(
        path, node, at, kMatchFields,
        [&](const std::string& name, const YAML::Node& value, const YAML::Mark& vat) -> Result {
          const std::string field = join(path, name);
          if (name == "vid") {
            has_vid = true;
            return text(field, value, vat, match.vid);
          }
          if (name == "pid") {
            has_pid = true;
            return text(field, value, vat, match.pid);
          }
          return optional_text(field, value, vat, match.serial);
        });
    if (!r) return r;
    // Missing fields are reported at the match mapping itself.
    if (!has_vid) return fail(path, "missing field `vid`", at);
    if (!has_pid) return fail(path, "missing field `pid`", at);
    return {};
  }

  Result read_cut(const std::string& path, const YAML::Node& value, const YAML::Mark& at,
                  Cut& cut) const {
    const std::string expected = "one of " + expected_list(kCutNames);
    const Kind kind = kind_of(value);
    // Any non-null scalar is compared as text, case-sensitively: `cut: Full` or `cut: 5` gives
    // "unknown variant".
    if (kind == Kind::Null || kind == Kind::Sequence || kind == Kind::Map) {
      return type_error(path, value, at, expected);
    }
    const std::string& s = value.Scalar();
    if (s == "partial") {
      cut = Cut::Partial;
    } else if (s == "full") {
      cut = Cut::Full;
    } else if (s == "none") {
      cut = Cut::None;
    } else {
      return fail(path, "unknown variant " + tp::quoted(s) + ", expected " + expected, at);
    }
    return {};
  }
};

bool is_white_space(char32_t c) {
  // The set tested here decides what counts as a blank file.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  // The loop ends only as utf8::decode moves i forward; empty text counts as blank.
  while (i < text.size()) {
    if (!is_white_space(utf8::decode(text, i))) return false;
  }
  return true;
}

std::expected<void, std::string> validate(const Config& config) {
  if (config.printers.empty()) return std::unexpected("printers: at least one printer is needed");
  for (const auto& [id, printer] : config.printers) {
    // MQTT treats + and # as wildcards and / as a level separator, so ids holding them are
    // refused, as is an empty id.
    if (id.empty() || id.find_first_of("#+/") != std::string::npos) {
      return std::unexpected("printers: " + tp::quoted(id) + " cannot be part of an MQTT topic");
    }
    // For example, 580 fails since 580 % 8 is 4.
    if (printer.width_dots == 0 || printer.width_dots % 8 != 0) {
      return std::unexpected("printers." + id + ".width_dots must be a positive multiple of 8");
    }
  }
  // Zero copies is refused; any larger u32 passes here.
  if (config.max_copies == 0) return std::unexpected("max_copies must be at least 1");
  return {};
}

}  // namespace

std::expected<Config, ConfigError> Config::parse(std::string_view text) {
  // Only validate produces Kind::Invalid; every reading failure below, Reader's included, is
  // Kind::Yaml.
  auto invalid_or = [](Config config) -> std::expected<Config, ConfigError> {
    if (auto valid = validate(config); !valid) {
      return std::unexpected(ConfigError{ConfigError::Kind::Invalid, valid.error()});
    }
    return config;
  };
  auto yaml_error = [](std::string message) {
    return std::unexpected(ConfigError{ConfigError::Kind::Yaml, std::move(message)});
  };

  // Blank text skips YAML entirely and is validated as a default Config.
  if (is_blank(text)) return invalid_or(Config{});

  yaml_core::Documents documents;
  try {
    documents = yaml_core::load_documents(text);
  } catch (const YAML::Exception& e) {
    // Load errors carry yaml-cpp's message and its 1-based position.
    return yaml_error(e.msg + position_of(e.mark));
  }
  if (documents.count == 0) return yaml_error("no YAML document found");
  // Exactly one document is required; a second is reported at its own start.
  if (documents.count > 1) {
    return yaml_error("more than one YAML document" + position_of(documents.second_mark));
  }

  std::expected<Config, std::string> config;
  try {
    // yaml-cpp may throw while Reader accesses nodes, so the read is guarded as well.
    config = Reader(text).read(documents.first);
  } catch (const YAML::Exception& e) {
    return yaml_error(e.msg + position_of(e.mark));
  }
  if (!config) return yaml_error(std::move(config.error()));
  return invalid_or(std::move(*config));
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  // Every failure, parse's included, starts with the path; insert keeps the kind that parse chose.
  const std::string prefix = path.string() + ": ";
  auto data = util::read_file(path);
  if (!data)
    return std::unexpected(ConfigError{ConfigError::Kind::Io, prefix + data.error().message()});
  if (!utf8::valid(*data)) {
    return std::unexpected(ConfigError{ConfigError::Kind::Io, prefix + "file is not valid UTF-8"});
  }
  auto config = parse(*data);
  if (!config) {
    config.error().message.insert(0, prefix);
    return std::unexpected(std::move(config.error()));
  }
  return config;
}

std::expected<std::filesystem::path, ConfigError> find_config_path(
    const std::optional<std::filesystem::path>& explicit_path) {
  // An explicit path is returned unchecked; load reports it if it cannot be read.
  if (explicit_path) return *explicit_path;
  const std::array<std::filesystem::path, 2> candidates = {kLocalConfigPath, kSystemConfigPath};
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // The local file wins over the system one; a filesystem error while checking counts as absent.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(ConfigError{
      ConfigError::Kind::NotFound, "no config file found (tried " + candidates[0].string() + ", " +
                                       candidates[1].string() + ")"});
}

bool differs_beyond_logging(const Config& running, const Config& next) {
  // Copying the running config and giving it the new level makes a change of log level alone
  // compare equal, so the result is false.
  Config copy = running;
  copy.logging.level = next.logging.level;
  return !(copy == next);
}

}  // namespace tp
