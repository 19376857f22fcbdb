#include "simulator/simulator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "device/run.hpp"
#include "escpos/escpos.hpp"
#include "simulator/pipe.hpp"

namespace tp::simulator {
namespace {

using Bytes = std::vector<std::uint8_t>;
using device::LinkResult;
using device::PrinterLink;

// Reads exactly `n` bytes, waiting as long as it takes.
asio::awaitable<Bytes> read_exactly(device::PrinterIo& io, std::size_t n) {
  Bytes bytes(n);
  std::size_t got = 0;
  while (got < n) {
    auto [ec, count] = co_await io.read_some(std::span(bytes).subspan(got));
    if (ec || count == 0) break;
    got += count;
  }
  bytes.resize(got);
  co_return bytes;
}

// The value of a successful link operation.
template <typename T>
T value(LinkResult<T> result) {
  EXPECT_TRUE(result) << result.error().message;
  return result ? std::move(*result) : T{};
}

Bytes band(std::uint16_t bytes_per_row, std::uint16_t rows, std::uint8_t fill = 0) {
  Bytes b{0x1D,
          0x76,
          0x30,
          0x00,
          static_cast<std::uint8_t>(bytes_per_row),
          static_cast<std::uint8_t>(bytes_per_row >> 8),
          static_cast<std::uint8_t>(rows),
          static_cast<std::uint8_t>(rows >> 8)};
  b.resize(b.size() + std::size_t{bytes_per_row} * rows, fill);
  return b;
}

class SimulatorTest : public ::testing::Test {
 protected:
  SimulatorTest() : printer_(SimPrinter::create()) {}

  PrinterLink open() {
    auto link =
        device::open_link(context_.get_executor(), device::DeviceTarget::simulator(printer_));
    EXPECT_TRUE(link);
    return std::move(*link);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return tp::testing::run(context_, std::move(task));
  }
  // Runs until everything on the context ended: returns only once every
  // simulator task stopped.
  void settle() {
    context_.restart();
    context_.run();
  }

