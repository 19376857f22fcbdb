#pragma once

namespace tp::commands {

// Parses the command line, runs the chosen subcommand and returns the exit status.
int run(int argc, char** argv);

}  // namespace tp::commands
