/*
 * Tests Code 128 code-set splitting, symbol module layout, error messages and bar drawing, plus QR
 * symbol sizes and data limits. The Scanner fixture checks round trips: it pads a symbol with a
 * quiet zone, writes it as a PNG into a per-test temporary directory, runs zbarimg on it and
 * returns the decoded text. Scanner tests are skipped when zbarimg is not installed.
 */
#include "render/symbols.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tp {
namespace {

namespace fs = std::filesystem;

// Reads a symbol back with zbarimg, after adding the quiet zone the layout
// would leave around it.
class Scanner : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body, so the scanning tests pass silently on machines
    // without zbarimg.
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zbarimg";
    // The process id and test name in the directory name keep parallel test processes and tests
    // from sharing files.
    dir_ = fs::temp_directory_path() /
           ("tp-symbols-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string scan(const Canvas& symbol, std::uint32_t margin) {
    // The symbol grows by margin on every side. For example, a 100-dot-wide symbol with margin 30
    // becomes 160 dots wide, and only the paste below is drawn into it.
    Canvas padded(symbol.width() + 2 * margin, symbol.height() + 2 * margin);
    padded.paste(symbol, static_cast<int>(margin), static_cast<int>(margin));
    // count_ gives each scan within one test its own file name.
    const fs::path file = dir_ / ("symbol" + std::to_string(count_++) + ".png");
    const auto png = padded.to_png();
    // EXPECT rather than ASSERT, because ASSERT_* can only be used in functions returning void.
    EXPECT_TRUE(png.has_value());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()),
               static_cast<std::streamsize>(png->size()));
    // --raw prints only the decoded data. -Sbinary asks zbar not to convert the decoded bytes, so
    // UTF-8 and byte cases compare byte for byte. The path is single-quoted for the shell.
    const std::string command = "zbarimg --raw -q -Sbinary '" + file.string() + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        out.append(buf, n);
      ::pclose(pipe);
    }
    // zbarimg ends its output with a newline, so one newline is stripped. Output stays empty when
    // nothing was decoded or the pipe could not be opened.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  fs::path dir_;
  int count_ = 0;
};

using Sets = std::vector<detail::Code128Run>;
constexpr auto B = detail::Code128Set::B;
constexpr auto C = detail::Code128Set::C;

