/*
 * Gives the printer-worker enums their published names, maps printer faults to job error codes,
 * and compares snapshots without their timestamps. The return after each switch handles values
 * that match no enumerator, for example an integer cast into the enum: they fall back to "failed",
 * printer-error or "offline".
 */
#include "worker/types.hpp"

namespace tp {

std::string_view to_string(JobState state) {
  switch (state) {
    case JobState::Queued:
      return "queued";
    case JobState::Waiting:
      return "waiting";
    case JobState::Printing:
      return "printing";
    case JobState::Done:
      return "done";
    case JobState::Failed:
      return "failed";
    case JobState::Cancelled:
      return "cancelled";
  }
  return "failed";
}

std::string_view error_code(PrinterError error) {
  switch (error) {
    case PrinterError::CoverOpen:
      return job_error::kCoverOpen;
    case PrinterError::PaperOut:
      return job_error::kPaperOut;
    case PrinterError::Cutter:
      return job_error::kCutterError;
    case PrinterError::Unrecoverable:
    // Recoverable and unrecoverable faults share the generic printer-error code.
    case PrinterError::Recoverable:
      return job_error::kPrinterError;
  }
  return job_error::kPrinterError;
}

std::string_view to_string(PrinterState state) {
  switch (state) {
    case PrinterState::Ready:
      return "ready";
    case PrinterState::Busy:
      return "busy";
    case PrinterState::PaperNearEnd:
      return "paper_near_end";
    case PrinterState::PaperOut:
      return "paper_out";
    case PrinterState::CoverOpen:
      return "cover_open";
    case PrinterState::CutterError:
      return "cutter_error";
    case PrinterState::Error:
      return "error";
    case PrinterState::Offline:
      return "offline";
  }
  return "offline";
}

bool same_state(const PrinterSnapshot& a, const PrinterSnapshot& b) {
  // Copies b with a's timestamp so the defaulted == checks every other field, including queue and
  // errors.
  PrinterSnapshot b_at_a = b;
  b_at_a.timestamp = a.timestamp;
  return a == b_at_a;
}

}  // namespace tp
