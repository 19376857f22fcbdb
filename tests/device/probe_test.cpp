/*
 * Exercises the probe command end to end against a fake printer reached through a device path.
 * Each test starts a fake printer with chosen status and identity replies, calls
 * detail::probe_document with a per-test sys root and dev root, and checks the JSON document or
 * the error text. The fixture owns a temporary directory tree and the running fake printer, so
 * both live until the test ends. Later tests build a fake usbmisc tree to cover lookup by USB id,
 * capture stdout for the printing entry point, and spawn the fake-printer executable to check the
 * bytes it recorded.
 */
#include "commands/probe_command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "fake_printer/fake_printer.hpp"

// Passed to posix_spawn so the spawned fake printer inherits this process's environment.
extern char** environ;

namespace tp::commands {
namespace {

namespace fs = std::filesystem;
using fake_printer::FakePrinter;
using fake_printer::Options;
using Bytes = std::vector<std::uint8_t>;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directory unique per run and per test; remove_all
    // clears leftovers of an earlier crashed run before the empty sys/class/usbmisc and dev trees
    // are made.
    dir_ = fs::temp_directory_path() /
           ("tp-probe-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sys" / "class" / "usbmisc");
    fs::create_directories(dir_ / "dev");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Throws rather than asserting so it can return a reference; the printer is kept in printer_ so
  // it keeps answering until the fixture is destroyed.
  FakePrinter& start(Options options = {}) {
    auto started = FakePrinter::start(std::move(options));
    if (!started) throw std::runtime_error(started.error());
    printer_ = std::move(*started);
    return *printer_;
  }

  std::expected<std::string, std::string> probe(const std::string& device) {
    // Points the probe at the fixture's own sys and dev roots, so "auto" lookups never see the
    // host's devices.
    return detail::probe_document(device, dir_ / "sys", dir_ / "dev");
  }

  fs::path dir_;
  std::unique_ptr<FakePrinter> printer_;
};

// Status holds one optional reply per status request, numbered 1 to 4; identity maps each identity
// request byte to a framed reply.
Options cashino(std::array<std::optional<std::uint8_t>, 4> status) {
  Options options;
  options.status = status;
  options.identity = {{0x42, fake_printer::framed("Cashino")},
                      {0x43, fake_printer::framed("EP382")},
                      {0x41, fake_printer::framed("SV2.00.01 20220824_12V")}};
  return options;
}

TEST_F(ProbeTest, PrinterWithPaperNearItsEnd) {
  auto& printer = start(cashino({0x12, 0x12, 0x12, 0x1E}));
  auto doc = probe(printer.path());
  ASSERT_TRUE(doc) << doc.error();
  // The whole document is compared as text, which fixes the key order, the two-space indentation
  // and the lowercase hex of raw_status.
  EXPECT_EQ(*doc, R"({
  "can_print": true,
  "device": ")" + printer.path() +
                      R"(",
  "faults": [],
  "identity": {
    "firmware": "SV2.00.01 20220824_12V",
    "model": "EP382",
    "vendor": "Cashino"
  },
  "paper": "near_end",
  "raw_status": [
    "0x12",
    "0x12",
    "0x12",
    "0x1e"
  ]
})");
  // Only questions were sent: identity in order, then the four status requests.
  EXPECT_EQ(printer.received(),
            (Bytes{0x1D, 0x49, 0x42, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x41, 0x10, 0x04,
                   0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}));
}

TEST_F(ProbeTest, FaultsInTheirFixedOrder) {
  auto& printer = start(cashino({0x1E, 0x36, 0x7A, 0x12}));
  auto doc = probe(printer.path());
  ASSERT_TRUE(doc) << doc.error();
  const auto json = nlohmann::json::parse(*doc);
  // Faults follow a fixed order, the same one decode_status yields, not the order of the replies
  // that carried them.
  EXPECT_EQ(json["can_print"], false);
  EXPECT_EQ(json["faults"],
            nlohmann::json({"cover_open", "paper_out", "cutter", "unrecoverable", "recoverable"}));
  EXPECT_EQ(json["paper"], "out");
  EXPECT_EQ(json["raw_status"], nlohmann::json({"0x1e", "0x36", "0x7a", "0x12"}));
}

TEST_F(ProbeTest, OfflineWithoutFaultsCannotPrint) {
  auto& printer = start(cashino({0x1E, 0x12, 0x12, 0x12}));
  auto doc = probe(printer.path());
  ASSERT_TRUE(doc) << doc.error();
  const auto json = nlohmann::json::parse(*doc);
  // Offline alone blocks printing even with an empty fault list.
  EXPECT_EQ(json["can_print"], false);
  EXPECT_EQ(json["faults"], nlohmann::json::array());
}

TEST_F(ProbeTest, SilentPrinterGivesNulls) {
  Options options;
  options.silent = true;
  auto& printer = start(options);
  auto doc = probe(printer.path());
  ASSERT_TRUE(doc) << doc.error();
  // A printer that never answers is not an error: every field except device becomes null.
  EXPECT_EQ(*doc, R"({
  "can_print": null,
  "device": ")" + printer.path() +
                      R"(",
  "faults": null,
  "identity": {
    "firmware": null,
    "model": null,
    "vendor": null
  },
  "paper": null,
  "raw_status": null
})");
}

