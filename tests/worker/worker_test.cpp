/*
 * Drives a real printer worker end to end, against the simulator or a fake printer device, under a
 * ManualClock, so sleeps for paper, polling and backoff pass only when a script advances them.
 * Each test hands a coroutine script to run(). The script spawns the worker on the fixture's
 * io_context, reads WorkerEvents from the shared channel through next_event and its filters, and
 * finally aborts the worker with stop(). Log lines go to a capture sink for assertions and are
 * printed when a test fails. The tests cover job events, duplicate ids and queue limits, cover
 * waits, expiry, cancel, loss of paper and link with backoff, silent polls, and shutdown.
 */
#include "worker/worker.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_printer/fake_printer.hpp"
#include "logging/filter.hpp"
#include "logging/logging.hpp"
#include "simulator/simulator.hpp"

namespace tp {

// Readable failures for outcomes.
void PrintTo(const SubmitOutcome& outcome, std::ostream* os) {
  // Any alternative other than Queued and Duplicate prints as QueueFull.
  if (auto* q = std::get_if<SubmitOutcome::Queued>(&outcome.value)) {
    *os << "Queued{" << q->ahead << "}";
  } else if (std::holds_alternative<SubmitOutcome::Duplicate>(outcome.value)) {
    *os << "Duplicate";
  } else {
    *os << "QueueFull";
  }
}
// Prints the value through gtest's own printer on success, or only the error message on failure.
template <typename T>
void PrintTo(const WorkerResult<T>& result, std::ostream* os) {
  if (result) {
    ::testing::internal::UniversalPrint(*result, os);
  } else {
    *os << "error: " << result.error().message;
  }
}

}  // namespace tp

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using tp::JobEvent;
using tp::JobState;
using tp::PrinterSnapshot;
using tp::PrinterState;
using tp::WorkerEvent;
using FakePrinter = tp::fake_printer::FakePrinter;

