/*
 * Gives each PaperLevel and PrinterError value a fixed lowercase name.
 */
#include "escpos/status.hpp"

namespace tp {

std::string_view to_string(PaperLevel level) {
  switch (level) {
    case PaperLevel::Ok:
      return "ok";
    case PaperLevel::NearEnd:
      return "near_end";
    case PaperLevel::Out:
      return "out";
  }
  // Reached only for a value outside the enumerators, which reads as "ok".
  return "ok";
}

std::string_view to_string(PrinterError error) {
  switch (error) {
    case PrinterError::CoverOpen:
      return "cover_open";
    case PrinterError::PaperOut:
      return "paper_out";
    case PrinterError::Cutter:
      return "cutter";
    case PrinterError::Unrecoverable:
      return "unrecoverable";
    case PrinterError::Recoverable:
      return "recoverable";
  }
  // Likewise, an unknown error value reads as "recoverable".
  return "recoverable";
}

}  // namespace tp
