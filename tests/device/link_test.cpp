/*
 * Drives PrinterLink against a FakePrinter and checks both what the link reads back and the exact
 * bytes the printer received. The LinkTest fixture starts the fake printer with per-test Options,
 * opens a link to its path and runs each coroutine to completion on a single io_context. The tests
 * cover status polling, identity queries and their timing gaps, a large raster job, and how each
 * operation fails once the printer disappears.
 */
#include "device/link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <asio/io_context.hpp>

#include "device/run.hpp"
#include "escpos/escpos.hpp"
#include "fake_printer/fake_printer.hpp"

namespace tp::device {
namespace {

namespace fs = std::filesystem;
using fake_printer::Chunk;
using fake_printer::FakePrinter;
using fake_printer::Options;
using tp::testing::run;
using Bytes = std::vector<std::uint8_t>;

// The value of a successful link operation.
template <typename T>
T value(LinkResult<T> result) {
  // Records a failure but still returns a default T, so the test can go on comparing after an
  // unsuccessful operation.
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : T{};
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

class LinkTest : public ::testing::Test {
 protected:
  // Starts a fake printer and opens a link to its terminal.
  PrinterLink& open(Options options = {}) {
    // Throws rather than asserting, because gtest's ASSERT macros only work in functions returning
    // void and this one returns the link.
    auto started = FakePrinter::start(std::move(options));
    if (!started) throw std::runtime_error(started.error());
    printer_ = std::move(*started);
    // An explicit path is given, so the match plays no part in opening the link.
    auto link = open_link(context_.get_executor(),
                          DeviceTarget::usb(UsbMatch{}, fs::path(printer_->path())));
    if (!link) throw std::runtime_error(link.error().message);
    link_.emplace(std::move(*link));
    return *link_;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    // Every coroutine runs on the same context the link was opened on.
    return tp::testing::run(context_, std::move(task));
  }

  // Declared in this order, so destruction removes the link first, then the fake printer, and the
  // context last.
  asio::io_context context_;
  std::unique_ptr<FakePrinter> printer_;
  std::optional<PrinterLink> link_;
};

TEST_F(LinkTest, OpensAnExplicitPathWithoutUsbId) {
  auto& link = open();
  EXPECT_EQ(link.name, printer_->path());
  EXPECT_EQ(link.usb, std::nullopt);
}

TEST_F(LinkTest, DiscoveryOpensTheDeviceFoundAndNamesItsUsbId) {
  open();
  // Builds its own sys and dev tree in which dev/lp3 links to the fake printer's path, so
  // discovery by the default ids ends at the same terminal.
  const fs::path root = fs::temp_directory_path() / ("tp-auto-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path usb = root / "sys" / "devices" / "1-1";
  fs::create_directories(usb / "1-1:1.0");
  fs::create_directories(root / "sys" / "class" / "usbmisc" / "lp3");
  fs::create_directory_symlink(usb / "1-1:1.0",
                               root / "sys" / "class" / "usbmisc" / "lp3" / "device");
  std::ofstream(usb / "idVendor") << "0FE6\n";
  std::ofstream(usb / "idProduct") << "811E\n";
  fs::create_directories(root / "dev");
  fs::create_symlink(printer_->path(), root / "dev" / "lp3");

  auto link = open_link(context_.get_executor(), DeviceTarget::usb(UsbMatch{}, std::nullopt),
                        {root / "sys", root / "dev"});
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->name, (root / "dev" / "lp3").string());
  // The USB id comes back lower-cased, though the files hold upper case.
  EXPECT_EQ(link->usb, "0fe6:811e");
  auto reply = run(link->status_byte(1));
  ASSERT_TRUE(reply);
  // 0x16 is the fake printer's default reply to the first status request.
  EXPECT_EQ(*reply, std::optional<std::uint8_t>(0x16));
  fs::remove_all(root);
}

TEST_F(LinkTest, StatusReadsTheFourRepliesInOrder) {
  Options options;
  // Replies to requests 1 to 4, in that order.
  options.status = {0x12, 0x12, 0x12, 0x1E};
  auto& link = open(options);
  auto word = run(link.status());
  ASSERT_TRUE(word) << word.error().message;
  // Reply n lands in byte n-1 of the word, so replies 0x12, 0x12, 0x12 and 0x1E give 0x1E121212.
  EXPECT_EQ(*word, 0x1E121212u);
  // Four requests of 0x10 0x04 n, for n from 1 to 4, sent in order.
  EXPECT_EQ(printer_->received(),
            (Bytes{0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}));
}

TEST_F(LinkTest, StatusByteSkipsBytesThatAreNoStatusReply) {
  Options options;
  // Bytes that arrive before the reply and that the link must pass over.
  options.status_prefix = {0x5F, 0x00, 0x41};
  options.status = {0x12, 0x12, 0x12, 0x12};
  auto& link = open(options);
  auto reply = run(link.status_byte(1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::optional<std::uint8_t>(0x12));
}

TEST_F(LinkTest, StatusStopsAtTheFirstUnansweredRequest) {
  Options options;
  options.status = {0x16, std::nullopt, 0x12, 0x12};
  auto& link = open(options);
  auto word = run(link.status());
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, std::nullopt);
  // The second request went unanswered, so the third and fourth were never sent and the whole word
  // is absent.
  EXPECT_EQ(printer_->received(), (Bytes{0x10, 0x04, 0x01, 0x10, 0x04, 0x02}));
}

TEST_F(LinkTest, StatusDrainsStaleInputFirst) {
  auto& link = open();
  // Late bytes that would pass for status replies must not be taken as answers.
  printer_->send({0x7E, 0x7E, 0x1E});
  // The drain ends only after the line stays quiet this long, which gives the three stale bytes
  // time to arrive and be discarded before the requests go out.
  link.timings.drain_quiet = std::chrono::milliseconds(300);
  auto word = run(link.status());
  ASSERT_TRUE(word);
  // The word holds the default replies, 0x16 for the first request and 0x12 for the rest, and none
  // of the stale bytes.
  EXPECT_EQ(*word, 0x12121216u);
}

TEST_F(LinkTest, SilentPrinterGivesNoStatusAndNoIdentity) {
  Options options;
  options.silent = true;
  auto& link = open(options);
  auto word = run(link.status());
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, std::nullopt);
  // Only the first request went out, because it was never answered.
  EXPECT_EQ(printer_->received(), (Bytes{0x10, 0x04, 0x01}));
  auto identity = run(link.identity(escpos::kIdentityModel));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, std::nullopt);
}

TEST_F(LinkTest, ReadsTheIdentityInOrder) {
  Options options;
  // Replies to the identity requests 0x42, 0x43 and 0x41. The first two are framed; the last is
  // bare text whose surrounding spaces and CR LF must be trimmed.
  options.identity = {{0x42, fake_printer::framed("Cashino")},
                      {0x43, fake_printer::framed("EP382")},
                      {0x41, {{text_bytes("  SV2.00.01 20220824_12V\r\n")}}}};
  auto& link = open(options);
  auto identity = run(link.read_identity());
  ASSERT_TRUE(identity) << identity.error().message;
  EXPECT_EQ(*identity, (PrinterIdentity{"Cashino", "EP382", "SV2.00.01 20220824_12V"}));
  // Sent in this order, each as 0x1D 0x49 followed by the request byte.
  EXPECT_EQ(printer_->received(), (Bytes{0x1D, 0x49, 0x42, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x41}));
}

TEST_F(LinkTest, IdentityUnansweredOrUnusableIsAbsent) {
  Options options;
  // An empty framed reply and one holding only non-text bytes both count as absent, and so does
  // 0x42, which gets no reply at all.
  options.identity = {{0x43, fake_printer::framed("")}, {0x41, {{{0x5F, 0x01, 0x02, 0x00}}}}};
  auto& link = open(options);
  auto identity = run(link.read_identity());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, PrinterIdentity{});
}

