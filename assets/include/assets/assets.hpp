#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tp::assets {

// One embedded file; `path` is relative to the assets folder
// ("fonts/NotoSans-Regular.ttf", "logo.png", "templates/test-page/template.yaml").
struct File {
  std::string_view path;
  std::span<const unsigned char> bytes;
};

// Every embedded file, sorted by path.
std::span<const File> all();

// The bytes of the embedded file at `path`, if there is one.
std::optional<std::span<const unsigned char>> find(std::string_view path);

}  // namespace tp::assets
