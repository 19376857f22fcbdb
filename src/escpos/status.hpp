#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tp {

enum class PaperLevel { Ok, NearEnd, Out };

// Listed in a PrinterStatus always in this order.
enum class PrinterError { CoverOpen, PaperOut, Cutter, Unrecoverable, Recoverable };

// The printer state decoded from the four real-time status replies.
struct PrinterStatus {
  bool offline = false;
  bool cover_open = false;
  PaperLevel paper = PaperLevel::Ok;
  std::vector<PrinterError> errors;
  bool operator==(const PrinterStatus&) const = default;
};

// "ok", "near_end", "out".
std::string_view to_string(PaperLevel level);
// "cover_open", "paper_out", "cutter", "unrecoverable", "recoverable".
std::string_view to_string(PrinterError error);

}  // namespace tp
