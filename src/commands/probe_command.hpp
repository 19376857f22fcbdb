#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tp::commands {

// Opens one printer ("auto" or a device path), asks its identity and status and
// prints the probe document on standard output. Returns the failure message
// otherwise (the caller adds "error: ").
std::expected<void, std::string> probe(const std::string& device);

namespace detail {

// The probe document (indented JSON, without the final newline), with the
// automatic discovery looking under the given roots instead of /sys and
// /dev/usb. Runs its own event loop until the printer answered.
std::expected<std::string, std::string> probe_document(const std::string& device,
                                                       const std::filesystem::path& sys_root,
                                                       const std::filesystem::path& dev_root);

}  // namespace detail
}  // namespace tp::commands
