#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jinja/value.hpp"

namespace tp::expr {

// An instant together with its broken-down local time (the process's time zone).
struct LocalDateTime {
  std::int64_t epoch_seconds = 0;
  std::tm local{};
};

// The instant `epoch_seconds` in local time; nullopt when the calendar cannot show it.
std::optional<LocalDateTime> local_from_epoch(std::int64_t epoch_seconds);
std::optional<LocalDateTime> local_from_time_point(std::chrono::system_clock::time_point t);

// Reads a value as a local date-time:
//  - text (trimmed): RFC 3339 with offset; "YYYY-MM-DDTHH:MM:SS" as local time (the earlier
//    instant when the clock shows it twice, not a date when it does not exist); "YYYY-MM-DD"
//    at 12:00:00 local time;
//  - integer or float: Unix time, in milliseconds when |value| >= 100 000 000 000,
//    otherwise in seconds;
//  - anything else: not a date (nullopt).
std::optional<LocalDateTime> parse_date(const jinja::Value& value);

// strftime-style formatting with English month and weekday names. Supports the usual
// conversions (%a %A %b %B %c %C %d %D %e %F %g %G %h %H %I %j %k %l %m %M %n %p %P %r %R
// %s %S %t %T %u %U %V %w %W %x %X %y %Y %z %:z %Z %%) and the padding flags '-', '_' and
// '0'. An unknown conversion fails with its description.
std::expected<std::string, std::string> format_date(const LocalDateTime& t,
                                                    std::string_view format);

// Days from the local calendar date of `from` to that of `to`.
std::int64_t days_between(const LocalDateTime& from, const LocalDateTime& to);

}  // namespace tp::expr
