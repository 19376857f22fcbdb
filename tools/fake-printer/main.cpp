// fake-printer: a receipt printer on a pseudo-terminal. Prints the device path
// on the first line of standard output, then answers until SIGINT/SIGTERM or
// until it "unplugs" itself.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>

#include "fake_printer/fake_printer.hpp"

int main(int argc, char** argv) {
  tp::fake_printer::Options options;
  std::optional<std::uint64_t> paper_out_after, unplug_bytes, unplug_bands;
  std::optional<std::string> record, link;

  CLI::App app{"A receipt printer on a pseudo-terminal, for tests and client development"};
  app.add_flag("--silent", options.silent, "Answer nothing at all");
  app.add_flag("--cover-open", options.cover_open, "Report the cover open (off-line)");
  app.add_flag("--paper-near-end", options.paper_near_end, "Report the paper roll near its end");
  app.add_flag("--paper-out", options.paper_out, "Report the paper out (off-line)");
  app.add_option("--paper-out-after-bands", paper_out_after,
                 "Run out of paper once N raster bands were received");
  app.add_option("--unplug-after-bytes", unplug_bytes, "Vanish after receiving N bytes");
  app.add_option("--unplug-after-bands", unplug_bands, "Vanish after receiving N raster bands");
  app.add_option("--record", record, "Append every byte received to this file");
  app.add_option("--link", link, "Also make this path a symbolic link to the device");
  CLI11_PARSE(app, argc, argv);

  // Options left unset stay empty optionals, which switch the matching limit off.
  options.paper_out_after_bands = paper_out_after;
  options.unplug_after_bytes = unplug_bytes;
  options.unplug_after_bands = unplug_bands;
  if (record) options.record = *record;

  // Block the stop signals before the answering thread starts so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask, so the thread that start creates never takes SIGINT or SIGTERM
  // either.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto printer = tp::fake_printer::FakePrinter::start(options);
  if (!printer) {
    std::fprintf(stderr, "error: %s\n", printer.error().c_str());
    return 1;
  }
  if (link) {
    std::error_code ec;
    // An existing file at the link path is removed first so create_symlink does not fail on it; an
    // error from the removal is ignored.
    std::filesystem::remove(*link, ec);
    std::filesystem::create_symlink((*printer)->path(), *link, ec);
    if (ec) {
      std::fprintf(stderr, "error: %s: %s\n", link->c_str(), ec.message().c_str());
      return 1;
    }
  }
  // The path is printed and flushed only after the link exists, so a script reading the first line
  // can open either one at once.
  std::printf("%s\n", (*printer)->path().c_str());
  std::fflush(stdout);

  // Waits in 100 ms slices so that a printer which unplugs itself ends the program within one
  // slice, even with no signal.
  const timespec tick{0, 100'000'000};
  while (!(*printer)->unplugged()) {
    // A positive result is the number of a stop signal; timeouts and interruptions return -1, and
    // the loop goes on.
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
  }
  // The link is removed on exit, and the printer's destructor stops its thread when printer goes
  // out of scope.
  if (link) {
    std::error_code ec;
    std::filesystem::remove(*link, ec);
  }
  return 0;
}
