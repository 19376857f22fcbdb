#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "canvas/canvas.hpp"
#include "render/picture.hpp"

namespace tp {

// load_picture with memory: a template's pictures come out the same for every
// receipt, and decoding and resampling them is most of a receipt's work. The
// cache is shared by all renders on all threads and holds a few recent
// pictures. Each entry keeps its bytes alive, so their address names them:
// a reloaded template's new bytes never meet an old entry.
std::expected<std::shared_ptr<const Canvas>, PictureError> cached_picture(
    const std::shared_ptr<const std::vector<std::uint8_t>>& bytes,
    std::optional<std::uint32_t> requested_width, std::uint32_t available_width, PictureMode mode);

}  // namespace tp
