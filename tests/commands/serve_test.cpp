// Runs the executable as a real process and reads what it writes through pipes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "support/temp_dir.hpp"

// Gives access to the test's own environment, which is copied into the child minus the log
// settings.
extern char** environ;

namespace {

using tp::testing::TempDir;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The message when neither ./config.yaml nor the system-wide file exists. The tests expect it on
// standard output.
const std::string kNotFound =
    "movri_thermal_printer: no config file found (tried config.yaml, "
    "/etc/movri/thermal-printer/config.yaml)";

std::filesystem::path executable() {
  // TP_BINARY_DIR comes from the build. The tests run the built binary as a separate process.
  return std::filesystem::path(TP_BINARY_DIR) / "movri-thermal-printer";
}

// The read end of a pipe, read line by line.
class Reader {
 public:
  // Takes ownership of the descriptor and closes it on destruction. Copying is deleted, so the
  // descriptor is closed only once.
  explicit Reader(int fd) : fd_(fd) {}
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads lines until one contains `text`; nullopt at end of file.
  std::optional<std::string> line_with(std::string_view text) {
    // Non-matching lines are consumed and dropped, so a later search starts after the matching
    // line. The result is nullopt when the writer closes its end before such a line arrives.
    for (;;) {
      auto line = next_line();
      if (!line) return std::nullopt;
      if (line->find(text) != std::string::npos) return line;
    }
  }

  // Reads to end of file, so it blocks until the child closes its end, normally by exiting. It
  // returns only what line searches have not consumed.
  std::string rest() {
    while (fill()) {
    }
    std::string out = buffer_.substr(pos_);
    pos_ = buffer_.size();
    return out;
  }

  // Everything read so far, for failure messages.
  const std::string& seen() const { return buffer_; }

