/*
 * Tests the logging facility: how a filter string sets the highest level each target may log, how
 * a line is laid out, and how init, set_level, PRINTER_LOG and NO_COLOR work together. The Filter
 * and Format tests call the parser and formatter directly. The LoggingTest fixture resets the
 * facility and routes output through capture into g_out. Each fixture test can then init, log and
 * compare the lines written, with lines() cutting off the time stamp.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logging/filter.hpp"

namespace {

using tp::logging::Filter;
using tp::logging::Level;

// Collects every line the facility writes while capture is the sink; SetUp empties it and tests
// compare against it whole or split by lines(). capture takes no lock of its own.
std::string g_out;
void capture(std::string_view line) {
  g_out += line;
}

// Each test installs the facility afresh with output captured in memory.
class LoggingTest : public ::testing::Test {
 protected:
  // reset_for_tests comes first so that each test's init starts from a fresh facility. Clearing
  // PRINTER_LOG lets the init argument decide, and NO_COLOR=1 keeps colour escapes out of the
  // captured text so the fixed-width cut in lines() holds.
  void SetUp() override {
    tp::logging::detail::reset_for_tests();
    tp::logging::detail::set_sink(capture);
    g_out.clear();
    ::unsetenv("PRINTER_LOG");
    ::setenv("NO_COLOR", "1", 1);
  }
  void TearDown() override {
    ::unsetenv("PRINTER_LOG");
    ::unsetenv("NO_COLOR");
    // Removing the sink stops anything logged after the test from reaching g_out.
    tp::logging::detail::set_sink(nullptr);
  }
  // The lines written, with the time stamp (28 characters + space) cut off.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Each line is taken to end in a newline, as format_line's output does. Each kept line starts
    // at the level, right-aligned to five characters, which is why expectations read " INFO" but
    // "DEBUG".
    while (start < g_out.size()) {
      auto nl = g_out.find('\n', start);
      out.push_back(g_out.substr(start + 28, nl - start - 28));
      start = nl + 1;
    }
    return out;
  }
};

// Each case gives the number max_level returns for a target: in these cases 0 lets nothing
// through, 1 is error, 2 warn, 3 info and 5 trace. The directive with the longest matching target
// prefix wins whatever its position, so thermal_printer::mqtt=error gives 1 in both orders. A bare
// level covers targets no directive matches, and without one the result is 0. Matching is by
// prefix only: movri_thermal_printer contains thermal_printer but does not start with it. Level
// names ignore case, and empty directives between commas are skipped.
TEST(Filter, LongestPrefixThenBareLevelDecides) {
  struct Case {
    std::string filter, target;
    int max;
  };
  const Case cases[] = {
      {"movri_thermal_printer=info,thermal_printer=info,mosquitto=warn", "thermal_printer::worker",
       3},
      {"movri_thermal_printer=info,thermal_printer=info,mosquitto=warn", "mosquitto", 2},
      {"thermal_printer=info", "movri_thermal_printer", 0},  // prefix, not substring
      {"thermal_printer=debug,thermal_printer::mqtt=error", "thermal_printer::mqtt::client", 1},
      {"thermal_printer::mqtt=error,thermal_printer=debug", "thermal_printer::mqtt::client", 1},
      {"warn,thermal_printer=trace", "other", 2},
      {"warn,thermal_printer=trace", "thermal_printer::app", 5},
      {"INFO", "x", 3},
      {"thermal_printer=OFF,debug", "thermal_printer::worker", 0},
      {"", "x", 0},
      {",,info,,", "x", 3},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse_strict(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->max_level(c.target), c.max) << c.filter << " / " << c.target;
  }
}

TEST(Filter, StrictParsingRejectsBadDirectives) {
  // One bad directive makes parse_strict reject the whole filter: an unknown level name, an empty
  // target, a second '=', or a bad directive after a good one.
  for (const char* bad : {"verbose", "thermal_printer=loud", "=info", "a=b=info", "info,x=y"}) {
    EXPECT_FALSE(Filter::parse_strict(bad)) << bad;
  }
  auto reported = std::vector<std::string>{};
  // parse_lenient instead reports each bad directive with a reason through the callback and builds
  // the filter from the rest, so info still applies to thermal_printer::app.
  auto f = Filter::parse_lenient("info,thermal_printer=loud", [&](auto d, auto why) {
    reported.push_back(std::string(d) + ": " + why);
  });
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], "thermal_printer=loud: invalid level `loud`");
  EXPECT_EQ(f.max_level("thermal_printer::app"), 3);
}

TEST(Format, LineLayoutAndFieldQuoting) {
  // The time argument is in microseconds since the epoch; its last six digits become the
  // fractional part, and 0 gives the epoch itself. Raw fields are written unquoted, while text
  // fields are quoted with quotes and newlines escaped.
  auto line = tp::logging::detail::format_line(
      1700000000123456, Level::Info, "movri_thermal_printer", "starting movri-thermal-printer",
      {tp::logging::raw("config", "conf/config.yaml"), tp::logging::text("version", "0.1.0")},
      false);
  EXPECT_EQ(line,
            "2023-11-14T22:13:20.123456Z  INFO movri_thermal_printer: starting "
            "movri-thermal-printer config=conf/config.yaml version=\"0.1.0\"\n");
  auto warn = tp::logging::detail::format_line(0, Level::Warn, "t", "m",
                                               {tp::logging::text("job", "a\"b\n")}, false);
  EXPECT_EQ(warn, "1970-01-01T00:00:00.000000Z  WARN t: m job=\"a\\\"b\\n\"\n");
  // With the last argument true, the level word is wrapped in a colour escape and a reset.
  auto coloured = tp::logging::detail::format_line(0, Level::Error, "t", "m", {}, true);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST_F(LoggingTest, DefaultLevelPassesInfoButNotDebugOrLibraryInfo) {
  // mosquitto is held to warn, so its info line drops while its warn passes; the worker matches
  // thermal_printer=info, so its debug line drops.
  tp::logging::init("movri_thermal_printer=info,thermal_printer=info,mosquitto=warn");
  static const tp::logging::Logger worker{"thermal_printer::worker"};
  static const tp::logging::Logger lib{"mosquitto"};
  worker.info("one");
  worker.debug("hidden");
  lib.info("hidden");
  lib.warn("two");
  EXPECT_EQ(lines(), (std::vector<std::string>{" INFO thermal_printer::worker: one",
                                               " WARN mosquitto: two"}));
}

TEST_F(LoggingTest, SetLevelSwapsAtOnceAndReports) {
  tp::logging::init("info");
  static const tp::logging::Logger worker{"thermal_printer::worker"};
  worker.debug("hidden");
  // set_level applies the new filter, then confirms under the thermal_printer::logging target; the
  // confirmation passes because thermal_printer=debug covers that target.
  tp::logging::set_level("thermal_printer=debug,movri_thermal_printer=info");
  worker.debug("shown");
  // An invalid filter is reported as a warning and the previous filter stays, so debug still
  // shows.
  tp::logging::set_level("thermal_printer=loud");
  worker.debug("still shown");
  tp::logging::set_level("warn");  // its own confirmation is hidden by the new filter
  worker.info("hidden");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                " INFO thermal_printer::logging: log level is now "
                "thermal_printer=debug,movri_thermal_printer=info",
                "DEBUG thermal_printer::worker: shown",
                " WARN thermal_printer::logging: logging.level thermal_printer=loud is not a valid "
                "filter (`thermal_printer=loud`: invalid level `loud`); keeping the current level",
                "DEBUG thermal_printer::worker: still shown",
            }));
}

TEST_F(LoggingTest, EnvironmentFilterTakesPrecedence) {
  ::setenv("PRINTER_LOG", "debug", 1);
  // PRINTER_LOG=debug overrides init's argument, so a debug line from any target passes; set_level
  // afterwards reports that the variable keeps precedence.
  tp::logging::init("error");
  tp::logging::emit(Level::Debug, "anything", "shown");
  tp::logging::set_level("info");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "DEBUG anything: shown",
                         " INFO thermal_printer::logging: logging.level is now info, but "
                         "PRINTER_LOG is set and keeps precedence"}));
}

TEST_F(LoggingTest, InvalidOrEmptyEnvironmentFilter) {
  ::setenv("PRINTER_LOG", "debug,nonsense", 1);  // ignored whole, silently
  // A PRINTER_LOG that fails strict parsing is dropped whole with nothing logged about it, and
  // init's warn applies.
  tp::logging::init("warn");
  tp::logging::emit(Level::Info, "x", "hidden");
  tp::logging::emit(Level::Warn, "x", "shown");
  EXPECT_EQ(lines(), (std::vector<std::string>{" WARN x: shown"}));

  // Resetting and clearing the buffer lets init run again within the same test.
  tp::logging::detail::reset_for_tests();
  g_out.clear();
  ::setenv("PRINTER_LOG", "", 1);  // set and valid: nothing passes
  // An empty PRINTER_LOG parses to a filter with no bare level, which yields 0 for every target,
  // so it overrides trace and hides even errors.
  tp::logging::init("trace");
  tp::logging::emit(Level::Error, "x", "hidden");
  EXPECT_EQ(g_out, "");
}

TEST_F(LoggingTest, ColourFollowsNoColor) {
  ::setenv("NO_COLOR", "", 1);  // set but empty: colours stay
  // An empty NO_COLOR counts like an unset one, so escapes appear in the output.
  tp::logging::init("info");
  tp::logging::emit(Level::Info, "x", "m");
  EXPECT_NE(g_out.find("\x1b["), std::string::npos);
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
  tp::logging::init("info");
  std::vector<std::thread> threads;
  // Four threads each log 200 lines through one static Logger, which C++ initialises once. 800
  // lines, all starting with the same prefix, show that concurrent writes reach the sink one whole
  // line at a time.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      static const tp::logging::Logger log{"thermal_printer::worker"};
      for (int i = 0; i < 200; ++i)
        log.info("event", {tp::logging::raw("thread", t)});
    });
  }
  for (auto& th : threads)
    th.join();
  auto all = lines();
  ASSERT_EQ(all.size(), 800u);
  for (const auto& l : all)
    EXPECT_TRUE(l.starts_with(" INFO thermal_printer::worker: event thread="));
}

}  // namespace
