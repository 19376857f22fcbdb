#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tp::jinja {

enum class ErrorKind {
  Syntax,
  Undefined,
  InvalidOperation,
  UnknownFilter,
  UnknownTest,
  TooManyArguments,
  MissingArgument,
  LimitExceeded,
};

// A failed compile or render. `detail` may be empty; `line` is the 1-based line of the
// template text where the problem was met (0 when unknown).
struct Error {
  ErrorKind kind = ErrorKind::InvalidOperation;
  std::string detail;
  std::size_t line = 0;

  // "syntax error", "undefined value", "invalid operation", ...
  std::string_view description() const;
  // The description, then ": " and the detail when there is one.
  std::string message() const;
  // message() followed by the location, e.g. "... (line 3)".
  std::string full_text() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string detail = {}) {
  return std::unexpected(Error{kind, std::move(detail), 0});
}

}  // namespace tp::jinja