TEST(Code128, CodeSetChoice) {
  struct Case {
    std::string text;
    Sets runs;
  };
  // Digit runs switch to set C only when long enough: at least 4 digits at the start or end of the
  // text, and at least 6 between other characters. An odd run leaves its last digit in set B, as
  // in "12345" giving C "1234" then B "5".
  const Case cases[] = {
      {"TEST-MAIN", {{B, "TEST-MAIN"}}},
      {"00884521002312", {{C, "00884521002312"}}},
      {"TRK-116", {{B, "TRK-116"}}},
      {"ABC12345", {{B, "ABC"}, {C, "1234"}, {B, "5"}}},
      {"12345", {{C, "1234"}, {B, "5"}}},
      {"123", {{B, "123"}}},
      {"1234", {{C, "1234"}}},
      {"A1234B", {{B, "A1234B"}}},  // 4 digits inside: too short
      {"A123456B", {{B, "A"}, {C, "123456"}, {B, "B"}}},
      {"A1234567B", {{B, "A"}, {C, "123456"}, {B, "7B"}}},
      {"A12345", {{B, "A"}, {C, "1234"}, {B, "5"}}},  // reaches the end
      {"X123456789012Y", {{B, "X"}, {C, "123456789012"}, {B, "Y"}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::code128_runs(c.text), c.runs) << c.text;
}

TEST(Code128, SymbolStructure) {
  // Start B, nine data symbols, check symbol, stop: 11 × 11 + 13 modules.
  auto test_main = code128_symbol("TEST-MAIN");
  ASSERT_TRUE(test_main.has_value());
  // 134 = 11 for start B + 9 × 11 for data + 11 for the check symbol + 13 for stop.
  EXPECT_EQ(test_main->size(), 134u);
  // Start C and seven pairs.
  auto digits = code128_symbol("00884521002312");
  ASSERT_TRUE(digits.has_value());
  // 14 digits pack into 7 pairs, so start C + 7 + check = 9 symbols of 11 modules, plus the
  // 13-module stop: 112.
  EXPECT_EQ(digits->size(), 9u * 11 + 13);
  // Start B (11010010000), then the stop pattern ending in its two-module bar.
  const std::vector<bool> start_b = {1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(std::equal(start_b.begin(), start_b.end(), test_main->begin()));
  const std::vector<bool> stop = {1, 1, 0, 0, 0, 1, 1, 1, 0, 1, 0, 1, 1};
  // The stop pattern is the last 13 modules of the symbol.
  EXPECT_TRUE(std::equal(stop.begin(), stop.end(), test_main->end() - 13));
}

TEST(Code128, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Barcode data length is invalid"},
      {"caf\xc3\xa9", "Code128 takes printable ASCII, got \"caf\xc3\xa9\""},
      {"a\nb", "Code128 takes printable ASCII, got \"a\\nb\""},
      {"x\x7f", "Code128 takes printable ASCII, got \"x\\u{7f}\""},
      {"\"\xc3\xa9\"", "Code128 takes printable ASCII, got \"\\\"\xc3\xa9\\\"\""},
  };
  for (const Case& c : cases) {
    auto r = code128_symbol(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Code128, DrawBars) {
  const std::vector<bool> modules = {true, false, true, true};
  // Each module is 2 dots wide and 3 high, so 4 modules make 8 columns. Columns 0–1 come from the
  // first true, 2–3 stay white, and 4–7 come from the two trues.
  const Canvas c = draw_bars(modules, 2, 3);
  EXPECT_EQ(c.width(), 8u);
  EXPECT_EQ(c.height(), 3u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(c.get(x, y), x < 2 || x >= 4) << x << "," << y;
  // A module width of 0 draws like width 1, giving 4 columns. A height of 0 gives an empty 12 × 0
  // canvas.
  EXPECT_EQ(draw_bars(modules, 0, 1).width(), 4u);
  EXPECT_EQ(draw_bars(modules, 3, 0), Canvas(12, 0));
}

TEST_F(Scanner, Code128ReadsBack) {
  std::string printable;
  for (char c = ' '; c <= '~'; ++c)
    printable += c;
  std::string pairs;
  // Appends "00" through "99" (substr drops the leading 1 of 100…199), so every set C pair value
  // appears.
  for (int i = 0; i < 100; ++i)
    pairs += std::to_string(100 + i).substr(1);
  for (const std::string& text :
       {printable, pairs, std::string("TEST-MAIN"), std::string("ABC12345"),
        std::string("TRK-116-F115253C"), std::string("A1234567B"), std::string("0")}) {
    auto modules = code128_symbol(text);
    ASSERT_TRUE(modules.has_value()) << text;
    // Bars 2 dots per module and 60 high, with a 30-dot quiet zone.
    EXPECT_EQ(scan(draw_bars(*modules, 2, 60), 30), text);
  }
}

TEST_F(Scanner, QrReadsBackAtItsSmallestVersion) {
  struct Case {
    std::string text;
    QrEcc ecc;
    std::uint32_t modules;  // per side: 17 + 4 × version
  };
  const Case cases[] = {
      {"f115253c-21e7-4eb5-aba9-08a18d154196", QrEcc::M, 29},
      {"movri-thermal-printer main", QrEcc::M, 25},
      {"Pabell\xc3\xb3n \xe2\x80\x94 \xe2\x82\xac 12", QrEcc::H, 29},
      // One byte then 30 digits fits version 1 only when split by mode.
      {"a012345678901234567890123456789", QrEcc::L, 21},
      // 10 alphanumeric + 16 digits: 136 bits split, 156 as one alphanumeric run.
      {"ABCDEFGHIJ0123456789012345", QrEcc::L, 21},
      {"HTTPS://EXAMPLE.COM/A/0123456789", QrEcc::Q, 29},
      {"", QrEcc::L, 21},
  };
  for (const Case& c : cases) {
    auto symbol = qr_symbol(c.text, 3, c.ecc);
    ASSERT_TRUE(symbol.has_value()) << c.text;
    // Each module is 3 dots, e.g. version 3 is 29 modules per side, giving 87 dots.
    EXPECT_EQ(symbol->width(), c.modules * 3) << c.text;
    EXPECT_EQ(symbol->height(), c.modules * 3);
    // The empty text still yields a version 1 symbol, but it is not scanned.
    if (!c.text.empty()) {
      EXPECT_EQ(scan(*symbol, 12), c.text);
    }
  }
}

TEST(Qr, SizesAndLimits) {
  auto id = qr_symbol("f115253c-21e7-4eb5-aba9-08a18d154196", 7, QrEcc::M);
  ASSERT_TRUE(id.has_value());
  // The 36-character id needs version 3 at level M: 29 modules × 7 dots = 203.
  EXPECT_EQ(id->width(), 203u);
  // A scale of 0 draws like scale 1, giving the 21-dot version 1 symbol.
  EXPECT_EQ(qr_symbol("x", 0, QrEcc::M)->width(), 21u);
  // Version 40 holds 7089 digits at level L and 2953 bytes.
  EXPECT_EQ(qr_symbol(std::string(7089, '7'), 1, QrEcc::L)->width(), 177u);
  // One digit past the version 40 capacity fails instead of producing a larger symbol.
  EXPECT_EQ(qr_symbol(std::string(7090, '7'), 1, QrEcc::L).error().message, "data too long");
  EXPECT_EQ(qr_symbol(std::string(2953, 'x'), 1, QrEcc::L)->width(), 177u);
  EXPECT_EQ(qr_symbol(std::string(1300, 'x'), 1, QrEcc::H).error().message, "data too long");
}

}  // namespace
}  // namespace tp
