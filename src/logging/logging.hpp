#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace tp::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// One name=value pair of an event. Text values are shown quoted, everything
// else as written.
struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

// Field with a value shown between double quotes (texts).
inline Field text(std::string_view name, std::string_view value) {
  return Field{name, std::string(value), true};
}
// Field with a value shown as written (numbers, booleans, plain text).
inline Field raw(std::string_view name, std::string_view value) {
  return Field{name, std::string(value), false};
}
template <typename T>
requires std::integral<T> || std::floating_point<T> Field raw(std::string_view name, T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Field{name, value ? "true" : "false", false};
  } else {
    return Field{name, std::to_string(value), false};
  }
}

// Installs the facility for the whole process (once, before the first event).
// PRINTER_LOG overrides `filter` when it is set and valid.
void init(std::string_view filter);

// Replaces the running filter; reports the outcome through the log.
void set_level(std::string_view filter);

// True when an event of `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

// Writes one event (if the filter lets it pass) as one whole line.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// An emitting place: a target whose filter answer is cached until the filter
// changes, so a filtered-out event costs one atomic load.
//
//   static const tp::logging::Logger log{"thermal_printer::worker"};
//   log.info("job done", {tp::logging::text("job", id)});
class Logger {
 public:
  explicit constexpr Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }
  bool enabled(Level level) const;
  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const;
  void error(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::Error, m, f);
  }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::Warn, m, f);
  }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::Info, m, f);
  }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::Debug, m, f);
  }
  void trace(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::Trace, m, f);
  }

 private:
  std::string_view target_;
  // generation << 8 | most verbose passing level; 0 = not computed yet.
  mutable std::atomic<std::uint64_t> cache_{0};
};

}  // namespace tp::logging