// ASSERT_* cannot leave a coroutine; this ends the test script instead.
#define REQUIRE(condition) \
  if (!(condition)) throw std::runtime_error("requirement failed: " #condition)

// as_tuple turns errors into a tuple element instead of an exception, so the loser of a || race or
// a closed channel can be checked by hand.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// A safety net only: every wait below ends on an event long before this.
constexpr auto kLimit = 20s;

// Shared by the capture sink and log_lines; every access locks g_log_mutex.
std::mutex g_log_mutex;
std::vector<std::string> g_log;
// Installed as the logging sink in SetUp; appends each line as the logger formats it.
void capture(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  g_log.emplace_back(line);
}

// Log lines containing `part`.
std::vector<std::string> log_lines(std::string_view part) {
  std::lock_guard lock(g_log_mutex);
  std::vector<std::string> out;
  for (const auto& line : g_log) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

tp::Job make_job(std::string id, std::uint32_t height, std::uint32_t copies = 1) {
  // Width 576 matches the width_dots the snapshots report. height is in dots, and every job asks
  // for a partial cut.
  return tp::Job{std::move(id), "receipt",
                 "test",        std::make_shared<const tp::Canvas>(576, height),
                 copies,        tp::Cut::Partial};
}

std::unique_ptr<FakePrinter> start_fake(tp::fake_printer::Options options = {}) {
  auto printer = FakePrinter::start(std::move(options));
  // A failed start becomes an exception, so the test stops with the fake's own message.
  if (!printer) throw std::runtime_error(printer.error());
  return std::move(*printer);
}

std::size_t count(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t> pattern) {
  std::size_t n = 0;
  // The search resumes one byte after each hit, so overlapping matches are counted too.
  for (auto it = bytes.begin();
       (it = std::search(it, bytes.end(), pattern.begin(), pattern.end())) != bytes.end(); ++it) {
    ++n;
  }
  return n;
}

// Runs the worker and the test's script on one io_context in the test's
// thread, under a clock that moves only when the script says so.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The logger is reset and pointed at capture before init, so lines from earlier tests are gone
    // and this test's filter applies.
    tp::logging::detail::reset_for_tests();
    tp::logging::detail::set_sink(capture);
    ::unsetenv("PRINTER_LOG");
    ::setenv("NO_COLOR", "1", 1);
    // PRINTER_LOG is unset and NO_COLOR set before init, so what init reads from the environment
    // is the same on every run.
    tp::logging::init("thermal_printer::worker=debug");
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
  }
  // The sink is detached at the end of each test; captured lines reach stderr only when the test
  // failed.
  void TearDown() override {
    tp::logging::detail::set_sink(nullptr);
    if (HasFailure()) {
      for (const auto& line : g_log)
        std::fputs(line.c_str(), stderr);
    }
  }

  tp::SpawnedWorker spawn(tp::PrinterConfig config, tp::device::DeviceTarget target,
                          tp::WorkerOptions options = {}) {
    // Every worker runs on the fixture's ManualClock, whatever clock the options carried.
    options.clock = clock;
    // Every worker is named main and sends through the fixture's sender, so its events land in the
    // shared channel.
    return tp::spawn_worker(io.get_executor(), "main", std::move(config), std::move(target), sender,
                            std::move(options));
  }
  tp::SpawnedWorker spawn_sim(tp::PrinterConfig config = {}) {
    // The device text sim selects the simulator target.
    config.device = tp::DeviceSelector::from_text("sim");
    return spawn(config, tp::simulator::make_device_target(config));
  }
  tp::SpawnedWorker spawn_at(const std::filesystem::path& path, tp::PrinterConfig config = {},
                             tp::WorkerOptions options = {}) {
    config.device = tp::DeviceSelector::from_text(path.string());
    // A path becomes a USB target matched by config.match, so a path with nothing at it simply
    // leaves the printer absent.
    return spawn(config, tp::device::DeviceTarget::usb(config.match, path), std::move(options));
  }

  void run(std::function<asio::awaitable<void>()> script) {
    // restart lets io run again after an earlier run() stopped it, which the loop in the copies
    // test needs.
    io.restart();
    bool finished = false;
    std::exception_ptr failure;
    // The completion records any exception and stops io, so run_for returns as soon as the script
    // ends instead of waiting out its limit.
    asio::co_spawn(io, script(), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      io.stop();
    });
    // A real-time bound: the ManualClock never moves by itself, so a stuck script is cut off here.
    io.run_for(120s);
    ASSERT_TRUE(finished) << "the test script did not finish";
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        // Exceptions from the script, including REQUIRE and the waits' own limits, become test
        // failures carrying their text.
        FAIL() << e.what();
      }
    }
  }

  asio::awaitable<WorkerEvent> next_event() {
    asio::steady_timer limit(io, kLimit);
    // Races the channel against a real-time timer; index 1 means the timer finished first.
    auto got = co_await (events->async_receive(kNoThrow) || limit.async_wait(kNoThrow));
    if (got.index() == 1) throw std::runtime_error("no event came");
    auto& received = std::get<0>(got);
    // The first tuple element is the receive's error code; a non-zero code means nothing more will
    // arrive.
    if (std::get<0>(received)) throw std::runtime_error("the events channel closed");
    WorkerEvent event = std::move(std::get<1>(received));
    co_return event;
  }
  // The next job event; snapshots on the way are kept in `snapshots`.
  asio::awaitable<JobEvent> next_job_event() {
    while (true) {
      auto event = co_await next_event();
      // Every event is either a JobEvent or a PrinterSnapshot; the std::get below throws if
      // neither holds.
      if (auto* job = std::get_if<JobEvent>(&event.value)) co_return *job;
      snapshots.push_back(std::get<PrinterSnapshot>(event.value));
    }
  }
  // The next snapshot; job events on the way are kept in `jobs`.
  asio::awaitable<PrinterSnapshot> next_snapshot() {
    while (true) {
      auto event = co_await next_event();
      if (auto* s = std::get_if<PrinterSnapshot>(&event.value)) co_return *s;
      jobs.push_back(std::get<JobEvent>(event.value));
    }
  }
  // Snapshots in other states are dropped, not kept; job events on the way still go to jobs.
  asio::awaitable<PrinterSnapshot> snapshot_in(PrinterState state) {
    while (true) {
      auto s = co_await next_snapshot();
      if (s.state == state) co_return s;
    }
  }
  // True when no event is waiting in the channel; one that is is kept in `strays`.
  bool quiet() {
    // An event that arrives here is taken off the channel, so calling quiet() consumes it.
    return !events->try_receive([&](asio::error_code, WorkerEvent e) { strays.push_back(e); });
  }
  // Every event still in the channel.
  std::vector<WorkerEvent> drain() {
    std::vector<WorkerEvent> out;
    // The handler does the work, so the loop body is empty; the loop ends on the first receive
    // that finds nothing.
    while (events->try_receive([&](asio::error_code, WorkerEvent e) { out.push_back(e); })) {
    }
    return out;
  }
  // Skips snapshots and turns each job event into "<id> <state>" for compact comparisons.
  static std::vector<std::string> job_states(const std::vector<WorkerEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (auto* job = std::get_if<JobEvent>(&e.value)) {
        out.push_back(job->job_id + " " + std::string(tp::to_string(job->state)));
      }
    }
    return out;
  }
  // Waits until the worker sleeps on the clock and returns how long it means to.
  asio::awaitable<tp::Clock::Instant::duration> worker_sleep() {
    asio::steady_timer limit(io, kLimit);
    // next_sleeper gives the deadline of the next sleep registered on the clock; subtracting now
    // turns it into a length, so a deadline 1000 ms ahead returns 1000ms.
    auto got = co_await (clock->next_sleeper() || limit.async_wait(kNoThrow));
    if (got.index() == 1) throw std::runtime_error("the worker never went to sleep");
    co_return std::get<0>(got) - clock->now();
  }
  // Lets the worker's current sleep run out.
  asio::awaitable<tp::Clock::Instant::duration> pass_sleep() {
    auto slept = co_await worker_sleep();
    // Advancing by exactly the sleep length wakes the worker at its deadline, neither early nor
    // late.
    clock->advance(slept);
    co_return slept;
  }
  static asio::awaitable<void> stop(const tp::SpawnedWorker& worker) {
    // Aborts first, then resumes the script only once the worker's task has ended.
    worker.task.abort();
    co_await worker.task.wait();
  }
  // Outcomes are built by functions: g++ 12 mishandles aggregate temporaries
  // inside co_await expressions.
  static tp::SubmitOutcome queued(std::uint64_t ahead) {
    return tp::SubmitOutcome{tp::SubmitOutcome::Queued{ahead}};
  }
  static tp::SubmitOutcome duplicate() { return tp::SubmitOutcome{tp::SubmitOutcome::Duplicate{}}; }
  static tp::SubmitOutcome queue_full() {
    return tp::SubmitOutcome{tp::SubmitOutcome::QueueFull{}};
  }

  asio::io_context io;
  // Built on io's executor, so the worker's sleeps end inside the same run().
  std::shared_ptr<tp::ManualClock> clock = std::make_shared<tp::ManualClock>(io.get_executor());
  std::shared_ptr<tp::EventChannel> events = tp::make_event_channel(io.get_executor());
  // Held here too, so events a worker sent before it ended stay readable.
  tp::EventSender sender{events};
  // Side buckets filled by the filtering waits and quiet(); the copies test clears them between
  // cases.
  std::vector<PrinterSnapshot> snapshots;
  std::vector<JobEvent> jobs;
  std::vector<WorkerEvent> strays;
};

