/*
 * Implements process-wide logging: a directive filter, taken from PRINTER_LOG or from the start
 * text, decides for each target the most verbose level that passes, and each passing event becomes
 * one timestamped line handed to a sink under a write lock. A single State, built on first use,
 * holds the filter behind a shared mutex, the colour choice and a generation counter. init,
 * set_level and reset_for_tests bump that counter after changing the filter, so Logger caches
 * recompute their answer. set_level does nothing until init has installed a filter.
 */
#include "logging/logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "logging/filter.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace tp::logging {
namespace {

constexpr std::string_view kTarget = "thermal_printer::logging";

// Compares case-insensitively against the names in Level order, so the index is the level: "WARN"
// gives 2 and "off" gives 0; anything else, including an empty text, gives nullopt.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::uint8_t i = 0; i < std::size(names); ++i) {
    const auto& name = names[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k) {
      char c = text[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[k];
    }
    if (same) return i;
  }
  return std::nullopt;
}

// Loops because write may take only part of the line; an interrupted write is retried, and any
// other failure or zero-byte write drops the rest.
void write_stdout(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line, nothing else
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Process-wide state. The filter is read by every event and swapped by
// set_level; `generation` lets Logger caches notice a swap.
struct State {
  std::shared_mutex mutex;
  std::optional<Filter> filter;  // empty until init
  bool env_in_force = false;
  bool colour = true;
  std::atomic<std::uint64_t> generation{1};
  std::mutex write_mutex;
  detail::Sink sink = write_stdout;
};

// A function-local static, so the state is built on first use, whatever order static initialisers
// run in.
State& state() {
  static State s;
  return s;
}

std::uint8_t max_level_for(std::string_view target) {
  auto& s = state();
  std::shared_lock lock(s.mutex);
  // Before init, or after reset_for_tests, there is no filter, and 0 filters out every event.
  return s.filter ? s.filter->max_level(target) : 0;
}

void write_line(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields) {
  auto& s = state();
  auto now =
      std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  std::string line =
      detail::format_line(now.time_since_epoch().count(), level, target, message, fields, s.colour);
  // The line is formatted outside the lock; only the hand-off to the sink is serialised, so
  // concurrent lines do not interleave.
  std::lock_guard lock(s.write_mutex);
  s.sink(line);
}

}  // namespace

// Empty pieces are skipped, so "info,,debug," yields two parts and an empty text yields none.
std::vector<std::string_view> Filter::split(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto comma = text.find(',');
    auto part = text.substr(0, comma);
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return parts;
}

// "db=trace" gives target "db" at level 5; "=info" fails for the missing target, and "a=b=c" fails
// with too many `=`.
std::expected<Filter::Directive, std::string> Filter::parse_directive(std::string_view text) {
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    auto level = parse_level(text);
    if (!level) return std::unexpected("expected a level name or target=level");
    return Directive{"", *level};
  }
  auto target = text.substr(0, eq);
  auto level_text = text.substr(eq + 1);
  if (target.empty()) return std::unexpected("missing target before `=`");
  if (level_text.find('=') != std::string_view::npos) return std::unexpected("too many `=`");
  auto level = parse_level(level_text);
  if (!level) return std::unexpected(fmt::format("invalid level `{}`", level_text));
  return Directive{std::string(target), *level};
}

std::expected<Filter, std::string> Filter::parse_strict(std::string_view text) {
  std::string error;
  // Only the first bad directive goes into the message, although parse_lenient still visits every
  // part.
  Filter f = parse_lenient(text, [&](std::string_view directive, const std::string& reason) {
    if (error.empty()) error = fmt::format("`{}`: {}", directive, reason);
  });
  if (!error.empty()) return std::unexpected(error);
  return f;
}

std::uint8_t Filter::max_level(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : targets_) {
    // The longest matching prefix wins: with "app=warn,app::db=trace", target "app::db::pool" gets
    // 5 and "app::web" gets 2. Matching is plain starts_with, so "app" also matches "apple".
    if (target.starts_with(d.target) && (!best || d.target.size() > best->target.size())) {
      best = &d;
    }
  }
  if (best) return best->level;
  // With no matching target, the last bare level given applies, or 0 (off) when there was none.
  return bare_.value_or(0);
}

