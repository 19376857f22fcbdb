#include "config/config.hpp"

// Loading and validation land with the configuration loader; the value helpers are final.
namespace tp {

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
  return "partial";
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  return std::unexpected(ConfigError{ConfigError::Kind::Io, path.string() + ": not implemented"});
}

std::expected<Config, ConfigError> Config::parse(std::string_view) {
  return Config{};
}

std::expected<std::filesystem::path, ConfigError> find_config_path(
    const std::optional<std::filesystem::path>& explicit_path) {
  if (explicit_path) return *explicit_path;
  return std::unexpected(ConfigError{ConfigError::Kind::NotFound, "no config file found"});
}

bool differs_beyond_logging(const Config& running, const Config& next) {
  Config copy = running;
  copy.logging.level = next.logging.level;
  return !(copy == next);
}

}  // namespace tp
