/*
 * Tests the pure helpers behind printer supervision: reconnect backoff, the poll interval, the
 * time printed paper takes to come out, and how a status report maps to one printer state and a
 * not-ready reason. It also covers the message for an expired job and a snapshot comparison that
 * ignores timestamps. None of these touch a device or a clock, so each case is a direct
 * input-to-output check.
 */
#include "worker/supervision.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using tp::PaperLevel;
using tp::PrinterError;
using tp::PrinterState;
using tp::PrinterStatus;

TEST(Supervision, BackoffDoublesUpToFifteenSeconds) {
  // Starts at kFirstBackoff and applies next_backoff six times; the doubling stops at 15 s instead
  // of reaching 16 s.
  std::vector<std::chrono::milliseconds> delays{tp::supervision::kFirstBackoff};
  while (delays.size() < 7)
    delays.push_back(tp::supervision::next_backoff(delays.back()));
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 15s, 15s, 15s}));
}

TEST(Supervision, PollIntervalIsAtLeastHalfASecond) {
  // Intervals are given in milliseconds; anything under 500 is raised to 500.
  EXPECT_EQ(tp::supervision::poll_interval(100), 500ms);
  EXPECT_EQ(tp::supervision::poll_interval(500), 500ms);
  EXPECT_EQ(tp::supervision::poll_interval(5000), 5000ms);
}

TEST(Supervision, PaperTimeAtEightDotsPerMillimetre) {
  struct Case {
    std::uint32_t height, copies, speed;
    std::chrono::milliseconds expected;
  };
  // Speed in mm/s times 8 gives dots per second, and time is height times copies divided by that.
  // For example, 80 dots at a speed of 5 (counted as 10 mm/s, so 80 dots/s) takes 1000 ms, and 100
  // dots at 1,200 dots/s is 83.3 ms, kept as 83.
  const Case cases[] = {
      {1200, 1, 150, 1000ms},  // 1,200 dots at 1,200 dots per second
      {1200, 0, 150, 1000ms},  // no copies still prints once
      {1200, 3, 150, 3000ms},
      {80, 1, 5, 1000ms},   // below 10 mm/s counts as 10 mm/s
      {100, 1, 150, 83ms},  // rounded down
      {0, 1, 150, 0ms},
      {0xFFFFFFFF, 0xFFFFFFFF, 10, 1'000'000'000'000ms},  // capped, no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tp::supervision::paper_time(c.height, c.copies, c.speed), c.expected)
        << c.height << " dots, " << c.copies << " copies, " << c.speed << " mm/s";
  }
}

PrinterStatus status(bool offline, bool cover, PaperLevel paper, std::vector<PrinterError> errors) {
  return PrinterStatus{offline, cover, paper, std::move(errors)};
}

TEST(Supervision, StateAndReadinessFollowTheStatusInOrder) {
  using E = PrinterError;
  struct Case {
    bool link;
    std::optional<PrinterStatus> status;
    bool busy;
    PrinterState state;
    std::optional<std::string_view> reason;
  };
  // No link or no status means offline. Otherwise cover open wins over paper out, which wins over
  // a cutter fault, and other errors or the offline flag come before busy, paper near end and
  // ready. Busy never changes the reason, and paper near end gives none.
  const Case cases[] = {
      {false, status(false, false, PaperLevel::Ok, {}), false, PrinterState::Offline,
       "printer-offline"},
      {true, std::nullopt, false, PrinterState::Offline, "printer-offline"},
      {true, status(true, true, PaperLevel::Out, {E::CoverOpen, E::PaperOut}), true,
       PrinterState::CoverOpen, "cover-open"},
      {true, status(true, false, PaperLevel::Out, {E::PaperOut, E::Cutter}), false,
       PrinterState::PaperOut, "paper-out"},
      {true, status(false, false, PaperLevel::Ok, {E::Cutter, E::Recoverable}), false,
       PrinterState::CutterError, "cutter-error"},
      {true, status(false, false, PaperLevel::Ok, {E::Unrecoverable}), false, PrinterState::Error,
       "printer-error"},
      {true, status(false, false, PaperLevel::Ok, {E::Recoverable}), false, PrinterState::Error,
       "printer-error"},
      {true, status(true, false, PaperLevel::Ok, {}), true, PrinterState::Offline,
       "printer-offline"},
      {true, status(false, false, PaperLevel::NearEnd, {}), true, PrinterState::Busy, std::nullopt},
      {true, status(false, false, PaperLevel::NearEnd, {}), false, PrinterState::PaperNearEnd,
       std::nullopt},
      {true, status(false, false, PaperLevel::Ok, {}), false, PrinterState::Ready, std::nullopt},
  };
  // The index in each failure message identifies the case.
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(tp::supervision::derive_state(c.link, c.status, c.busy), c.state) << "case " << i;
    EXPECT_EQ(tp::supervision::not_ready_reason(c.link, c.status), c.reason) << "case " << i;
    ++i;
  }
}

TEST(Supervision, ExpiryMessageNamesTheReasonOnlyWhenNotReady) {
  // A reason yields a message with the wait in whole seconds; no reason yields none.
  EXPECT_EQ(tp::supervision::expiry_message(600, "printer-offline"),
            "waited 600s; printer: printer-offline");
  EXPECT_EQ(tp::supervision::expiry_message(600, std::nullopt), std::nullopt);
}

TEST(Supervision, SnapshotsCompareWithoutTheirTimestamp) {
  tp::PrinterSnapshot a;
  a.printer = "main";
  a.timestamp = 1;
  auto b = a;
  b.timestamp = 2;
  // Timestamp alone may differ; a change of queue makes the states differ.
  EXPECT_TRUE(tp::same_state(a, b));
  b.queue = 1;
  EXPECT_FALSE(tp::same_state(a, b));
}

}  // namespace
