#include "commands/cli.hpp"

int main(int argc, char** argv) {
  return tp::commands::run(argc, argv);
}
