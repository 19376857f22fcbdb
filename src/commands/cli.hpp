#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "commands/render_command.hpp"

namespace tp::commands {

struct Serve {
  std::optional<std::filesystem::path> config;  // searched for when absent
  bool operator==(const Serve&) const = default;
};

using Render = RenderArgs;

struct Probe {
  std::string device = "auto";
  bool operator==(const Probe&) const = default;
};

using CliCommand = std::variant<Serve, Render, Probe>;

// The parsed command line.
struct Cli {
  CliCommand command;
};

// Parsing ended the process instead of selecting a command: help or version
// (status 0, `output` goes to standard output) or a usage error (status 2,
// `output` goes to standard error).
struct ParseExit {
  int status = 0;
  std::string output;
};

// Parses the arguments; the usage lines show the file name of argv[0].
std::expected<Cli, ParseExit> parse_command_line(int argc, const char* const* argv);

// Parses the command line, runs the chosen subcommand and returns the exit status.
int run(int argc, char** argv);

}  // namespace tp::commands