 private:
  // A line is returned without its '\n'. Text after the last newline at end of file never comes
  // back as a line, but remains for rest.
  std::optional<std::string> next_line() {
    for (;;) {
      // pos_ marks how much of the buffer has been consumed. buffer_ is never trimmed, which lets
      // seen() show everything read.
      const auto end = buffer_.find('\n', pos_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(pos_, end - pos_);
        pos_ = end + 1;
        return line;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // One successful read per call. It returns false on end of file or a read error, and retries
  // only when a signal interrupts the read.
  bool fill() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// One run of the executable with its standard output and error captured.
class Process {
 public:
  Process(std::vector<std::string> args, const std::filesystem::path& cwd) {
    const std::string program = executable().string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child's log must not depend on the caller's environment.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // PRINTER_LOG and NO_COLOR from the caller are dropped, and NO_COLOR=1 is added. This
      // follows the common convention for asking a program for uncoloured output.
      if (!entry.starts_with("PRINTER_LOG=") && !entry.starts_with("NO_COLOR=")) {
        env_strings.emplace_back(entry);
      }
    }
    env_strings.emplace_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& e : env_strings)
      envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    int err[2];
    // O_CLOEXEC closes the pipe descriptors at execve. The dup2 copies onto descriptors 1 and 2
    // are not close-on-exec, so only those reach the new program.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    const std::string dir = cwd.string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Any failure in the child, including execve below, ends it with status 127, which the
      // parent sees through wait.
      if (::chdir(dir.c_str()) != 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) _exit(127);
      ::execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The write ends were closed just above in the parent. Without that, the readers would never
    // see end of file after the child exits.
    out_.emplace(out[0]);
    err_.emplace(err[0]);
  }

  // A child still running when the object is destroyed, for example after a failed assertion, is
  // killed and reaped.
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  Reader& out() { return *out_; }
  Reader& err() { return *err_; }
  void signal(int number) { ::kill(pid_, number); }

  // The exit status, or -signal when a signal ended the process.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Setting -1 stops the destructor from killing or waiting again.
    pid_ = -1;
    // For example, a process ended by SIGKILL yields -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::optional<Reader> out_;
  std::optional<Reader> err_;
};

// For each signal, the test waits for the start line, sends the signal, then expects the matching
// log line, status 0 and empty standard error. found_in_cwd chooses between the default lookup of
// config.yaml and an explicit path; the start line shows the path as it was found or given.
TEST(Serve, RunsUntilASignalAndExitsWithZero) {
  struct Case {
    int signal;
    bool found_in_cwd;  // else given on the command line
    std::string logged;
  };
  const Case cases[] = {
      {SIGTERM, false, "movri_thermal_printer: received SIGTERM"},
      {SIGINT, true, "movri_thermal_printer: received SIGINT"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto file = dir.write("config.yaml", "max_copies: 2\nprinters: {main: {device: sim}}\n");
    const std::string shown = c.found_in_cwd ? "config.yaml" : file.string();
    Process serve(c.found_in_cwd ? std::vector<std::string>{"serve"}
                                 : std::vector<std::string>{"serve", file.string()},
                  dir.path());

    auto start = serve.out().line_with("movri_thermal_printer: starting movri-thermal-printer");
    ASSERT_TRUE(start) << serve.out().seen() << serve.err().rest();
    EXPECT_THAT(*start, HasSubstr(" config=" + shown));
    EXPECT_THAT(*start, HasSubstr(" version=\"0.1.0\""));

    // The signal is sent only after the start line has been read.
    serve.signal(c.signal);
    EXPECT_TRUE(serve.out().line_with(c.logged)) << serve.out().seen();
    EXPECT_EQ(serve.wait(), 0);
    // The child has been reaped by now, so its stderr pipe is closed and rest returns at once.
    EXPECT_EQ(serve.err().rest(), "");
  }
}

TEST(Serve, ConfigurationFailuresAreLoggedWithStatusOne) {
  // Cases that need no configuration to be found are skipped when the system-wide file exists,
  // because the lookup would then find it.
  const bool etc_config = std::filesystem::exists("/etc/movri/thermal-printer/config.yaml");
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const TempDir&)> prepare;  // returns the arguments
    std::function<std::string(const TempDir&)> logged;
    bool needs_no_etc_config;
  };
  const Case cases[] = {
      {"explicit file missing",
       [](const TempDir&) {
         return std::vector<std::string>{"serve", "missing.yaml"};
       },
       [](const TempDir&) {
         return std::string("movri_thermal_printer: missing.yaml: No such file or directory");
       },
       false},
      {"explicit file invalid",
       [](const TempDir& d) {
         // The file is passed by full path, so the logged message names that path. In the
         // missing-file case the name is logged exactly as given.
         return std::vector<std::string>{"serve", d.write("c.yaml", "max_copies: 0\n").string()};
       },
       [](const TempDir& d) {
         return "movri_thermal_printer: " + (d.path() / "c.yaml").string() +
                ": max_copies must be at least 1";
       },
       false},
      {"no file anywhere", [](const TempDir&) { return std::vector<std::string>{"serve"}; },
       [](const TempDir&) { return kNotFound; }, true},
      {"config.yaml is a directory",
       [](const TempDir& d) {
         // A directory named config.yaml is not taken as a config file, so the run ends with the
         // same message as when no file exists.
         std::filesystem::create_directory(d.path() / "config.yaml");
         return std::vector<std::string>{"serve"};
       },
       [](const TempDir&) { return kNotFound; }, true},
  };
  for (const auto& c : cases) {
    if (c.needs_no_etc_config && etc_config) {
      std::cout << "skipped \"" << c.name << "\": /etc/movri/thermal-printer/config.yaml exists\n";
      continue;
    }
    TempDir dir;
    Process serve(c.prepare(dir), dir.path());
    EXPECT_TRUE(serve.out().line_with(c.logged(dir))) << c.name << "\n" << serve.out().seen();
    // The service must stop before logging its start line. Its errors are log lines on standard
    // output, and standard error stays empty.
    EXPECT_THAT(serve.out().rest(), ::testing::Not(HasSubstr("starting"))) << c.name;
    EXPECT_EQ(serve.err().rest(), "") << c.name;
    EXPECT_EQ(serve.wait(), 1) << c.name;
  }
}

TEST(Executable, StatusAndStreamOfEachOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts;  // expected start of standard output ("" = empty)
    std::string err_starts;  // expected start of standard error ("" = empty)
  };
  // Usage errors and the no-argument help go to standard error with status 2. Version and help go
  // to standard output with status 0. Failures of render and probe go to standard error with
  // status 1.
  const Case cases[] = {
      {{}, 2, "", "MQTT print service for ESC/POS thermal printers\n"},
      {{"render", "t", "--width", "-1"}, 2, "", "--width"},
      {{"--version"}, 0, "movri-thermal-printer 0.1.0\n", ""},
      {{"help", "serve"}, 0, "Run the service\n", ""},
      // failures of the one-shot commands are one "error: " line
      {{"render", "/nonexistent/template-folder"}, 1, "", "error: "},
      {{"probe", "--device", "/nonexistent/lp9"}, 1, "", "error: "},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    Process run(c.args, dir.path());
    // Both streams are read to end of file before the status is collected.
    const std::string out = run.out().rest();
    const std::string err = run.err().rest();
    EXPECT_EQ(run.wait(), c.status) << name;
    if (c.out_starts.empty()) {
      EXPECT_EQ(out, "") << name;
    } else {
      EXPECT_THAT(out, StartsWith(c.out_starts)) << name;
    }
    if (c.err_starts.empty()) {
      EXPECT_EQ(err, "") << name;
    } else {
      EXPECT_THAT(err, StartsWith(c.err_starts)) << name;
    }
    if (c.status == 1) {
      // The only newline must be the last character, so the failure is exactly one line.
      EXPECT_EQ(err.find('\n'), err.size() - 1) << name << ": " << err;
    }
  }
}

}  // namespace
