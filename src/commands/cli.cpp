#include "commands/cli.hpp"

#include <cstdio>

namespace tp::commands {

int run(int, char**) {
  std::fputs("error: not implemented yet\n", stderr);
  return 1;
}

}  // namespace tp::commands
