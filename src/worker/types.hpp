#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "canvas/canvas.hpp"
#include "config/config.hpp"
#include "escpos/status.hpp"

// The values a printer worker exchanges with the rest of the service: jobs,
// submission outcomes, job events and printer snapshots. No I/O here.
namespace tp {

// A rendered print job. The canvas is shared read-only with whoever rendered
// it and stays alive in the queue until the job is printed.
struct Job {
  std::string job_id;
  std::string template_id;  // the template the canvas was rendered from
  std::optional<std::string> source;
  std::shared_ptr<const Canvas> canvas;
  std::uint32_t copies = 1;  // 0 prints once
  Cut cut = Cut::Partial;
};

// The worker's answer to a submission.
struct SubmitOutcome {
  struct Queued {
    std::uint64_t ahead = 0;  // jobs already queued, the one printing not counted
    bool operator==(const Queued&) const = default;
  };
  struct Duplicate {
    bool operator==(const Duplicate&) const = default;
  };
  struct QueueFull {
    bool operator==(const QueueFull&) const = default;
  };
  std::variant<Queued, Duplicate, QueueFull> value = Queued{};

  bool queued() const { return std::holds_alternative<Queued>(value); }
  bool operator==(const SubmitOutcome&) const = default;
};

enum class JobState { Queued, Waiting, Printing, Done, Failed, Cancelled };

// "queued", "waiting", "printing", "done", "failed", "cancelled".
std::string_view to_string(JobState state);

// Why a job cannot print or why it failed, as shown in job events.
namespace job_error {
inline constexpr std::string_view kPrinterOffline = "printer-offline";
inline constexpr std::string_view kCoverOpen = "cover-open";
inline constexpr std::string_view kPaperOut = "paper-out";
inline constexpr std::string_view kCutterError = "cutter-error";
inline constexpr std::string_view kPrinterError = "printer-error";
inline constexpr std::string_view kJobExpired = "job-expired";
}  // namespace job_error

// The job error code a printer fault is reported with.
std::string_view error_code(PrinterError error);

// One change of a job's state.
struct JobEvent {
  std::string job_id;
  std::string printer;
  JobState state = JobState::Queued;
  std::string template_id;
  std::optional<std::string> source;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  std::uint64_t timestamp = 0;  // wall-clock ms since the Unix epoch
  bool operator==(const JobEvent&) const = default;
};

enum class PrinterState {
  Ready,
  Busy,
  PaperNearEnd,
  PaperOut,
  CoverOpen,
  CutterError,
  Error,
  Offline
};

// "ready", "busy", "paper_near_end", "paper_out", "cover_open", "cutter_error",
// "error", "offline".
std::string_view to_string(PrinterState state);

// A printer's published state.
struct PrinterSnapshot {
  std::string printer;
  bool online = false;
  PrinterState state = PrinterState::Offline;
  std::optional<PaperLevel> paper;
  bool cover_open = false;
  std::vector<PrinterError> errors;
  std::optional<std::string> vendor;
  std::optional<std::string> model;
  std::optional<std::string> firmware;
  std::optional<std::string> device;
  std::optional<std::string> usb;
  std::uint32_t width_dots = 0;
  std::uint64_t queue = 0;
  std::uint64_t timestamp = 0;  // wall-clock ms since the Unix epoch
  bool operator==(const PrinterSnapshot&) const = default;
};

// True when the two snapshots agree in everything but the timestamp.
bool same_state(const PrinterSnapshot& a, const PrinterSnapshot& b);

// One item of the events channel.
struct WorkerEvent {
  std::variant<PrinterSnapshot, JobEvent> value;
  bool operator==(const WorkerEvent&) const = default;
};

}  // namespace tp
