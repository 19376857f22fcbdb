#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "escpos/status.hpp"
#include "worker/types.hpp"

// The rules a worker supervises its printer by, as pure functions of its state.
namespace tp::supervision {

inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{15000};
inline constexpr std::chrono::milliseconds kMinPollInterval{500};
// How often the status is polled while jobs wait, whatever the poll interval.
inline constexpr std::chrono::milliseconds kWaitingPollInterval{1000};
// A job id is refused as a duplicate this long after it was accepted.
inline constexpr std::chrono::seconds kDuplicateWindow{600};
// Consecutive unanswered polls after which the link is given up.
inline constexpr std::uint32_t kMaxMissedPolls = 3;

// The delay after the next failed attempt: twice the current one, at most 15 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

// The configured poll interval, at least 500 ms.
std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms);

// How long `copies` copies of a canvas `height` dots tall take to come out at
// `speed_mm_s` (at least 10 mm/s), 8 dots per millimetre, rounded down.
std::chrono::milliseconds paper_time(std::uint32_t height, std::uint32_t copies,
                                     std::uint32_t speed_mm_s);

// The job error code that keeps jobs from printing, or none when the printer
// is ready. Paper near its end does not stop printing.
std::optional<std::string_view> not_ready_reason(bool link_held,
                                                 const std::optional<PrinterStatus>& status);

// The summary state shown in snapshots.
PrinterState derive_state(bool link_held, const std::optional<PrinterStatus>& status, bool busy);

// The message of a job that waited too long: "waited <ttl>s; printer: <code>",
// or none when the printer is ready.
std::optional<std::string> expiry_message(std::uint64_t job_ttl_s,
                                          std::optional<std::string_view> not_ready);

}  // namespace tp::supervision
