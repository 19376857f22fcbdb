/*
 * Looks up an embedded file by exact path with a linear search over all(), returning its bytes or
 * nothing.
 */
#include "assets/assets.hpp"

#include <algorithm>

namespace tp::assets {

std::optional<std::span<const unsigned char>> find(std::string_view path) {
  auto files = all();
  auto it = std::ranges::find(files, path, &File::path);
  if (it == files.end()) return std::nullopt;
  return it->bytes;
}

}  // namespace tp::assets