TEST_F(ProbeTest, StatusAnsweredOnlyInPartIsAbsent) {
  auto& printer = start(cashino({0x16, 0x12, std::nullopt, 0x12}));
  auto doc = probe(printer.path());
  ASSERT_TRUE(doc) << doc.error();
  const auto json = nlohmann::json::parse(*doc);
  EXPECT_EQ(json["identity"]["model"], "EP382");
  // One unanswered status request nulls every status-derived field, while the identity replies
  // still count.
  EXPECT_TRUE(json["raw_status"].is_null());
  EXPECT_TRUE(json["can_print"].is_null());
}

TEST_F(ProbeTest, PrinterVanishingFailsTheProbe) {
  Options options;
  options.unplug_after_bytes = 4;
  auto& printer = start(options);
  auto doc = probe(printer.path());
  ASSERT_FALSE(doc);
  // Unplugging after four bytes cuts the link during the identity requests; a closed link, unlike
  // silence, fails the whole probe.
  EXPECT_EQ(doc.error(), "printer link closed");
}

TEST_F(ProbeTest, SimIsJustAPath) {
  const auto previous = fs::current_path();
  // "sim" must resolve relative to the empty temp directory; the working directory is restored
  // before asserting so a failure cannot leave it changed for later tests.
  fs::current_path(dir_);
  auto doc = probe("sim");
  fs::current_path(previous);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "No such file or directory");
}

TEST_F(ProbeTest, AutoWithoutAUsbPrinter) {
  auto doc = probe("auto");
  ASSERT_FALSE(doc);
  // The error names the USB vendor and product id the lookup searches for.
  EXPECT_EQ(doc.error(), "no usblp device 0fe6:811e");
}

TEST_F(ProbeTest, AutoFindsThePrinterByItsUsbId) {
  auto& printer = start(cashino({0x16, 0x12, 0x12, 0x12}));
  // Mimics sysfs: lp0's device link points at the interface directory, whose parent holds idVendor
  // and idProduct, and dev/lp0 links to the fake printer.
  const fs::path usb = dir_ / "sys" / "devices" / "1-1";
  fs::create_directories(usb / "1-1:1.0");
  fs::create_directories(dir_ / "sys" / "class" / "usbmisc" / "lp0");
  fs::create_directory_symlink(usb / "1-1:1.0",
                               dir_ / "sys" / "class" / "usbmisc" / "lp0" / "device");
  std::ofstream(usb / "idVendor") << "0fe6\n";
  std::ofstream(usb / "idProduct") << "811e\n";
  fs::create_symlink(printer.path(), dir_ / "dev" / "lp0");
  auto doc = probe("auto");
  ASSERT_TRUE(doc) << doc.error();
  const auto json = nlohmann::json::parse(*doc);
  // The reported device is the path found under dev, not the symlink's target.
  EXPECT_EQ(json["device"], (dir_ / "dev" / "lp0").string());
  EXPECT_EQ(json["can_print"], true);
  EXPECT_EQ(json["paper"], "ok");
}

TEST_F(ProbeTest, PrintsTheDocumentAndANewline) {
  auto& printer = start(cashino({0x16, 0x12, 0x12, 0x12}));
  ::testing::internal::CaptureStdout();
  // The printed output is compared against a second probe of the same printer, whose replies do
  // not change between calls.
  auto done = tp::commands::probe(printer.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(out, *probe(printer.path()) + "\n");
}

// The fake-printer executable, as someone writing a client would run it.
TEST_F(ProbeTest, FakePrinterExecutableReportsACoverOpen) {
  const std::string exe = TP_FAKE_PRINTER_EXE;
  // The executable writes every byte it receives to this file, which is read back after it exits.
  const std::string record = dir_ / "received.bin";
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {exe.c_str(), "--cover-open", "--record", record.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string path;
  char c;
  // The child prints its device path as the first stdout line; closing the write end in the parent
  // lets read return 0 instead of blocking if the child dies before printing it.
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    path.push_back(c);
  ::close(out[0]);

  // The probe runs before the kill because the printer must still be serving; the executable is
  // expected to exit with status 0 on SIGTERM.
  auto doc = probe(path);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(doc) << doc.error();
  const auto json = nlohmann::json::parse(*doc);
  EXPECT_EQ(json["can_print"], false);
  EXPECT_EQ(json["faults"], nlohmann::json({"cover_open"}));
  EXPECT_EQ(json["raw_status"], nlohmann::json({"0x1e", "0x16", "0x12", "0x12"}));
  // Its built-in identity replies differ from those of the options helper above.
  EXPECT_EQ(json["identity"]["model"], "FP-576");
  std::ifstream in(record, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}),
            (Bytes{0x1D, 0x49, 0x42, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x41, 0x10, 0x04,
                   0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04}));
}

}  // namespace
}  // namespace tp::commands
