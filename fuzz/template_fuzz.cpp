// Feeds arbitrary text to the template reader and renders what it accepts with
// the template's own sample, at the usual width, at a fixed time. Built with
// -fsanitize=fuzzer it is a libFuzzer target; otherwise the driver runs the
// corpus given and mutations of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/assets.hpp"
#include "driver.hpp"
#include "render/layout.hpp"
#include "render/text.hpp"
#include "template/store.hpp"
#include "template/template.hpp"

namespace {

const tp::Fonts& fonts() {
  static const auto loaded = tp::Fonts::load();
  if (!loaded) std::abort();
  return **loaded;
}

void run_one(std::string_view text) {
  auto parsed = tp::Template::parse(text);
  if (!parsed) return;
  tp::LoadedTemplate loaded{std::move(*parsed), "0000000000000000", std::nullopt, {}};
  // Every declared asset gets the bundled logo, so pictures are drawn too.
  if (auto logo = tp::assets::find("logo.png")) {
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(logo->begin(), logo->end());
    for (const auto& [name, file] : loaded.document.assets)
      loaded.assets.emplace(name, bytes);
  }
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'790'000'000));
  (void)tp::render_template(loaded, fonts(), loaded.document.sample, 576, now);
}

constexpr const char* kPieces[] = {
    "\n  - ",   ": ",      "{",          "}",       "[",        "]",       ", ",   "'",
    "\"",       "#",       "&a ",        "*a",      "!!str ",   "~",       "0x10", "-1",
    "1e9",      "{{ x }}", "{% for %}",  "text: ",  "banner: ", "columns", "each", "when",
    "blocks: ", "qr: ",    "barcode: ",  "image: ", "kv: ",     "rule: ",  "gap",  "width: 99999",
    "size: 0",  "loop",    "module: 50", "height",  "value: ",  "\t"};

}  // namespace

TP_FUZZ_TARGET(kPieces, run_one)
