#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tp {

struct MqttConfig {
  std::string broker = "mqtt://localhost:1883";
  std::string client_id = "movri-thermal-printer";
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool operator==(const MqttConfig&) const = default;
};

// Target under which libmosquitto's own log messages are filtered.
inline constexpr std::string_view kMosquittoLogTarget = "mosquitto";

struct LoggingConfig {
  std::string level = "movri_thermal_printer=info,thermal_printer=info,mosquitto=warn";
  bool operator==(const LoggingConfig&) const = default;
};

struct UsbMatch {
  std::string vid = "0fe6";
  std::string pid = "811e";
  std::optional<std::string> serial;
  bool operator==(const UsbMatch&) const = default;
};

enum class Cut { Partial, Full, None };

// How a printer is reached: "auto" (discovery by USB id), "sim" (the built-in
// simulator) or a device path.
struct DeviceSelector {
  struct Auto {
    bool operator==(const Auto&) const = default;
  };
  struct Simulator {
    bool operator==(const Simulator&) const = default;
  };
  std::variant<Auto, Simulator, std::filesystem::path> value = Auto{};

  static DeviceSelector from_text(std::string_view text);
  std::string to_text() const;
  bool is_auto() const { return std::holds_alternative<Auto>(value); }
  bool is_simulator() const { return std::holds_alternative<Simulator>(value); }
  const std::filesystem::path* path() const { return std::get_if<std::filesystem::path>(&value); }
  bool operator==(const DeviceSelector&) const = default;
};

struct PrinterConfig {
  DeviceSelector device;
  UsbMatch match;
  std::uint32_t width_dots = 576;
  Cut cut = Cut::Partial;
  std::uint8_t feed_before_cut = 4;
  std::uint64_t poll_interval_ms = 5000;
  std::uint64_t job_ttl_s = 600;
  std::uint64_t queue_max = 20;
  std::uint32_t speed_mm_s = 150;
  bool operator==(const PrinterConfig&) const = default;
};

struct ConfigError {
  enum class Kind { NotFound, Io, Yaml, Invalid };
  Kind kind;
  std::string message;  // the full text that is logged, path prefix included
};

struct Config {
  MqttConfig mqtt;
  std::optional<std::filesystem::path> templates_dir = "/etc/movri/thermal-printer/templates";
  LoggingConfig logging;
  std::map<std::string, PrinterConfig> printers = {{"main", PrinterConfig{}}};  // byte-wise order
  std::uint32_t max_copies = 5;

  // Reads, parses and validates the file at `path`. Fails with Io (unreadable or
  // not UTF-8), Yaml or Invalid; the message starts with the path and ": ".
  static std::expected<Config, ConfigError> load(const std::filesystem::path& path);
  // Parses and validates configuration text; empty or blank text gives the
  // defaults. Errors carry no path prefix (`kind` is Yaml or Invalid).
  static std::expected<Config, ConfigError> parse(std::string_view text);

  bool operator==(const Config&) const = default;
};

// Where the configuration file is looked for when none is given, in this order.
inline constexpr std::string_view kLocalConfigPath = "config.yaml";
inline constexpr std::string_view kSystemConfigPath = "/etc/movri/thermal-printer/config.yaml";

// The explicit path if given (not checked), else ./config.yaml, else the file
// under /etc, each only when it is a regular file (symbolic links followed).
// Fails with NotFound naming both places.
std::expected<std::filesystem::path, ConfigError> find_config_path(
    const std::optional<std::filesystem::path>& explicit_path);

// True when the two differ in anything but logging.level.
bool differs_beyond_logging(const Config& running, const Config& next);

std::string_view to_string(Cut cut);

}  // namespace tp