TEST_F(LinkTest, IdentityJoinsPiecesWithinTheQuietGap) {
  Options options;
  options.identity = {
      {0x43, {{{0x5F, 'E', 'P'}}, {{'3', '8', '2', 0x00}, std::chrono::milliseconds(40)}}}};
  auto& link = open(options);
  // A generous gap keeps a loaded machine from splitting the reply.
  link.timings.identity_gap = std::chrono::milliseconds(500);
  auto model = run(link.identity(0x43));
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "EP382");
}

TEST_F(LinkTest, IdentityEndsAtTheFirstSilence) {
  Options options;
  options.identity = {
      {0x43, {{{0x5F, 'E', 'P'}}, {{'3', '8', '2', 0x00}, std::chrono::milliseconds(400)}}}};
  auto& link = open(options);
  // With the default gap the 400 ms pause ends the reply, so only the first piece is kept, without
  // its leading 0x5F.
  auto model = run(link.identity(0x43));
  ASSERT_TRUE(model);
  EXPECT_EQ(*model, "EP");
}

TEST_F(LinkTest, IdentityKeepsAtMost320Bytes) {
  Options options;
  options.identity = {{0x43, {{Bytes(1000, 'A')}}}};
  auto& link = open(options);
  // A long gap keeps timing from ending the 1000-byte reply before the size limit does.
  link.timings.identity_gap = std::chrono::seconds(2);
  auto model = run(link.identity(0x43));
  ASSERT_TRUE(model);
  // Reads are of 64 bytes and stop once more than 256 arrived.
  EXPECT_EQ(*model, std::string(320, 'A'));
}

