#pragma once

#include <expected>
#include <string>

namespace tp::commands {

// Opens one printer ("auto" or a device path), asks its identity and status and
// prints the probe document on standard output. Returns the failure message
// otherwise (the caller adds "error: ").
std::expected<void, std::string> probe(const std::string& device);

}  // namespace tp::commands