TEST_F(WorkerTest, PrintsAJobOnTheSimulatorAndWaitsForThePaper) {
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_sim();
    // The first snapshot is published before any connection, so it is offline.
    auto first = co_await next_snapshot();
    EXPECT_EQ(first.state, PrinterState::Offline);
    EXPECT_FALSE(first.online);

    auto ready = co_await next_snapshot();
    EXPECT_TRUE(ready.online);
    EXPECT_EQ(ready.state, PrinterState::Ready);
    EXPECT_EQ(ready.paper, tp::PaperLevel::Ok);
    EXPECT_EQ(ready.vendor, "Cashino");
    EXPECT_EQ(ready.model, "EP382");
    EXPECT_EQ(ready.firmware, "SV2.00.01 20220824_12V");
    EXPECT_EQ(ready.device, "sim");
    EXPECT_EQ(ready.usb, std::nullopt);
    EXPECT_EQ(ready.width_dots, 576u);
    // Exactly one connect line, carrying the device and model fields.
    EXPECT_EQ(log_lines("printer connected").size(), 1u);
    EXPECT_NE(log_lines("printer connected")[0].find(R"(device="sim" model="EP382")"),
              std::string::npos);

    // queued(0) means no job is ahead of this one.
    auto outcome = co_await worker.handle.submit(make_job("j1", 1200));
    REQUIRE(outcome);
    EXPECT_EQ(*outcome, queued(0));

    auto queued_event = co_await next_job_event();
    EXPECT_EQ(queued_event.state, JobState::Queued);
    EXPECT_EQ(queued_event.job_id, "j1");
    EXPECT_EQ(queued_event.printer, "main");
    EXPECT_EQ(queued_event.template_id, "receipt");
    EXPECT_EQ(queued_event.source, "test");
    auto printing = co_await next_job_event();
    EXPECT_EQ(printing.state, JobState::Printing);

    // 1,200 dots at 150 mm/s take one second; nothing is finished before.
    EXPECT_EQ(co_await worker_sleep(), 1000ms);
    // Nothing is pending before the paper sleep ends, so Done depends on the clock, not on the
    // write.
    EXPECT_TRUE(quiet());
    clock->advance(1000ms);
    auto done = co_await next_job_event();
    EXPECT_EQ(done.state, JobState::Done);
    EXPECT_EQ(done.reason, std::nullopt);
    // Timestamps follow the ManualClock in milliseconds, so the gap is at least the 1000 ms
    // advanced.
    EXPECT_GE(done.timestamp - printing.timestamp, 1000u);
    auto after = co_await next_snapshot();

    // Expected sequence: ready with the job counted in the queue, busy once the job is taken off
    // it, then ready again.
    std::vector<std::pair<PrinterState, std::uint64_t>> states;
    for (const auto& s : snapshots)
      states.emplace_back(s.state, s.queue);
    states.emplace_back(after.state, after.queue);
    EXPECT_EQ(states,
              (std::vector<std::pair<PrinterState, std::uint64_t>>{
                  {PrinterState::Ready, 1}, {PrinterState::Busy, 0}, {PrinterState::Ready, 0}}));
    EXPECT_EQ(log_lines("printed").size(), 1u);
    EXPECT_NE(log_lines("printed")[0].find(R"(printer="main" job="j1" template="receipt")"),
              std::string::npos);

    // A status request answers even when nothing changed, without publishing.
    auto status = co_await worker.handle.status();
    REQUIRE(status);
    EXPECT_EQ(status->state, PrinterState::Ready);
    EXPECT_TRUE(quiet());
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, CopiesRepeatEverythingAndSlowSpeedsCountAsTenMillimetres) {
  struct Case {
    std::uint32_t copies, speed;
    std::size_t sent;
    std::chrono::milliseconds paper;
  };
  // 130 rows: bands of 64, 64 and 2.
  const Case cases[] = {{3, 150, 3, 325ms}, {0, 5, 1, 1625ms}};
  // Paper time per case: 130 dots per copy at 1,200 dots/s, times 3 copies, is 390 dots, or 325
  // ms. With 0 copies, one copy prints, and speed 5 counts as 10 mm/s, so 130 dots at 80 dots/s
  // take 1625 ms.
  for (const auto& c : cases) {
    // A fresh fake per case, so received() counts only this case's bytes.
    auto printer = start_fake();
    run([&]() -> asio::awaitable<void> {
      tp::PrinterConfig config;
      config.speed_mm_s = c.speed;
      auto worker = spawn_at(printer->path(), config);
      co_await snapshot_in(PrinterState::Ready);
      EXPECT_EQ(co_await worker.handle.submit(make_job("copies", 130, c.copies)), queued(0));
      EXPECT_EQ((co_await next_job_event()).state, JobState::Queued);
      EXPECT_EQ((co_await next_job_event()).state, JobState::Printing);
      EXPECT_EQ(co_await worker_sleep(), c.paper);
      // Waits until the fake has seen one cut or feed per copy sent, so the byte counts below are
      // complete.
      EXPECT_TRUE(printer->wait_until(
          [&](const tp::fake_printer::Counters& n) { return n.cuts + n.feeds >= c.sent; }));
      auto received = printer->received();
      // Per copy, one 1B 40 sequence, three 1D 76 30 00 sequences (one per band of 64, 64 and 2
      // rows) and one 1D 56 42 04 sequence.
      EXPECT_EQ(count(received, {0x1B, 0x40}), c.sent);
      EXPECT_EQ(count(received, {0x1D, 0x76, 0x30, 0x00}), 3 * c.sent);
      EXPECT_EQ(count(received, {0x1D, 0x56, 0x42, 0x04}), c.sent);
      clock->advance(c.paper);
      EXPECT_EQ((co_await next_job_event()).state, JobState::Done);
      co_await stop(worker);
    });
    // The filtered waits in this case filled jobs and snapshots; clearing them keeps the next case
    // separate.
    jobs.clear();
    snapshots.clear();
  }
}

