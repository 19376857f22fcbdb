#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"

namespace tp::logging {

// A parsed directive list. `max_level` is the most verbose level that passes
// for a target: 0 means nothing passes ("off"), 1..5 follow `Level`.
class Filter {
 public:
  struct Directive {
    std::string target;  // empty for a bare level
    std::uint8_t level;  // 0 = off
  };

  // Every non-empty directive must be valid; the error names the first bad one.
  static std::expected<Filter, std::string> parse_strict(std::string_view text);
  // Drops bad directives, calling `report(directive, reason)` for each.
  template <typename Report>
  static Filter parse_lenient(std::string_view text, Report&& report);

  std::uint8_t max_level(std::string_view target) const;

 private:
  static std::vector<std::string_view> split(std::string_view text);
  static std::expected<Directive, std::string> parse_directive(std::string_view text);

  std::vector<Directive> targets_;
  std::optional<std::uint8_t> bare_;
};

template <typename Report>
Filter Filter::parse_lenient(std::string_view text, Report&& report) {
  Filter f;
  for (auto part : split(text)) {
    auto d = parse_directive(part);
    if (!d) {
      report(part, d.error());
      continue;
    }
    if (d->target.empty()) {
      f.bare_ = d->level;
    } else {
      f.targets_.push_back(std::move(*d));
    }
  }
  return f;
}

namespace detail {

// Formats one event as its output line (newline included).
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

// Test hooks: where lines go (default: standard output), and forgetting the
// installed state so `init` can run again.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);
void reset_for_tests();

}  // namespace detail
}  // namespace tp::logging
