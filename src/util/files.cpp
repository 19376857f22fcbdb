/*
 * Reads a whole file into a string with POSIX calls, retrying reads interrupted by signals and
 * reporting failures as generic-category error codes.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tp::util {

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string data;
  struct stat st {};
  // The size only presizes the string; reading goes on until end of file, so a failed fstat or a
  // zero size still works.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captures errno before close can overwrite it.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) break;
    data.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tp::util
