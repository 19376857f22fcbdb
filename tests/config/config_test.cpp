/*
 * Checks the service configuration from YAML text through rule checks to file loading and lookup.
 * Config::parse is run on blank, complete and partial documents, and each result is compared with
 * a default-constructed Config that a per-case lambda changes. Failing documents are checked for
 * the error kind and the exact message: Yaml for reading errors, which carry a key path and
 * position, and Invalid for rule checks. Config::load reads files in a TempDir, with the path
 * prefixed to each error. find_config_path runs under a CwdGuard to check the search order, and
 * differs_beyond_logging is compared against copies of the defaults.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include "support/temp_dir.hpp"

namespace {

using tp::testing::TempDir;

using tp::Config;
using tp::ConfigError;
using Kind = ConfigError::Kind;

// Runs a test body in another working directory and comes back afterwards.
class CwdGuard {
 public:
  // Saves the current directory before changing it, so the destructor can go back even when a
  // failing ASSERT returns early from the test body.
  explicit CwdGuard(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() { std::filesystem::current_path(saved_); }

 private:
  // The directory in effect when the guard was built, restored on destruction.
  std::filesystem::path saved_;
};

TEST(ConfigParse, BlankTextGivesTheDefaults) {
  // Each text holds only whitespace, line breaks or Unicode space characters, and each must parse
  // to exactly the default Config rather than fail as an empty document.
  for (std::string_view text : {"", "\n\n  \n", "\t \r\n", "\u00a0\u2003\u3000\n"}) {
    auto config = Config::parse(text);
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(*config, Config{});
  }
  // The built-in values are pinned here, so a change to any default shows up as a failing test.
  const Config defaults;
  EXPECT_EQ(defaults.mqtt.broker, "mqtt://localhost:1883");
  EXPECT_EQ(defaults.mqtt.client_id, "movri-thermal-printer");
  EXPECT_FALSE(defaults.mqtt.username);
  EXPECT_FALSE(defaults.mqtt.password);
  EXPECT_EQ(defaults.templates_dir, std::filesystem::path("/etc/movri/thermal-printer/templates"));
  EXPECT_EQ(defaults.logging.level,
            "movri_thermal_printer=info,thermal_printer=info,mosquitto=warn");
  EXPECT_EQ(defaults.max_copies, 5u);
  // The defaults hold exactly one printer, named main, found automatically by its USB ids.
  ASSERT_EQ(defaults.printers.size(), 1u);
  const auto& main = defaults.printers.at("main");
  EXPECT_TRUE(main.device.is_auto());
  // A match with no serial accepts any device with these vendor and product ids.
  EXPECT_EQ(main.match, (tp::UsbMatch{"0fe6", "811e", std::nullopt}));
  EXPECT_EQ(main.width_dots, 576u);
  EXPECT_EQ(main.cut, tp::Cut::Partial);
  EXPECT_EQ(main.feed_before_cut, 4u);
  EXPECT_EQ(main.poll_interval_ms, 5000u);
  EXPECT_EQ(main.job_ttl_s, 600u);
  EXPECT_EQ(main.queue_max, 20u);
  EXPECT_EQ(main.speed_mm_s, 150u);
}

TEST(ConfigParse, ReadsEveryKey) {
  // The numbers probe each integer form: 0x180 is hex for 384, 0o17 is octal for 15, +0 is a
  // signed zero, and 255, 18446744073709551615 and 4294967295 are the largest u8, u64 and u32.
  // client_id is written as a plain integer, yet it must come back as the string "12345"; match
  // ids are kept as written, upper case included.
  auto config = Config::parse(R"(# service settings
mqtt:
  broker: mqtts://broker.example:8883
  client_id: 12345
  username: printer
  password: "s3cret"
templates_dir: /srv/templates
logging:
  level: debug
printers:
  lobby:
    device: /dev/usb/lp1
    match: {vid: 04B8, pid: "0202", serial: ABC123}
    width_dots: 0x180
    cut: full
    feed_before_cut: 255
    poll_interval_ms: 18446744073709551615
    job_ttl_s: 0o17
    queue_max: +0
    speed_mm_s: 4294967295
  bar:
    device: sim
    cut: none
max_copies: 3
)");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->mqtt.broker, "mqtts://broker.example:8883");
  EXPECT_EQ(config->mqtt.client_id, "12345");
  EXPECT_EQ(config->mqtt.username, "printer");
  EXPECT_EQ(config->mqtt.password, "s3cret");
  EXPECT_EQ(config->templates_dir, std::filesystem::path("/srv/templates"));
  EXPECT_EQ(config->logging.level, "debug");
  EXPECT_EQ(config->max_copies, 3u);
  ASSERT_EQ(config->printers.size(), 2u);
  // Printers are held in a map ordered by id, so bar comes before lobby whatever the file order.
  EXPECT_EQ(config->printers.begin()->first, "bar");
  const auto& bar = config->printers.at("bar");
  EXPECT_TRUE(bar.device.is_simulator());
  EXPECT_EQ(bar.cut, tp::Cut::None);
  // bar names no match, so it gets the same match that a default-constructed UsbMatch has.
  EXPECT_EQ(bar.match, tp::UsbMatch{});
  const auto& lobby = config->printers.at("lobby");
  // Checked for null before the dereference below, so a device that did not parse as a path fails
  // the test instead of crashing it.
  ASSERT_NE(lobby.device.path(), nullptr);
  EXPECT_EQ(*lobby.device.path(), "/dev/usb/lp1");
  EXPECT_EQ(lobby.match, (tp::UsbMatch{"04B8", "0202", "ABC123"}));
  EXPECT_EQ(lobby.width_dots, 384u);
  EXPECT_EQ(lobby.cut, tp::Cut::Full);
  EXPECT_EQ(lobby.feed_before_cut, 255u);
  EXPECT_EQ(lobby.poll_interval_ms, 18446744073709551615u);
  EXPECT_EQ(lobby.job_ttl_s, 15u);
  EXPECT_EQ(lobby.queue_max, 0u);
  EXPECT_EQ(lobby.speed_mm_s, 4294967295u);
}

TEST(ConfigParse, SmallFilesChangeOnlyWhatTheyName) {
  struct Case {
    std::string text;
    std::function<void(Config&)> change;  // applied to the defaults to get the expected result
  };
  // ~, null, Null, NULL and an empty value all clear templates_dir, while the quoted "null" stays
  // text. "sim" selects the simulator but "SIM" is taken as a path, so the keyword is
  // case-sensitive. A printers map replaces the default one entirely instead of merging into it.
  const Case cases[] = {
      {"templates_dir: ~", [](Config& c) { c.templates_dir.reset(); }},
      {"templates_dir: null", [](Config& c) { c.templates_dir.reset(); }},
      {"templates_dir: Null", [](Config& c) { c.templates_dir.reset(); }},
      {"templates_dir: NULL", [](Config& c) { c.templates_dir.reset(); }},
      {"templates_dir:", [](Config& c) { c.templates_dir.reset(); }},
      {"templates_dir: \"null\"", [](Config& c) { c.templates_dir = "null"; }},
      {"mqtt: {username: ~}", [](Config&) {}},
      {"mqtt: {}", [](Config&) {}},
      {"printers: {main: {}}", [](Config&) {}},
      {"printers: {main: {device: sim}}",
       [](Config& c) { c.printers["main"].device = {tp::DeviceSelector::Simulator{}}; }},
      {"printers: {main: {device: SIM}}",
       [](Config& c) { c.printers["main"].device = {std::filesystem::path("SIM")}; }},
      {"printers: {main: {device: auto}}", [](Config&) {}},
      {"printers: {x: {width_dots: 8}}",
       [](Config& c) {
         // The file's printers replace the defaults, so main is removed before x is added with
         // only its width changed.
         c.printers.clear();
         c.printers["x"].width_dots = 8;
       }},
      {"printers: {main: {match: {vid: \"1234\", pid: abcd}}}",
       [](Config& c) {
         // The serial is left unset because the file names none.
         c.printers["main"].match = {"1234", "abcd", std::nullopt};
       }},
      {"max_copies: 1", [](Config& c) { c.max_copies = 1; }},
      {"---\nmax_copies: 0010\n...\n", [](Config& c) { c.max_copies = 10; }},
      {"max_copies: !!str 7\n", nullptr},  // a tagged string is still text
  };
  // A null change marks a case that must fail to parse; every other case is compared with the
  // defaults after its change is applied.
  for (const auto& c : cases) {
    auto config = Config::parse(c.text);
    if (!c.change) {
      EXPECT_FALSE(config) << c.text;
      continue;
    }
    ASSERT_TRUE(config) << c.text << ": " << config.error().message;
    Config expected;
    c.change(expected);
    EXPECT_EQ(*config, expected) << c.text;
  }
}

// Reading errors carry the dotted key path, then the cause, then a 1-based line and column.
TEST(ConfigParse, ReaderErrorsNameTheKeyAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Positions point at the offending node. In "max_copies: \"5\"" the value starts after the 12
  // characters of "max_copies: ", hence column 13. An empty value has no node, so "max_copies:"
  // reports the key at column 1. A missing match field points at the match mapping itself, the '{'
  // at column 26 in the flow examples. 256, 4294967296 and 18446744073709551616 are each one past
  // the top of u8, u32 and u64, and quoted digits stay strings.
  const Case cases[] = {
      // syntax and document structure
      {"# only a comment\n", "no YAML document found"},
      {"max_copies: 1\n---\nmax_copies: 2\n", "more than one YAML document at line 3 column 1"},
      {"max_copies: [1\n", "end of sequence flow not found at line 2 column 1"},
      // a top-level ',' makes yaml-cpp's own document loop run forever
      {"# c\n, max_copies: 1\n", "illegal flow entry at line 2 column 1"},
      {"a: b: c\n", "illegal map value at line 1 column 5"},
      {"- 1\n", "invalid type: sequence, expected a mapping at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected a mapping at line 1 column 1"},
      // unknown and repeated keys, in every section
      {"mqtt: {}\nbogus: 1\n",
       "unknown field `bogus`, expected one of `mqtt`, `templates_dir`, `logging`, `printers`, "
       "`max_copies` at line 2 column 1"},
      {"mqtt:\n  port: 1883\n",
       "mqtt: unknown field `port`, expected one of `broker`, `client_id`, `username`, "
       "`password` at line 2 column 3"},
      {"logging: {lvl: x}\n",
       "logging: unknown field `lvl`, expected one of `level` at line 1 column 11"},
      {"printers:\n  main:\n    speed: 1\n",
       "printers.main: unknown field `speed`, expected one of `device`, `match`, `width_dots`, "
       "`cut`, `feed_before_cut`, `poll_interval_ms`, `job_ttl_s`, `queue_max`, `speed_mm_s` at "
       "line 3 column 5"},
      {"printers: {main: {match: {vid: a, pid: b, bus: 1}}}\n",
       "printers.main.match: unknown field `bus`, expected one of `vid`, `pid`, `serial` at line 1 "
       "column 43"},
      {"\"tab\\tkey\": 1\n",
       "unknown field \"tab\\tkey\", expected one of `mqtt`, `templates_dir`, `logging`, "
       "`printers`, `max_copies` at line 1 column 1"},
      {"max_copies: 1\nmax_copies: 2\n", "duplicate field `max_copies` at line 2 column 1"},
      {"mqtt:\n  broker: a\n  \"broker\": b\n",
       "mqtt: duplicate field `broker` at line 3 column 3"},
      {"printers:\n  a: {}\n  \"a\": {}\n",
       "printers: duplicate printer id \"a\" at line 3 column 3"},
      {"printers:\n  ~: {}\n",
       "printers: invalid type: null, expected a printer id at line 2 column 3"},
      // match needs both ids
      {"printers:\n  main:\n    match:\n      vid: 0fe6\n",
       "printers.main.match: missing field `pid` at line 4 column 7"},
      {"printers: {main: {match: {pid: 811e}}}\n",
       "printers.main.match: missing field `vid` at line 1 column 26"},
      {"printers: {main: {match: {}}}\n",
       "printers.main.match: missing field `vid` at line 1 column 26"},
      // scalar types
      {"max_copies: \"5\"\n",
       "max_copies: invalid type: string \"5\", expected u32 at line 1 column 13"},
      {"max_copies: '0x10'\n",
       "max_copies: invalid type: string \"0x10\", expected u32 at line 1 column 13"},
      {"max_copies: five\n",
       "max_copies: invalid type: string \"five\", expected u32 at line 1 column 13"},
      {"max_copies: 1.5\n",
       "max_copies: invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {"max_copies: 1e3\n",
       "max_copies: invalid type: floating point `1e3`, expected u32 at line 1 column 13"},
      {"max_copies: true\n",
       "max_copies: invalid type: boolean `true`, expected u32 at line 1 column 13"},
      {"max_copies: ~\n", "max_copies: invalid type: null, expected u32 at line 1 column 13"},
      {"max_copies:\n", "max_copies: invalid type: null, expected u32 at line 1 column 1"},
      {"max_copies:\nnull_key: 1\n",
       "max_copies: invalid type: null, expected u32 at line 1 column 1"},
      {"max_copies: [1]\n", "max_copies: invalid type: sequence, expected u32 at line 1 column 13"},
      {"max_copies: -1\n",
       "max_copies: invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"max_copies: 4294967296\n",
       "max_copies: invalid value: integer `4294967296`, expected u32 at line 1 column 13"},
      {"printers: {main: {feed_before_cut: 256}}\n",
       "printers.main.feed_before_cut: invalid value: integer `256`, expected u8 at line 1 column "
       "36"},
      {"printers: {main: {queue_max: 18446744073709551616}}\n",
       "printers.main.queue_max: invalid value: integer `18446744073709551616`, expected u64 at "
       "line 1 column 30"},
      {"printers: {main: {cut: Full}}\n",
       "printers.main.cut: unknown variant \"Full\", expected one of `partial`, `full`, `none` at "
       "line 1 column 24"},
      {"printers: {main: {cut: {}}}\n",
       "printers.main.cut: invalid type: map, expected one of `partial`, `full`, `none` at line 1 "
       "column 24"},
      {"mqtt: {broker: ~}\n",
       "mqtt.broker: invalid type: null, expected a string at line 1 column 16"},
      {"printers: {main: {device: [a]}}\n",
       "printers.main.device: invalid type: sequence, expected a string at line 1 column 27"},
      {"mqtt:\n", "mqtt: invalid type: null, expected a mapping at line 1 column 1"},
      {"printers: []\n",
       "printers: invalid type: sequence, expected a mapping at line 1 column 11"},
      {"printers: {main: 1}\n",
       "printers.main: invalid type: integer `1`, expected a mapping at line 1 column 18"},
      // the password is never shown, whatever is wrong with it
      {"mqtt:\n  password: [hunter2]\n",
       "mqtt.password: invalid type: sequence, expected a string at line 2 column 13"},
      {"mqtt:\n  password: {hunter2: 1}\n",
       "mqtt.password: invalid type: map, expected a string at line 2 column 13"},
  };
  // Every case must fail while reading, with Kind::Yaml, and so never reach the rule checks.
  for (const auto& c : cases) {
    auto config = Config::parse(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind, Kind::Yaml) << c.text;
    EXPECT_EQ(config.error().message, c.message) << c.text;
  }
}

// Invalid errors come from rule checks run after reading succeeded; they name the key but carry no
// position.
TEST(ConfigParse, ValidationMessagesInTheirOrder) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An id is rejected when it is empty or holds '/', '#', '+' or a newline. A width of 580 fails
  // because 580 = 72 × 8 + 4, and 0 fails because it is not positive. In byte order 'B' (0x42)
  // sorts before 'b' (0x62) and "a/" before "b", which decides which printer is reported first.
  const Case cases[] = {
      {"printers: {}\n", "printers: at least one printer is needed"},
      {"printers: {\"lobby/1\": {}}\n", "printers: \"lobby/1\" cannot be part of an MQTT topic"},
      {"printers: {\"\": {}}\n", "printers: \"\" cannot be part of an MQTT topic"},
      {"printers: {\"a#\": {}}\n", "printers: \"a#\" cannot be part of an MQTT topic"},
      {"printers: {\"+\": {}}\n", "printers: \"+\" cannot be part of an MQTT topic"},
      {"printers: {\"new\\nline/\": {}}\n",
       "printers: \"new\\nline/\" cannot be part of an MQTT topic"},
      {"printers: {main: {width_dots: 580}}\n",
       "printers.main.width_dots must be a positive multiple of 8"},
      {"printers: {main: {width_dots: 0}}\n",
       "printers.main.width_dots must be a positive multiple of 8"},
      // the first printer in byte order is checked first, whatever the file order
      {"printers:\n  b: {width_dots: 7}\n  a/: {}\n",
       "printers: \"a/\" cannot be part of an MQTT topic"},
      {"printers:\n  b: {width_dots: 7}\n  B: {width_dots: 9}\n",
       "printers.B.width_dots must be a positive multiple of 8"},
      // max_copies only after every printer passed
      {"max_copies: 0\nprinters: {main: {width_dots: 1}}\n",
       "printers.main.width_dots must be a positive multiple of 8"},
      {"max_copies: 0\n", "max_copies must be at least 1"},
  };
  // Each case must fail with Kind::Invalid and exactly the first message the checks reach.
  for (const auto& c : cases) {
    auto config = Config::parse(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().kind, Kind::Invalid) << c.text;
    EXPECT_EQ(config.error().message, c.message) << c.text;
  }
}

// Each file is rewritten under the same name in one TempDir, so every expected message has the
// same path prefix.
TEST(ConfigLoad, ReadsAFileAndPrefixesErrorsWithItsPath) {
  TempDir dir;
  struct Case {
    std::string content;
    Kind kind;
    std::string message;  // after "<path>: "; empty when the load succeeds
  };
  // An empty message marks a load that must succeed, and the kind column is not checked then; an
  // empty file loads as the defaults. The \xff byte inside a comment still fails the load, so the
  // UTF-8 check covers the whole text and is reported as Io, not Yaml.
  const Case cases[] = {
      {"", Kind::Io, ""},
      {"max_copies: 2\n", Kind::Io, ""},
      {"max_copies: 0\n", Kind::Invalid, "max_copies must be at least 1"},
      {"max_copies: x\n", Kind::Yaml,
       "max_copies: invalid type: string \"x\", expected u32 at line 1 column 13"},
      {"# nothing\n", Kind::Yaml, "no YAML document found"},
      {"max_copies: 2 # \xff\n", Kind::Io, "file is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("config.yaml", c.content);
    auto config = Config::load(path);
    if (c.message.empty()) {
      EXPECT_TRUE(config) << c.content << ": " << config.error().message;
      continue;
    }
    ASSERT_FALSE(config) << c.content;
    EXPECT_EQ(config.error().kind, c.kind) << c.content;
    EXPECT_EQ(config.error().message, path.string() + ": " + c.message);
  }
  // A second file shows that load returns the parsed values, here max_copies 2.
  EXPECT_EQ(Config::load(dir.write("two.yaml", "max_copies: 2\n"))->max_copies, 2u);

  const auto missing = dir.path() / "missing.yaml";
  auto error = Config::load(missing).error();
  EXPECT_EQ(error.kind, Kind::Io);
  // For a missing file the message is the path followed by the system's error text.
  EXPECT_EQ(error.message, missing.string() + ": No such file or directory");

  // Passing a directory fails while reading, with the system's text for that case.
  error = Config::load(dir.path()).error();
  EXPECT_EQ(error.kind, Kind::Io);
  EXPECT_EQ(error.message, dir.path().string() + ": Is a directory");
}

TEST(FindConfigPath, SearchesTheWorkingDirectoryThenEtc) {
  TempDir dir;
  CwdGuard cwd(dir.path());

  // An explicit path is taken as it is, even when it does not exist.
  EXPECT_EQ(tp::find_config_path(std::filesystem::path("nowhere/c.yaml")),
            std::filesystem::path("nowhere/c.yaml"));

  // The search falls back to the system path, so on a machine that has that file the not-found
  // checks below cannot hold, and the test is skipped there.
  if (std::filesystem::exists(tp::kSystemConfigPath)) {
    GTEST_SKIP() << tp::kSystemConfigPath << " exists on this machine";
  }
  // The message lists both places tried, in search order: config.yaml relative to the working
  // directory, then the system path.
  const std::string not_found =
      "no config file found (tried config.yaml, /etc/movri/thermal-printer/config.yaml)";
  auto none = tp::find_config_path(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Kind::NotFound);
  EXPECT_EQ(none.error().message, not_found);

  // A directory of that name is not a configuration file.
  std::filesystem::create_directory(dir.path() / "config.yaml");
  // Only a file counts, so a directory named config.yaml is passed over.
  EXPECT_EQ(tp::find_config_path(std::nullopt).error().message, not_found);
  std::filesystem::remove(dir.path() / "config.yaml");

  // A symbolic link to a file counts; a dangling one does not.
  std::filesystem::create_symlink("real.yaml", dir.path() / "config.yaml");
  // The link points at real.yaml, which does not exist yet, so it dangles and is passed over.
  EXPECT_EQ(tp::find_config_path(std::nullopt).error().message, not_found);
  dir.write("real.yaml", "");
  // Once the target exists the link counts, and the result is the relative name, not an absolute
  // path.
  EXPECT_EQ(tp::find_config_path(std::nullopt), std::filesystem::path("config.yaml"));
}

TEST(DiffersBeyondLogging, IgnoresOnlyTheLevel) {
  const Config running;
  struct Case {
    std::function<void(Config&)> change;
    bool differs;
  };
  // Only logging.level is ignored. A password, a cleared templates_dir, a serial, a new printer
  // that operator[] adds with default settings, or a changed max_copies each count as a
  // difference, even when a level change comes with them.
  const Case cases[] = {
      {[](Config&) {}, false},
      {[](Config& c) { c.logging.level = "debug"; }, false},
      {[](Config& c) { c.mqtt.password = "x"; }, true},
      {[](Config& c) { c.templates_dir.reset(); }, true},
      {[](Config& c) { c.printers["main"].match.serial = "1"; }, true},
      {[](Config& c) { c.printers["other"]; }, true},
      {[](Config& c) {
         c.logging.level = "trace";
         c.max_copies = 6;
       },
       true},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the defaults, so changes from earlier cases do not
    // pile up.
    Config next = running;
    c.change(next);
    EXPECT_EQ(tp::differs_beyond_logging(running, next), c.differs);
  }
}

}  // namespace