TEST_F(WorkerTest, RefusesTheSameJobIdForSixHundredSeconds) {
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_sim();
    co_await snapshot_in(PrinterState::Ready);
    // The window counts from acceptance, not completion: at accepted + 599.999 s the id is still
    // refused, and at exactly 600 s it is taken again.
    const auto accepted = clock->now();
    EXPECT_EQ(co_await worker.handle.submit(make_job("same", 8)), queued(0));
    co_await pass_sleep();  // the paper
    while ((co_await next_job_event()).state != JobState::Done) {
    }

    // A job that already finished still blocks its id.
    EXPECT_EQ(co_await worker.handle.submit(make_job("same", 8)), duplicate());
    clock->advance_to(accepted + 600s - 1ms);
    EXPECT_EQ(co_await worker.handle.submit(make_job("same", 8)), duplicate());
    clock->advance(1ms);
    EXPECT_EQ(co_await worker.handle.submit(make_job("same", 8)), queued(0));
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, HeadJobWaitsForACoverThenTheQueuePrintsInOrder) {
  tp::fake_printer::Options options;
  options.cover_open = true;
  auto printer = start_fake(options);
  run([&]() -> asio::awaitable<void> {
    tp::PrinterConfig config;
    // With queue_max 2, a third submit is refused while two jobs wait.
    config.queue_max = 2;
    auto worker = spawn_at(printer->path(), config);
    auto cover = co_await snapshot_in(PrinterState::CoverOpen);
    EXPECT_TRUE(cover.online);
    EXPECT_EQ(cover.errors, std::vector<tp::PrinterError>{tp::PrinterError::CoverOpen});
    EXPECT_EQ(cover.vendor, "Fake Printer Co");
    EXPECT_EQ(cover.device, printer->path());

    EXPECT_EQ(co_await worker.handle.submit(make_job("a", 64)), queued(0));
    // ahead counts the jobs in front of this one, here only a.
    EXPECT_EQ(co_await worker.handle.submit(make_job("b", 64)), queued(1));
    EXPECT_EQ(co_await worker.handle.submit(make_job("c", 64)), queue_full());

    // While jobs wait the printer is polled every second.
    EXPECT_EQ(co_await pass_sleep(), 1s);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto e = co_await next_job_event();
      seen.push_back(e.job_id + " " + std::string(tp::to_string(e.state)) + " " +
                     e.reason.value_or("-"));
    }
    // Only the head job reports waiting, with the cover as its reason.
    EXPECT_EQ(seen, (std::vector<std::string>{"a queued -", "b queued -", "a waiting cover-open"}));
    // A change of the queue length alone is published.
    REQUIRE(snapshots.size() == 2u);
    EXPECT_EQ(snapshots[0].queue, 1u);
    EXPECT_EQ(snapshots[1].queue, 2u);
    EXPECT_EQ(snapshots[1].state, PrinterState::CoverOpen);

    // The same reason again: no event.
    EXPECT_EQ(co_await pass_sleep(), 1s);
    // Waits until the next poll's sleep is registered, so any event from the previous poll would
    // already be in the channel.
    co_await worker_sleep();
    EXPECT_TRUE(quiet());

    printer->set_cover_open(false);
    seen.clear();
    // Records id and state only; reasons are not part of this comparison.
    auto next = [&]() -> asio::awaitable<void> {
      auto e = co_await next_job_event();
      seen.push_back(e.job_id + " " + std::string(tp::to_string(e.state)));
    };
    EXPECT_EQ(co_await pass_sleep(), 1s);  // the poll that finds the cover closed
    co_await next();
    co_await pass_sleep();  // the paper of "a"
    co_await next();
    co_await next();
    co_await pass_sleep();  // the paper of "b"
    co_await next();
    EXPECT_EQ(seen, (std::vector<std::string>{"a printing", "a done", "b printing", "b done"}));
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, JobsExpireAfterTheirTimeToLive) {
  run([&]() -> asio::awaitable<void> {
    // Nothing at this path: the printer never connects.
    auto worker = spawn_at("/nonexistent/lp0");
    EXPECT_EQ((co_await next_snapshot()).state, PrinterState::Offline);
    const auto accepted = clock->now();
    EXPECT_EQ(co_await worker.handle.submit(make_job("late", 8)), queued(0));
    EXPECT_EQ((co_await next_job_event()).state, JobState::Queued);
    EXPECT_EQ((co_await next_snapshot()).queue, 1u);

    // Checked whenever the worker wakes; without a printer that is at each
    // connection attempt.
    clock->advance_to(accepted + 600s - 1ms);
    // The next attempt's sleep is registered with nothing expired at 1 ms short of the limit.
    co_await worker_sleep();
    EXPECT_TRUE(quiet());
    clock->advance(1ms);
    // The wake at or after 600 s is where expiry is checked.
    co_await pass_sleep();
    auto expired = co_await next_job_event();
    EXPECT_EQ(expired.state, JobState::Failed);
    EXPECT_EQ(expired.reason, "job-expired");
    // The message names the wait and the printer's current not-ready reason.
    EXPECT_EQ(expired.message, "waited 600s; printer: printer-offline");
    EXPECT_EQ((co_await next_snapshot()).queue, 0u);
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, AJobBehindALongPrintExpiresWithoutMessageWhenThePrinterIsReady) {
  tp::fake_printer::Options options;
  options.cover_open = true;
  auto printer = start_fake(options);
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_at(printer->path());
    co_await snapshot_in(PrinterState::CoverOpen);
    EXPECT_EQ(co_await worker.handle.submit(make_job("long", 64)), queued(0));
    EXPECT_EQ(co_await worker.handle.submit(make_job("behind", 64)), queued(1));
    printer->set_cover_open(false);
    co_await pass_sleep();  // the poll that finds the printer ready
    while ((co_await next_job_event()).state != JobState::Printing) {
    }
    co_await worker_sleep();  // the paper of the first job
    // One 600 s jump ends the long print and takes the second job past its time to live in the
    // same wake.
    clock->advance(600s);
    auto done = co_await next_job_event();
    EXPECT_EQ(done.job_id, "long");
    EXPECT_EQ(done.state, JobState::Done);
    auto expired = co_await next_job_event();
    EXPECT_EQ(expired.job_id, "behind");
    EXPECT_EQ(expired.reason, "job-expired");
    // The printer was ready, so the expiry has no not-ready reason and therefore no message.
    EXPECT_EQ(expired.message, std::nullopt);
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, CancelRemovesAQueuedJobOnce) {
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_at("/nonexistent/lp0");
    EXPECT_EQ(co_await worker.handle.submit(make_job("x", 8)), queued(0));
    EXPECT_EQ(co_await worker.handle.submit(make_job("y", 8)), queued(1));
    // true because x was still queued.
    EXPECT_EQ(co_await worker.handle.cancel("x"), true);
    std::vector<std::string> seen;
    while (seen.size() < 3) {
      auto e = co_await next_job_event();
      seen.push_back(e.job_id + " " + std::string(tp::to_string(e.state)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"x queued", "y queued", "x cancelled"}));
    // Only y remains in the queue.
    EXPECT_EQ((co_await next_snapshot()).queue, 1u);

    // A second cancel of the same id and a cancel of an unknown id both report false and publish
    // nothing.
    EXPECT_EQ(co_await worker.handle.cancel("x"), false);
    EXPECT_EQ(co_await worker.handle.cancel("nobody"), false);
    EXPECT_TRUE(quiet());
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, PaperRunningOutBetweenBandsFailsTheJobBeforeTheCut) {
  tp::fake_printer::Options options;
  // The fake reports paper out after its first band.
  options.paper_out_after_bands = 1;
  auto printer = start_fake(options);
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_at(printer->path());
    co_await snapshot_in(PrinterState::Ready);
    EXPECT_EQ(co_await worker.handle.submit(make_job("p", 130)), queued(0));
    EXPECT_EQ((co_await next_job_event()).state, JobState::Queued);
    EXPECT_EQ((co_await next_job_event()).state, JobState::Printing);
    auto failed = co_await next_job_event();
    EXPECT_EQ(failed.state, JobState::Failed);
    EXPECT_EQ(failed.reason, "paper-out");
    EXPECT_EQ(failed.message, std::nullopt);
    EXPECT_EQ(log_lines("job failed: paper-out").size(), 1u);

    auto received = printer->received();
    // Exactly one band reached the printer, and no 1D 56 sequence followed it.
    EXPECT_EQ(count(received, {0x1D, 0x76, 0x30, 0x00}), 1u);
    EXPECT_EQ(count(received, {0x1D, 0x56}), 0u);
    // What the check saw is kept, so nothing else is sent into the fault.
    auto after = co_await next_snapshot();
    EXPECT_EQ(after.state, PrinterState::PaperOut);
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, UnpluggingMidJobFailsItAndReconnectsWithBackoff) {
  // The worker opens a symlink, so the test can swap the device behind the same path.
  const auto dir = std::filesystem::path(::testing::TempDir()) / "worker-unplug";
  std::filesystem::create_directories(dir);
  const auto device = dir / "lp0";
  // Removes a link left by an earlier run, since create_symlink fails when the name exists.
  std::filesystem::remove(device);
  tp::fake_printer::Options options;
  options.unplug_after_bands = 1;
  auto printer = start_fake(options);
  std::filesystem::create_symlink(printer->path(), device);
  std::unique_ptr<FakePrinter> replacement;

  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_at(device);
    co_await snapshot_in(PrinterState::Ready);
    EXPECT_EQ(co_await worker.handle.submit(make_job("u", 130)), queued(0));
    // Commands wait while a job prints: this one is taken after "u" ended.
    EXPECT_EQ(co_await worker.handle.submit(make_job("next", 8)), queued(0));
    while ((co_await next_job_event()).state != JobState::Printing) {
    }
    auto failed = co_await next_job_event();
    EXPECT_EQ(failed.job_id, "u");
    EXPECT_EQ(failed.state, JobState::Failed);
    EXPECT_EQ(failed.reason, "printer-offline");
    REQUIRE(failed.message);
    // Either text is accepted, since the loss can be reported in either form.
    EXPECT_TRUE(*failed.message == "printer link closed" || *failed.message == "Input/output error")
        << *failed.message;
    auto offline = co_await next_snapshot();
    EXPECT_EQ(offline.state, PrinterState::Offline);
    EXPECT_FALSE(offline.online);
    EXPECT_EQ(offline.vendor, "Fake Printer Co");  // the printer last seen
    auto lost = log_lines("printer link lost: ");
    REQUIRE(lost.size() == 1u);
    EXPECT_NE(lost[0].find("printer link lost: " + *failed.message), std::string::npos);

    // Attempts 1 s, then 2 s, then 4 s apart while the printer is gone.
    std::filesystem::remove(device);
    EXPECT_EQ(co_await pass_sleep(), 1s);
    EXPECT_EQ(co_await pass_sleep(), 2s);
    EXPECT_EQ(co_await worker_sleep(), 4s);
    // Two attempts have failed so far, after 1 s and after 2 s more; the third is still sleeping.
    EXPECT_EQ(log_lines("printer not available: No such file or directory").size(), 2u);

    // It comes back: the waiting job prints, and the delays start again at 1 s.
    replacement = start_fake();
    std::filesystem::create_symlink(replacement->path(), device);
    // The 4 s sleep ends, and the attempt finds the replacement.
    clock->advance(4s);
    auto back = co_await next_job_event();
    // next's queued event comes only now, after the reconnect.
    EXPECT_EQ(back.job_id + " " + std::string(tp::to_string(back.state)), "next queued");
    back = co_await next_job_event();
    EXPECT_EQ(back.job_id + " " + std::string(tp::to_string(back.state)), "next printing");
    co_await pass_sleep();
    EXPECT_EQ((co_await next_job_event()).state, JobState::Done);
    replacement->unplug();
    co_await pass_sleep();  // the poll that finds it gone
    co_await snapshot_in(PrinterState::Offline);
    // A successful connection reset the backoff, so the first delay after losing the link is 1 s
    // again.
    EXPECT_EQ(co_await worker_sleep(), 1s);
    co_await stop(worker);
  });
  std::filesystem::remove_all(dir);
}

TEST_F(WorkerTest, ThreeUnansweredPollsGiveTheLinkUp) {
  auto printer = start_fake();
  run([&]() -> asio::awaitable<void> {
    tp::PrinterConfig config;
    // 100 ms is below the minimum and is used as 500 ms.
    config.poll_interval_ms = 100;
    auto worker = spawn_at(printer->path(), config);
    co_await snapshot_in(PrinterState::Ready);
    // An interval below half a second counts as half a second.
    EXPECT_EQ(co_await pass_sleep(), 500ms);
    EXPECT_EQ(co_await worker_sleep(), 500ms);
    EXPECT_TRUE(quiet());  // an unchanged poll publishes nothing

    // From here on the fake stops answering status queries.
    printer->set_silent(true);
    // This advance lets the first unanswered poll run; the two pass_sleep calls after it give the
    // second and third.
    clock->advance(500ms);
    EXPECT_EQ(co_await pass_sleep(), 500ms);
    EXPECT_EQ(co_await pass_sleep(), 500ms);
    auto offline = co_await next_snapshot();
    EXPECT_EQ(offline.state, PrinterState::Offline);
    EXPECT_EQ(log_lines("no answer to a status poll (").size(), 3u);
    // Each miss is numbered in the log, and the third gives up the link.
    EXPECT_EQ(log_lines("no answer to a status poll (3)").size(), 1u);
    EXPECT_EQ(log_lines("printer link lost: printer stopped answering status queries").size(), 1u);
    // Offline now, so the next sleep is the first 1 s backoff.
    EXPECT_EQ(co_await worker_sleep(), 1s);
    co_await stop(worker);
  });
}

TEST_F(WorkerTest, DroppingEveryHandleEndsTheWorkerQuietly) {
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_at("/nonexistent/lp0");
    EXPECT_EQ(co_await worker.handle.submit(make_job("left", 8)), queued(0));
    auto task = worker.task;
    // Assigning an empty SpawnedWorker drops the last handle, while task keeps the task itself for
    // waiting.
    worker = {};
    co_await task.wait();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(log_lines("worker stopping").size(), 1u);
    // Only what came before: the offline snapshot, "queued" and the queue length.
    auto left = drain();
    // Nothing is published after the worker ends.
    EXPECT_EQ(left.size(), 3u);
    EXPECT_EQ(job_states(left), std::vector<std::string>{"left queued"});
  });
}

TEST_F(WorkerTest, AnAbortedWorkerStopsAtOnceAndAnswersNothing) {
  run([&]() -> asio::awaitable<void> {
    auto worker = spawn_sim();
    co_await snapshot_in(PrinterState::Ready);
    EXPECT_EQ(co_await worker.handle.submit(make_job("cut-off", 1200)), queued(0));
    co_await worker_sleep();  // mid-job, waiting for the paper
    co_await stop(worker);
    // Abort leaves no done or failed event for the job in flight.
    EXPECT_EQ(job_states(drain()),
              (std::vector<std::string>{"cut-off queued", "cut-off printing"}));
    // After abort, calls on the handle return errors instead of waiting.
    EXPECT_FALSE(co_await worker.handle.status());
    EXPECT_EQ((co_await worker.handle.submit(make_job("after", 8))).error().message,
              "the printer worker is not running");
    EXPECT_TRUE(log_lines("printed").empty());
    // Abort skips the shutdown log line that dropping every handle writes.
    EXPECT_TRUE(log_lines("worker stopping").empty());
  });
}

}  // namespace
