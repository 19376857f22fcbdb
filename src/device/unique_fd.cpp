#include "device/unique_fd.hpp"

#include <unistd.h>

namespace tp::device {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // Linux releases the descriptor even when close reports an error: never retry.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace tp::device
