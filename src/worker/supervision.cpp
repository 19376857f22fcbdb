/*
 * Implements the worker's supervision rules as pure functions: reconnect backoff, poll-interval
 * clamping, the estimated time paper takes to come out, and how a printer status turns into a job
 * error code or a summary state. The two status functions apply their checks in a fixed order, and
 * that order decides which fault is reported when several hold at once.
 */
#include "worker/supervision.hpp"

#include <algorithm>
#include <limits>

namespace tp::supervision {
namespace {

// Caps waits so that adding them to a monotonic instant can never overflow;
// about 31 years is beyond any real configuration.
constexpr std::uint64_t kMaxWaitMs = 1'000'000'000'000ULL;

}  // namespace

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  // Starting from kFirstBackoff, the delays go 1000, 2000, 4000, 8000 ms, then stay at 15000 ms.
  return std::min(current * 2, kMaxBackoff);
}

std::chrono::milliseconds poll_interval(std::uint64_t poll_interval_ms) {
  // 100 becomes 500; anything above kMaxWaitMs becomes kMaxWaitMs.
  auto ms = std::clamp<std::uint64_t>(
      poll_interval_ms, static_cast<std::uint64_t>(kMinPollInterval.count()), kMaxWaitMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds paper_time(std::uint32_t height, std::uint32_t copies,
                                     std::uint32_t speed_mm_s) {
  // Works in 128 bits because height × copies × 1000 can exceed 64 bits. Copies of 0 count as 1,
  // and speeds below 10 count as 10. For example, height 800, copies 2 and 50 mm/s give 1600 dots
  // at 400 dots/s, so 1600000 / 400 = 4000 ms.
  unsigned __int128 dots = static_cast<unsigned __int128>(height) * std::max(copies, 1u);
  unsigned __int128 per_second = static_cast<unsigned __int128>(std::max(speed_mm_s, 10u)) * 8;
  unsigned __int128 ms = dots * 1000 / per_second;
  if (ms > kMaxWaitMs) ms = kMaxWaitMs;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::optional<std::string_view> not_ready_reason(bool link_held,
                                                 const std::optional<PrinterStatus>& status) {
  // No link or no decoded status is reported as offline before any other check. The first listed
  // error wins over the offline flag. Paper level is never checked.
  if (!link_held || !status) return job_error::kPrinterOffline;
  if (!status->errors.empty()) return error_code(status->errors.front());
  if (status->offline) return job_error::kPrinterOffline;
  return std::nullopt;
}

PrinterState derive_state(bool link_held, const std::optional<PrinterStatus>& status, bool busy) {
  // Precedence: offline link, cover open, paper out, a cutter error anywhere in the list, any
  // other error, the offline flag, busy, then paper near its end. So a busy printer with paper
  // near its end shows Busy.
  if (!link_held || !status) return PrinterState::Offline;
  if (status->cover_open) return PrinterState::CoverOpen;
  if (status->paper == PaperLevel::Out) return PrinterState::PaperOut;
  const auto& errors = status->errors;
  if (std::find(errors.begin(), errors.end(), PrinterError::Cutter) != errors.end()) {
    return PrinterState::CutterError;
  }
  if (!errors.empty()) return PrinterState::Error;
  if (status->offline) return PrinterState::Offline;
  if (busy) return PrinterState::Busy;
  if (status->paper == PaperLevel::NearEnd) return PrinterState::PaperNearEnd;
  return PrinterState::Ready;
}

std::optional<std::string> expiry_message(std::uint64_t job_ttl_s,
                                          std::optional<std::string_view> not_ready) {
  // With the printer ready there is no message at all, even though the job still expired.
  if (!not_ready) return std::nullopt;
  return "waited " + std::to_string(job_ttl_s) + "s; printer: " + std::string(*not_ready);
}

}  // namespace tp::supervision
