#pragma once

#include <expected>
#include <utility>

// Early return of the error of a Result; binds the value to `var` otherwise.
#define TP_JINJA_CONCAT_(a, b) a##b
#define TP_JINJA_CONCAT(a, b) TP_JINJA_CONCAT_(a, b)
#define TP_TRY(var, expr)                                                      \
  auto TP_JINJA_CONCAT(var, _result_) = (expr);                                \
  if (!TP_JINJA_CONCAT(var, _result_))                                         \
    return std::unexpected(std::move(TP_JINJA_CONCAT(var, _result_).error())); \
  auto var = std::move(*TP_JINJA_CONCAT(var, _result_))
// Early return of the error of a Result<void> (or a Result whose value is not needed).
#define TP_CHECK(expr)                                                                  \
  do {                                                                                  \
    auto tp_check_result_ = (expr);                                                     \
    if (!tp_check_result_) return std::unexpected(std::move(tp_check_result_.error())); \
  } while (false)