namespace detail {

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields,
                        bool colour) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1'000'000);
  auto micros = unix_micros % 1'000'000;
  // Division truncates toward zero, so times before the epoch leave a negative remainder: -1 µs
  // gives secs 0 and micros -1, corrected to secs -1 and micros 999999.
  if (micros < 0) micros += 1'000'000, --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);

  // Indexed by Level's value; slot 0 stands for off and is never printed. Names are padded to five
  // characters so messages line up.
  static constexpr std::string_view names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view colours[] = {"",         "\x1b[31m", "\x1b[33m",
                                                 "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m";
  auto idx = static_cast<std::size_t>(level);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  auto out = std::back_inserter(line);
  if (colour) line += dim;
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (colour) line += reset;
  line += ' ';
  if (colour) line += colours[idx];
  line += names[idx];
  if (colour) line += reset;
  line += ' ';
  if (colour) line += dim;
  line += target;
  line += ':';
  if (colour) line += reset;
  line += ' ';
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    if (f.quoted) {
      append_quoted(line, f.value);
    } else {
      line += f.value;
    }
  }
  line += '\n';
  return line;
}

void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.write_mutex);
  // Passing a null sink restores standard output.
  s.sink = sink ? sink : write_stdout;
}

void reset_for_tests() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  s.filter.reset();
  s.env_in_force = false;
  // Bumping the generation makes every Logger drop its cached answer.
  s.generation.fetch_add(1);
}

}  // namespace detail

void init(std::string_view start_filter) {
  auto& s = state();
  std::optional<Filter> chosen;
  bool from_env = false;
  // The environment filter is used only when it is valid UTF-8 and every directive parses;
  // otherwise start_filter is parsed leniently, with bad directives reported on stderr.
  if (const char* env = std::getenv("PRINTER_LOG"); env && utf8::valid(env)) {
    if (auto f = Filter::parse_strict(env)) {
      chosen = std::move(*f);
      from_env = true;
    }
  }
  if (!chosen) {
    chosen = Filter::parse_lenient(start_filter, [](std::string_view d, const std::string& why) {
      std::string msg = fmt::format("ignoring `{}`: {}\n", d, why);
      std::fwrite(msg.data(), 1, msg.size(), stderr);
    });
  }
  const char* no_colour = std::getenv("NO_COLOR");
  std::unique_lock lock(s.mutex);
  // Colour is off only when NO_COLOR is set and non-empty.
  s.colour = !(no_colour && *no_colour);
  s.env_in_force = from_env;
  s.filter = std::move(chosen);
  s.generation.fetch_add(1);
}

void set_level(std::string_view text) {
  auto& s = state();
  // Reports through the logging facility itself, so its messages pass the same filter as any other
  // target.
  static const Logger log{kTarget};
  bool env_in_force, installed;
  {
    // The flags are copied and the lock released before logging, because log.info can take the
    // same lock again through max_level_for.
    std::shared_lock lock(s.mutex);
    env_in_force = s.env_in_force;
    installed = s.filter.has_value();
  }
  // While PRINTER_LOG is in force, the requested text is announced but not applied.
  if (env_in_force) {
    log.info(
        fmt::format("logging.level is now {}, but PRINTER_LOG is set and keeps precedence", text));
    return;
  }
  if (!installed) return;
  auto parsed = Filter::parse_strict(text);
  if (!parsed) {
    log.warn(fmt::format("logging.level {} is not a valid filter ({}); keeping the current level",
                         text, parsed.error()));
    return;
  }
  {
    std::unique_lock lock(s.mutex);
    s.filter = std::move(*parsed);
    s.generation.fetch_add(1);
  }
  // Logged after the swap, so the new filter decides whether this line is written.
  log.info(fmt::format("log level is now {}", text));
}

bool enabled(Level level, std::string_view target) {
  return static_cast<std::uint8_t>(level) <= max_level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  write_line(level, target, message, fields);
}

bool Logger::enabled(Level level) const {
  // The cache packs generation << 8 | max level: generation 3 with max 4 is 0x304. A matching
  // generation means the filter has not changed since then; the counter starts at 1, so the
  // initial cache of 0 never matches.
  auto gen = state().generation.load(std::memory_order_acquire);
  auto cached = cache_.load(std::memory_order_relaxed);
  std::uint8_t max;
  if ((cached >> 8) == gen) {
    max = static_cast<std::uint8_t>(cached & 0xff);
  } else {
    max = max_level_for(target_);
    cache_.store(gen << 8 | max, std::memory_order_relaxed);
  }
  return static_cast<std::uint8_t>(level) <= max;
}

void Logger::log(Level level, std::string_view message, std::initializer_list<Field> fields) const {
  if (enabled(level)) write_line(level, target_, message, fields);
}

}  // namespace tp::logging