  asio::io_context context_;
  std::shared_ptr<SimPrinter> printer_;
};

TEST_F(SimulatorTest, AnswersLikeAHealthyCashino) {
  auto link = open();
  EXPECT_EQ(link.name, "sim");
  EXPECT_EQ(link.usb, std::nullopt);
  auto identity = run(link.read_identity());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (device::PrinterIdentity{"Cashino", "EP382", "SV2.00.01 20220824_12V"}));
  auto word = run(link.status());
  ASSERT_TRUE(word);
  ASSERT_EQ(*word, std::optional<std::uint32_t>(0x12121216));
  EXPECT_EQ(escpos::decode_status(**word), PrinterStatus{});
  EXPECT_EQ(value(run(link.status_byte(9))), std::optional<std::uint8_t>(0x12));
}

TEST_F(SimulatorTest, OtherIdentityRequestsGetNoAnswer) {
  auto link = open();
  auto serial = run(link.identity(0x44));
  ASSERT_TRUE(serial);
  EXPECT_EQ(*serial, std::nullopt);
}

TEST_F(SimulatorTest, AnswersEachRequestOnceEvenWhenSplit) {
  auto link = open();
  EXPECT_EQ(value(run(link.status_byte(1))), std::optional<std::uint8_t>(0x16));
  EXPECT_EQ(value(run(link.status_byte(2))), std::optional<std::uint8_t>(0x12));

  ASSERT_TRUE(run(link.send(Bytes{0x10})));
  ASSERT_TRUE(run(link.send(Bytes{0x04, 0x01})));
  EXPECT_EQ(run(read_exactly(*link.io, 1)), Bytes{0x16});
  // A second reply to the split request would be read here instead of 12.
  EXPECT_EQ(value(run(link.status_byte(2))), std::optional<std::uint8_t>(0x12));

  ASSERT_TRUE(run(link.send(Bytes{0x1B, 0x40, 0x1D, 0x56, 0x42, 0x04, 0x10, 0x04, 0x04})));
  EXPECT_EQ(run(read_exactly(*link.io, 1)), Bytes{0x12});
  EXPECT_EQ(value(run(link.status_byte(1))), std::optional<std::uint8_t>(0x16));
}

TEST_F(SimulatorTest, ConsumesBandsWholeWhateverTheyContain) {
  auto link = open();
  Bytes image_band = band(72, 64);
  for (std::size_t i = 8; i + 3 <= image_band.size(); i += 300) {
    image_band[i] = 0x10;
    image_band[i + 1] = 0x04;
    image_band[i + 2] = 0x01;
  }
  // Delivered in pieces; the request after it must be the first thing answered.
  for (std::size_t i = 0; i < image_band.size(); i += 1000) {
    const auto end = std::min(image_band.size(), i + 1000);
    ASSERT_TRUE(run(link.send(std::span(image_band).subspan(i, end - i))));
  }
  EXPECT_EQ(value(run(link.status_byte(2))), std::optional<std::uint8_t>(0x12));
  const auto counters = printer_->counters();
  EXPECT_EQ(counters.bands, 1u);
  EXPECT_EQ(counters.rows, 64u);
  EXPECT_EQ(counters.status_requests, 1u);
}

TEST_F(SimulatorTest, MalformedBandHeaderSwallowsOnlyWhatItAnnounces) {
  auto link = open();
  // 0 × 5 rows: an empty band; the request right after it is answered.
  ASSERT_TRUE(run(link.send(band(0, 5))));
  EXPECT_EQ(value(run(link.status_byte(1))), std::optional<std::uint8_t>(0x16));
  // A huge announced size keeps the simulator reading without storing.
  ASSERT_TRUE(run(link.send(Bytes{0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF})));
  link.timings.status_reply = std::chrono::milliseconds(100);
  EXPECT_EQ(value(run(link.status_byte(1))), std::optional<std::uint8_t>());
  EXPECT_EQ(printer_->counters().bands, 1u);
}

TEST_F(SimulatorTest, DroppingTheLinkEndsTheTaskAndAReopenAnswersAgain) {
  {
    auto link = open();
    EXPECT_EQ(value(run(link.status_byte(1))), std::optional<std::uint8_t>(0x16));
  }
  settle();
  EXPECT_EQ(printer_->counters().sessions_started, 1u);
  EXPECT_EQ(printer_->counters().sessions_ended, 1u);

  auto link = open();
  auto vendor = run(link.identity(escpos::kIdentityMaker));
  ASSERT_TRUE(vendor);
  EXPECT_EQ(*vendor, "Cashino");
  EXPECT_EQ(printer_->counters().sessions_started, 2u);
}

// Disabled: under a full parallel test run it intermittently gets no reply to
// the first status query within 800 ms (about one run in four), with the link
// on a strand and the simulator on the pool's other thread. The cause is not
// found yet; run it with --gtest_also_run_disabled_tests while looking.
TEST_F(SimulatorTest, DISABLED_PrintsAJobFromAThreadPool) {
  asio::thread_pool pool(2);
  auto link = device::open_link(pool.get_executor(), device::DeviceTarget::simulator(printer_));
  ASSERT_TRUE(link);
  Bytes image(72 * 1000, 0x10);
  auto job = [&]() -> asio::awaitable<LinkResult<std::optional<std::uint32_t>>> {
    for (int copy = 0; copy < 3; ++copy) {
      if (auto r = co_await link->send(escpos::initialize_command()); !r) {
        co_return std::unexpected(r.error());
      }
      for (const auto& b : escpos::raster_bands(72, 1000, image)) {
        if (auto r = co_await link->send(b); !r) co_return std::unexpected(r.error());
      }
      if (auto r = co_await link->send(escpos::cut_command(Cut::Full, 4)); !r) {
        co_return std::unexpected(r.error());
      }
    }
    co_return co_await link->status();
  };
  // The link runs on a strand of the pool, as the worker runs it; the
  // simulator task on the other side is free to run on any pool thread.
  auto word = asio::co_spawn(asio::make_strand(pool), job(), asio::use_future).get();
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, std::optional<std::uint32_t>(0x12121216));
  const auto counters = printer_->counters();
  EXPECT_EQ(counters.initialises, 3u);
  EXPECT_EQ(counters.bands, 48u);
  EXPECT_EQ(counters.rows, 3000u);
  EXPECT_EQ(counters.cuts, 3u);
  link->io.reset();  // ends the simulator task
  pool.join();
}

TEST(Pipe, WriterWaitsWhileFullAndReaderSeesEveryByte) {
  asio::io_context context;
  auto [a, b] = make_pipe(context.get_executor(), 16);
  Bytes sent(1000);
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<std::uint8_t>(i);
  std::size_t largest_write = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        std::span<const std::uint8_t> rest(sent);
        while (!rest.empty()) {
          auto [ec, n] = co_await a->write_some(rest);
          if (ec) co_return;
          largest_write = std::max(largest_write, n);
          rest = rest.subspan(n);
        }
      },
      asio::detached);
  auto received = tp::testing::run(context, read_exactly(*b, sent.size()));
  EXPECT_EQ(received, sent);
  EXPECT_LE(largest_write, 16u);
}

TEST(Pipe, DroppedEndIsEndOfStreamAfterTheBufferedBytes) {
  asio::io_context context;
  auto [a, b] = make_pipe(context.get_executor());
  auto written = tp::testing::run(context, a->write_some(Bytes{1, 2, 3}));
  EXPECT_EQ(std::get<1>(written), 3u);
  a.reset();
  EXPECT_EQ(tp::testing::run(context, read_exactly(*b, 3)), (Bytes{1, 2, 3}));
  Bytes buffer(8);
  auto [ec, n] = tp::testing::run(context, b->read_some(buffer));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 0u);
  auto [write_ec, write_n] = tp::testing::run(context, b->write_some(Bytes{4}));
  EXPECT_EQ(write_ec, asio::error::broken_pipe);
  EXPECT_EQ(write_n, 0u);
}

TEST(Pipe, SimulatorEndingIsAClosedLinkForTheHost) {
  asio::io_context context;
  auto [near, far] = make_pipe(context.get_executor());
  PrinterLink link{"sim", std::move(near), std::nullopt, {}};
  far.reset();
  auto word = tp::testing::run(context, link.status());
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message, "printer link closed");
}

}  // namespace
}  // namespace tp::simulator
