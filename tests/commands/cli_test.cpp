/*
 * Tests parse_command_line, which returns either a Cli holding one Serve, Probe or Render command,
 * or a ParseExit carrying an exit status and the text to show. The parse helper puts a program
 * name in front of the arguments as argv[0]. Status 2 marks usage errors; status 0 marks help or
 * version output. The tests check values, statuses and substrings of the text rather than whole
 * screens.
 */
#include "commands/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tp::commands::Cli;
using tp::commands::ParseExit;
using tp::commands::Probe;
using tp::commands::Render;
using tp::commands::Serve;

std::expected<Cli, ParseExit> parse(std::vector<const char*> args,
                                    const char* program = "movri-thermal-printer") {
  // The vector's data is passed as argv, so the strings must outlive the call, which the by-value
  // args does.
  args.insert(args.begin(), program);
  return tp::commands::parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLine, SelectsTheSubcommandWithItsArguments) {
  auto cli = parse({"serve"});
  ASSERT_TRUE(cli);
  // With no file given, Serve equals a default-constructed one, so its config keeps its default.
  EXPECT_EQ(std::get<Serve>(cli->command), Serve{});

  // Path text with spaces and ".." is kept exactly as written, not normalised.
  cli = parse({"serve", "./conf/../my config.yaml"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(std::get<Serve>(cli->command).config,
            std::filesystem::path("./conf/../my config.yaml"));

  cli = parse({"probe"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(std::get<Probe>(cli->command).device, "auto");

  cli = parse({"probe", "--device", "/dev/usb/lp0"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(std::get<Probe>(cli->command).device, "/dev/usb/lp0");

  cli = parse({"render", "receipt"});
  ASSERT_TRUE(cli);
  const auto& defaults = std::get<Render>(cli->command);
  EXPECT_EQ(defaults.template_name, "receipt");
  EXPECT_EQ(defaults.data, std::nullopt);
  EXPECT_EQ(defaults.output, "ticket.png");
  EXPECT_EQ(defaults.templates_dir, std::nullopt);
  // Render defaults: no data file, output ticket.png, no templates directory, and width 576.
  EXPECT_EQ(defaults.width, 576u);

  // Options may come before the positional template, and -o is the short form of --output.
  cli = parse({"render", "--data", "job.json", "-o", "out/a.png", "--templates-dir", "tpl",
               "--width", "384", "./my-template/"});
  ASSERT_TRUE(cli);
  const auto& given = std::get<Render>(cli->command);
  EXPECT_EQ(given.template_name, "./my-template/");
  EXPECT_EQ(given.data, std::filesystem::path("job.json"));
  EXPECT_EQ(given.output, "out/a.png");
  EXPECT_EQ(given.templates_dir, std::filesystem::path("tpl"));
  EXPECT_EQ(given.width, 384u);

  // Options may also follow the template and take their value after '='.
  cli = parse({"render", "x", "--output=b.png"});
  ASSERT_TRUE(cli);
  EXPECT_EQ(std::get<Render>(cli->command).output, "b.png");
}

TEST(CommandLine, WidthIsADecimalU32) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> width;  // none: usage error
  };
  // Only plain decimal digits within the u32 range are accepted. Leading zeros are fine, but signs
  // (even "-0"), hex, suffixes, spaces, exponents and anything above 4294967295 are usage errors.
  const Case cases[] = {
      {"0", 0u},
      {"576", 576u},
      {"010", 10u},
      {"4294967295", 4294967295u},
      {"4294967296", {}},
      {"-5", {}},
      {"-0", {}},
      {"+5", {}},
      {"0x10", {}},
      {"12px", {}},
      {"abc", {}},
      {"", {}},
      {" 8", {}},
      {"1e3", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    // The --width=value form makes values such as "-5" or "" arrive as the option's value instead
    // of being read as separate arguments.
    const std::string option = std::string("--width=") + c.text;
    auto cli = parse({"render", "t", option.c_str()});
    if (c.width) {
      ASSERT_TRUE(cli) << c.text << ": " << cli.error().output;
      EXPECT_EQ(std::get<Render>(cli->command).width, *c.width);
    } else {
      ASSERT_FALSE(cli) << c.text;
      EXPECT_EQ(cli.error().status, 2) << c.text;
      // The message must name the option that failed.
      EXPECT_THAT(cli.error().output, HasSubstr("--width")) << c.text;
    }
  }
  // The separate-argument form takes the same path.
  auto cli = parse({"render", "t", "--width", "abc"});
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().status, 2);
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<const char*>> cases = {
      {},                               // nothing at all
      {"bogus"},                        // unknown subcommand
      {"render"},                       // TEMPLATE missing
      {"render", "a", "b"},             // one template only
      {"render", "t", "--colour"},      // unknown option
      {"render", "t", "-o"},            // option without its value
      {"serve", "a.yaml", "b.yaml"},    // one configuration file only
      {"serve", "--config", "a.yaml"},  // the file is positional
      {"probe", "/dev/usb/lp0"},        // the device is an option
      {"serve", "-V"},                  // version only on the program
      {"help", "nope"},                 // help on an unknown subcommand
  };
  for (const auto& args : cases) {
    auto cli = parse(args);
    ASSERT_FALSE(cli) << ::testing::PrintToString(args);
    EXPECT_EQ(cli.error().status, 2) << ::testing::PrintToString(args);
    EXPECT_FALSE(cli.error().output.empty());
  }
  // With no arguments the help itself is the message.
  auto none = parse({});
  // The description line comes before "Usage: ", so the whole top-level help is shown, not a short
  // error.
  EXPECT_THAT(none.error().output,
              StartsWith("MQTT print service for ESC/POS thermal printers\nUsage: "));
}

TEST(CommandLine, HelpAndVersionEndWithStatusZero) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> shows;
  };
  const std::string top = "MQTT print service for ESC/POS thermal printers\n";
  // Version flags, help flags, the help subcommand and per-subcommand help all end with status 0.
  // Each case lists substrings that must appear. "help render" shows the same usage as "render
  // -h".
  const Case cases[] = {
      {{"-V"}, {"movri-thermal-printer 0.1.0\n"}},
      {{"--version"}, {"movri-thermal-printer 0.1.0\n"}},
      {{"-h"}, {top, "Usage: tp [OPTIONS] SUBCOMMAND", "serve", "Run the service", "help"}},
      {{"--help"}, {top, "render", "Render a template to PNG, exactly as it would print"}},
      {{"help"}, {top, "probe", "Query a printer's identity and status and print them as JSON"}},
      {{"serve", "--help"},
       {"Usage: tp serve [OPTIONS] [CONFIG]",
        "config.yaml (default: ./config.yaml, then /etc/movri/thermal-printer/config.yaml)"}},
      {{"render", "-h"},
       {"Render a template to PNG, exactly as it would print\n",
        "Usage: tp render [OPTIONS] TEMPLATE",
        "A template id (bundled or under --templates-dir) or a template folder", "--data DATA",
        "Job data as JSON; defaults to the template's `sample`", "-o,--output OUTPUT=ticket.png",
        "--templates-dir TEMPLATES_DIR", "--width WIDTH=576", "Printer width in dots"}},
      {{"help", "render"}, {"Usage: tp render [OPTIONS] TEMPLATE", "--width WIDTH=576"}},
      {{"help", "probe"},
       {"Usage: tp probe [OPTIONS]", "--device DEVICE=auto",
        "`auto` (by the default USB id) or a device path"}},
      {{"probe", "-h"}, {"--device DEVICE=auto"}},
  };
  for (const auto& c : cases) {
    // A full path is used as argv[0] here. The expected texts still use the fixed names shown in
    // each case.
    auto cli = parse(c.args, "/usr/local/bin/tp");
    ASSERT_FALSE(cli) << ::testing::PrintToString(c.args);
    EXPECT_EQ(cli.error().status, 0) << ::testing::PrintToString(c.args);
    for (const auto& text : c.shows) {
      EXPECT_THAT(cli.error().output, HasSubstr(text)) << ::testing::PrintToString(c.args);
    }
  }
  // The version output is exactly one line, with nothing before or after it.
  EXPECT_EQ(parse({"-V"}).error().output, "movri-thermal-printer 0.1.0\n");
}

}  // namespace
