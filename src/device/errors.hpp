#pragma once

#include <string>
#include <system_error>

namespace tp::device {

// Failures that belong to the link itself rather than to the operating system.
enum class LinkErrc {
  Closed = 1,  // "printer link closed": the other side reported end of stream
  WriteZero,   // a write accepted no byte
};

const std::error_category& link_category();
std::error_code make_error_code(LinkErrc e);

// Every failure of discovery, open or a link operation: a code to reason about
// and the exact text shown to people (the code's message unless stated).
struct LinkError {
  std::error_code code;
  std::string message;

  LinkError() = default;
  explicit LinkError(std::error_code ec) : code(ec), message(ec.message()) {}
  LinkError(std::error_code ec, std::string text) : code(ec), message(std::move(text)) {}
  bool operator==(const LinkError&) const = default;
};

}  // namespace tp::device

template <>
struct std::is_error_code_enum<tp::device::LinkErrc> : std::true_type {};
