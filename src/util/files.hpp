#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tp::util {

// The whole content of a file, read without following it as it grows; the
// error is the system's for opening or reading it.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

}  // namespace tp::util
