// Runs `render` through the real executable in a temporary working directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// The built program, found under the build directory passed in as TP_BINARY_DIR.
fs::path executable() {
  return fs::path(TP_BINARY_DIR) / "movri-thermal-printer";
}

// Whole file as bytes; a file that can't be opened gives an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// status holds the exit code, or -1 when the child didn't exit normally.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class RenderCommand : public ::testing::Test {
 protected:
  void write(const fs::path& name, const std::string& content) const { temp_.write(name, content); }

  // Runs the executable with `args` in the temporary directory.
  Outcome run(const std::vector<std::string>& args) const {
    // Output goes to two files in the temporary directory and is read back after the child ends,
    // so nothing has to be drained while it runs.
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    const std::string exe = executable().string();
    // argv is built before fork; its pointers into exe and args stay valid in the child's copy of
    // memory, and execv needs the closing nullptr.
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    // The child opens the capture files, moves into the temporary directory, points descriptors 1
    // and 2 at the files and execs; any failure exits with 127 through _exit, which skips the
    // parent's atexit handlers and buffered output.
    if (pid == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::chdir(dir_.c_str()) != 0) ::_exit(127);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    Outcome r;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run killed by a signal reports -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // The symbols of one kind zbarimg finds in a PNG ("qrcode" or "code128").
  std::string scan(const fs::path& png, const std::string& symbology) const {
    // -Sdisable turns every symbology off before the named one is enabled, --raw prints only the
    // data, and stderr is discarded; a failed popen leaves the result empty.
    const std::string command = "zbarimg --raw -q -Sbinary -Sdisable -S" + symbology + ".enable '" +
                                (dir_ / png).string() + "' 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        text.append(buf, n);
      ::pclose(pipe);
    }
    return text;
  }

  // Tests needing zbarimg skip when the shell's command -v can't find it.
  static bool have_zbarimg() { return std::system("command -v zbarimg >/dev/null 2>&1") == 0; }

  // Width and height from the PNG header.
  std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& png) const {
    const std::string bytes = slurp(dir_ / png);
    // Reads 4 bytes big-endian; at() throws if the file is shorter.
    auto be32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(at)) << 24 |
                                        static_cast<unsigned char>(bytes.at(at + 1)) << 16 |
                                        static_cast<unsigned char>(bytes.at(at + 2)) << 8 |
                                        static_cast<unsigned char>(bytes.at(at + 3)));
    };
    // After the 8-byte signature come the IHDR chunk's 4-byte length and 4-byte type, so width
    // starts at byte 16 and height at 20.
    return {be32(16), be32(20)};
  }

  // temp_ must be declared before dir_, since dir_ binds to temp_.path() during construction.
  tp::testing::TempDir temp_{"tp-render"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(RenderCommand, TestPageWithItsSample) {
  // Without -o the output is expected in ticket.png.
  const Outcome r = run({"render", "test-page"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("ticket\\.png \\(576×(\\d+) dots, (\\d+\\.\\d) cm\\)\n")))
      << r.out;
  const auto [w, h] = png_size("ticket.png");
  EXPECT_EQ(w, 576u);
  EXPECT_EQ(m[1].str(), std::to_string(h));
  char cm[32];
  // The reported length is the height over 80 dots per centimetre, printed to one decimal.
  std::snprintf(cm, sizeof cm, "%.1f", h / 80.0);
  EXPECT_EQ(m[2].str(), cm);
  if (!have_zbarimg()) GTEST_SKIP() << "no zbarimg";
  EXPECT_EQ(scan("ticket.png", "qrcode"), "movri-thermal-printer main");
  EXPECT_EQ(scan("ticket.png", "code128"), "TEST-MAIN");
}

TEST_F(RenderCommand, DispenseReceiptSymbolsScanBack) {
  const Outcome r = run({"render", "dispense-receipt", "-o", "receipt.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("receipt.png (576×"));
  if (!have_zbarimg()) GTEST_SKIP() << "no zbarimg";
  EXPECT_EQ(scan("receipt.png", "qrcode"), "f115253c-21e7-4eb5-aba9-08a18d154196");
  EXPECT_EQ(scan("receipt.png", "code128"), "TRK-116-F115253C");
}

TEST_F(RenderCommand, DataFilesAndTemplateFolders) {
  // tall lives only under local, so it needs --templates-dir; taller sets its own width of 384.
  write("local/tall/template.yaml", "id: tall\nblocks: [{space: 1200}]\n");
  write("local/taller/template.yaml", "id: taller\nwidth: 384\nblocks: [{space: 1204}]\n");
  write("data.json", "{\"printer_id\": \"x\"}\n \t\r\n");
  write("two.json", "{\"printer_id\": \"x\"}\n{}\n");
  write("array.json", "[1, 2]");
  write("receipt-b/template.yaml", "id: receipt\nblocks: []\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a prefix when it ends in "…"
  };
  // Lengths follow at 80 dots per cm: 1200 → 15.0, and 1204 → 15.05, printed as 15.1.
  const Case cases[] = {
      {{"render", "tall", "--templates-dir", "local", "-o", "t.png"},
       0,
       "t.png (576×1200 dots, 15.0 cm)\n",
       ""},
      {{"render", "local/taller", "-o", "t.png"}, 0, "t.png (384×1204 dots, 15.1 cm)\n", ""},
      {{"render", "taller", "--templates-dir", "local", "--width", "300"},
       1,
       "",
       "error: template taller needs 384 dots but only 300 are available\n"},
      {{"render", "test-page", "--data", "data.json", "-o", "p.png", "--width", "384"},
       0,
       "p.png (384×…",
       ""},
      {{"render", "test-page", "--data", "two.json"},
       1,
       "",
       "error: two.json: parse error at line 2…"},
      {{"render", "test-page", "--data", "array.json"},
       1,
       "",
       "error: missing required fields: printer_id\n"},
      {{"render", "test-page", "--data", "missing.json"},
       1,
       "",
       "error: missing.json: No such file or directory\n"},
      {{"render", "test-page", "--data", "local"}, 1, "", "error: local: Is a directory\n"},
      {{"render", "test-page", "-o", "nowhere/x.png"},
       1,
       "",
       "error: nowhere/x.png: No such file or directory\n"},
      {{"render", "nope"}, 1, "", "error: no template nope\n"},
      {{"render", "tall"}, 1, "", "error: no template tall\n"},
      {{"render", "receipt-b"},
       1,
       "",
       "error: receipt-b/template.yaml: the file says id \"receipt\" but lives under "
       "\"receipt-b\"\n"},
  };
  for (const Case& c : cases) {
    // Labels each case by template and first option, such as "taller --templates-dir local"; every
    // case has either 2 or at least 4 arguments, so args[3] exists whenever args[2] is read.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] + " " + c.args[3] : ""));
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // Both streams go through the same check; an expected text ending in "…" is matched as a
    // prefix after cutting the marker's UTF-8 byte length.
    for (auto [got, want] : {std::pair{r.out, c.out}, std::pair{r.err, c.err}}) {
      if (want.ends_with("…"))
        EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - std::string("…").size())));
      else
        EXPECT_EQ(got, want);
    }
  }

  // "." names no folder, so its id never matches.
  write("dot/template.yaml", "id: dot\nblocks: []\n");
  const fs::path dot = dir_ / "dot";
  const std::string exe = executable().string();
  // Runs through the shell so the working directory is dot itself and stderr joins the captured
  // output.
  const std::string command = "cd '" + dot.string() + "' && '" + exe + "' render . 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
      out.append(buf, n);
    // pclose returns the wait status, from which WEXITSTATUS takes the exit code.
    EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 1);
  }
  EXPECT_EQ(out, "error: ./template.yaml: the file says id \"dot\" but lives under \"\"\n");
}

}  // namespace
