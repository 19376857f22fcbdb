/*
 * Tunes the allocator, then runs the command line and returns its exit status.
 */
#include "commands/cli.hpp"
#include "util/allocator.hpp"

int main(int argc, char** argv) {
  tp::util::tune_allocator_for_canvases();
  return tp::commands::run(argc, argv);
}
