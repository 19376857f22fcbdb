// Text drawing, whole receipts and PNG encoding on receipt-sized work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "assets/assets.hpp"
#include "canvas/canvas.hpp"
#include "render/layout.hpp"
#include "render/picture.hpp"
#include "render/symbols.hpp"
#include "render/text.hpp"
#include "template/store.hpp"
#include "util/allocator.hpp"

namespace {

// The allocator as the executable sets it up.
const bool kTuned = [] {
  // Runs once during static initialization, so every benchmark measures with the allocator tuned
  // the way the executable tunes it.
  tp::util::tune_allocator_for_canvases();
  return true;
}();

// The fonts are loaded on the first call and then shared by every benchmark, which keeps font
// loading out of the timed loops.
const tp::Fonts& fonts() {
  static const auto loaded = tp::Fonts::load();
  return **loaded;
}

// Builds a receipt-sized canvas from a logo, twelve three-line item blocks, a QR symbol and a Code
// 128 barcode. The parts are stacked at 576 dots with a 14-dot gap, and the result is fixed input
// for the encoding benchmarks.
tp::Canvas receipt() {
  std::vector<tp::Canvas> parts;
  auto logo = tp::assets::find("logo.png");
  parts.push_back(*tp::load_picture(*logo, 260, 576, tp::PictureMode::automatic));
  for (int i = 0; i < 12; ++i) {
    parts.push_back(tp::draw_text(fonts(), "Trocar laparoscópico 12 mm — Lote L24C0917",
                                  {23, true, false, tp::TextAlign::left}, 576));
    parts.push_back(tp::draw_text(fonts(), "(01)00884521002312(17)280331(10)L24C0917",
                                  {15, false, true, tp::TextAlign::left}, 576));
    parts.push_back(tp::draw_text(fonts(), "Sincronización: pendiente — se enviará al reconectar",
                                  {17, false, false, tp::TextAlign::center}, 576));
  }
  parts.push_back(*tp::qr_symbol("f115253c-21e7-4eb5-aba9-08a18d154196", 7, tp::QrEcc::M));
  parts.push_back(tp::draw_bars(*tp::code128_symbol("TRK-116-F115253C"), 2, 70));
  return tp::Canvas::stack(parts, 576, 14);
}

// Times wrapping and drawing a long centred paragraph at size 17 across 576 dots.
void BM_DrawParagraph(benchmark::State& state) {
  const char* text =
      "Sincronización: pendiente — se enviará al reconectar. Documento no tributario · "
      "Respaldo de trazabilidad. Escanee para ver el detalle y la trazabilidad de este retiro.";
  const tp::FontStyle style{17, false, false, tp::TextAlign::center};
  for (auto _ : state)
    benchmark::DoNotOptimize(tp::draw_text(fonts(), text, style, 576));
}
BENCHMARK(BM_DrawParagraph);

// A typical receipt line: 60 characters at size 22.
void BM_DrawLine60At22(benchmark::State& state) {
  const char* text = "Sutura absorbible 3-0 con aguja · Lote HK5521 · Vence 11/26.";
  const tp::FontStyle style{22, false, false, tp::TextAlign::left};
  for (auto _ : state)
    benchmark::DoNotOptimize(tp::draw_text(fonts(), text, style, 576));
}
BENCHMARK(BM_DrawLine60At22)->Unit(benchmark::kMicrosecond);

// The dispensing receipt with its sample data at 576 dots, fonts loaded and
// glyphs cached: the work of one print request before the printer.
void BM_RenderDispenseReceipt(benchmark::State& state) {
  // The store and the template are loaded before the loop, so only rendering the template's sample
  // data is timed.
  const auto store = tp::TemplateStore::load(std::nullopt);
  const auto loaded = store.get("dispense-receipt");
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto canvas = tp::render_template(*loaded, fonts(), loaded->document.sample, 576, now);
    // A failed render marks the run as an error instead of timing a cheap failure.
    if (!canvas) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(canvas);
  }
}
BENCHMARK(BM_RenderDispenseReceipt)->Unit(benchmark::kMillisecond);

// Times only measuring a bold, centred badge line at width 560, without drawing it.
void BM_MeasureBadge(benchmark::State& state) {
  const tp::FontStyle style{19, true, false, tp::TextAlign::center};
  for (auto _ : state)
    benchmark::DoNotOptimize(tp::measure_text(fonts(), "VENCE PRONTO · 12 días", style, 560));
}
BENCHMARK(BM_MeasureBadge);

void BM_ReceiptToPng(benchmark::State& state) {
  // The receipt is built before the loop, so only PNG encoding is timed. The rows counter reports
  // the canvas height.
  const tp::Canvas canvas = receipt();
  for (auto _ : state)
    benchmark::DoNotOptimize(canvas.to_png());
  state.counters["rows"] = canvas.height();
}
BENCHMARK(BM_ReceiptToPng)->Unit(benchmark::kMillisecond);

void BM_ReceiptToRasterRows(benchmark::State& state) {
  // Times packing the same receipt into rows of one bit per dot.
  const tp::Canvas canvas = receipt();
  for (auto _ : state)
    benchmark::DoNotOptimize(canvas.to_raster_rows());
}
BENCHMARK(BM_ReceiptToRasterRows)->Unit(benchmark::kMicrosecond);

// Times loading the embedded logo picture with the same arguments that receipt() uses.
void BM_LogoAt260(benchmark::State& state) {
  auto logo = tp::assets::find("logo.png");
  for (auto _ : state)
    benchmark::DoNotOptimize(tp::load_picture(*logo, 260, 576, tp::PictureMode::automatic));
}
BENCHMARK(BM_LogoAt260)->Unit(benchmark::kMillisecond);

}  // namespace