TEST_F(LinkTest, SendsLargeRasterThroughAFullTerminal) {
  const fs::path record = fs::temp_directory_path() / ("tp-record-" + std::to_string(::getpid()));
  Options options;
  options.record = record;
  auto& link = open(options);
  // 72 bytes per row make 576 dots, the default width; the i * 7 pattern fills the rows with
  // varying bytes rather than a constant.
  std::vector<std::uint8_t> image(72 * 1000);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<std::uint8_t>(i * 7);
  Bytes expected = escpos::initialize_command();
  // Initialise, then every band, then a partial cut with a feed of 4, stopping at the first send
  // that fails.
  auto job = [&]() -> asio::awaitable<LinkResult<void>> {
    if (auto r = co_await link.send(escpos::initialize_command()); !r) co_return r;
    for (const auto& band : escpos::raster_bands(72, 1000, image)) {
      if (auto r = co_await link.send(band); !r) co_return r;
    }
    co_return co_await link.send(escpos::cut_command(Cut::Partial, 4));
  };
  // The expected stream is built from the same commands in the same order.
  for (const auto& band : escpos::raster_bands(72, 1000, image)) {
    expected.insert(expected.end(), band.begin(), band.end());
  }
  const auto cut = escpos::cut_command(Cut::Partial, 4);
  expected.insert(expected.end(), cut.begin(), cut.end());

  auto sent = run(job());
  ASSERT_TRUE(sent) << sent.error().message;
  // A finished send does not by itself mean the fake printer has parsed everything, so the test
  // waits until the cut is counted.
  ASSERT_TRUE(printer_->wait_until([](const auto& c) { return c.cuts == 1; }));
  const auto counters = printer_->counters();
  // The 1000 rows must arrive as 16 bands.
  EXPECT_EQ(counters.bands, 16u);
  EXPECT_EQ(counters.rows, 1000u);
  EXPECT_EQ(counters.initialises, 1u);
  EXPECT_EQ(printer_->received(), expected);
  std::ifstream in(record, std::ios::binary);
  // The record file must hold the same stream, byte for byte.
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), expected);
  fs::remove(record);
}

TEST_F(LinkTest, PrinterVanishingMidExchangeClosesTheLink) {
  Options options;
  // The printer goes away after 2 bytes, partway through the first 3-byte status request.
  options.unplug_after_bytes = 2;
  auto& link = open(options);
  auto word = run(link.status());
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message, "printer link closed");
  EXPECT_EQ(word.error().code, LinkErrc::Closed);
  EXPECT_EQ(printer_->received(), (Bytes{0x10, 0x04}));

  // Every later operation that reads fails the same way.
  auto drained = run(link.drain());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().message, "printer link closed");
  auto identity = run(link.identity(0x42));
  ASSERT_FALSE(identity);
}

TEST_F(LinkTest, PaperRunsOutMidJob) {
  Options options;
  // The fake printer runs out of paper once it has taken 2 bands.
  options.paper_out_after_bands = 2;
  auto& link = open(options);
  const Bytes image(72 * 128, 0x55);
  const auto bands = escpos::raster_bands(72, 128, image);
  ASSERT_TRUE(run(link.send(bands[0])));
  EXPECT_EQ(value(run(link.status_byte(4))), std::optional<std::uint8_t>(0x12));
  ASSERT_TRUE(run(link.send(bands[1])));
  // After the second band the replies to requests 4 and 2 change, which is how the fake printer
  // reports that the paper ran out.
  EXPECT_EQ(value(run(link.status_byte(4))), std::optional<std::uint8_t>(0x7E));
  EXPECT_EQ(value(run(link.status_byte(2))), std::optional<std::uint8_t>(0x32));
}

TEST_F(LinkTest, WritingToAVanishedPrinterClosesTheLink) {
  Options options;
  options.unplug_after_bands = 1;
  auto& link = open(options);
  ASSERT_TRUE(run(link.send(escpos::raster_bands(72, 10, Bytes(720))[0])));
  printer_->wait_until([](const auto&) { return false; });  // returns once it vanished
  ASSERT_TRUE(printer_->unplugged());
  // Once the printer is gone, even a short status request fails to send.
  auto sent = run(link.send(escpos::status_request(4)));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "printer link closed");
}

TEST_F(LinkTest, UnplugDuringIdentityFailsIt) {
  Options options;
  // With no identity replies configured, only the unplug below can make the read fail rather than
  // come back empty.
  options.identity.clear();
  auto& link = open(options);
  printer_->unplug();
  auto identity = run(link.read_identity());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message, "printer link closed");
}

TEST_F(LinkTest, DrainEndsOnQuietAndKeepsLaterReplies) {
  auto& link = open();
  // With nothing pending, the drain ends at the first quiet period and succeeds.
  auto drained = run(link.drain());
  EXPECT_TRUE(drained);
  auto reply = run(link.status_byte(3));
  ASSERT_TRUE(reply);
  // The drain did not swallow the reply that came after it.
  EXPECT_EQ(*reply, std::optional<std::uint8_t>(0x12));
}

}  // namespace
}  // namespace tp::device
