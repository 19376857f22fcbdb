#pragma once

// Runs a fuzz target without libFuzzer: every input given (files, or folders
// of files), then mutations of them, either a fixed
// number (deterministic, for CI) or for a number of seconds with a fresh seed.
// An input that crashes a sanitizer build is written to fuzz-crash.bin first.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/common_interface_defs.h>)
#include <sanitizer/common_interface_defs.h>
#define FUZZ_DEATH_CALLBACK 1
#endif

namespace fuzz {

using Target = void (*)(std::string_view);

inline std::string mutate(const std::string& base, const std::string& other,
                          std::span<const char* const> pieces, std::mt19937& rng) {
  std::string s = base;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < edits; ++k) {
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 4:
        if (!other.empty()) s.insert(pos, other.substr(rng() % other.size(), 1 + rng() % 40));
        break;
      case 0:
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 3);
        break;
      case 1:
        s.insert(pos, pieces[rng() % pieces.size()]);
        break;
      case 2:
        if (pos < s.size()) s[pos] = static_cast<char>(rng() % 256);
        break;
      default: {
        std::size_t from = s.empty() ? 0 : rng() % s.size();
        s.insert(pos, s.substr(from, rng() % 12));
      }
    }
  }
  return s;
}

inline bool read_input(const std::filesystem::path& path, std::vector<std::string>& inputs) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
    for (const auto& file : files) {
      if (!read_input(file, inputs)) return false;
    }
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path.string() << "\n";
    return false;
  }
  inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

inline std::string current_input;
// Bumped before each input; the watchdog sees an input that takes too long.
inline std::atomic<std::uint64_t> generation{0};

inline void save_current() {
  std::ofstream("fuzz-crash.bin", std::ios::binary) << current_input;
}

inline void save_and_die(int signal) {
  save_current();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

inline int run(int argc, char** argv, std::span<const char* const> pieces, Target target) {
  std::vector<std::string> inputs;
  long mutations = 2000;
  long seconds = 0;
  long timeout = 10;
  unsigned seed = 12345;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mutations") == 0 && i + 1 < argc) {
      mutations = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::strtol(argv[++i], nullptr, 10);
      seed = std::random_device{}();
    } else if (std::strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
      timeout = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (!read_input(argv[i], inputs)) {
      return 1;
    }
  }
  if (inputs.empty()) {
    std::cerr << "no inputs: give corpus files or folders\n";
    return 1;
  }
  std::signal(SIGABRT, save_and_die);
  std::signal(SIGSEGV, save_and_die);
#ifdef FUZZ_DEATH_CALLBACK
  __sanitizer_set_death_callback(save_current);
#endif
  // Like libFuzzer's -timeout: one input running longer than `timeout`
  // seconds is a finding (a hang or runaway work), saved and aborted on.
  std::thread([timeout] {
    std::uint64_t seen = generation.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(timeout));
      const std::uint64_t now = generation.load();
      if (now == seen) {
        std::cerr << "an input took more than " << timeout << " s: fuzz-crash.bin\n";
        std::abort();
      }
      seen = now;
    }
  }).detach();
  for (const auto& input : inputs) {
    current_input = input;
    ++generation;
    target(input);
  }
  std::mt19937 rng(seed);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long done = 0;
  for (;; ++done) {
    if (seconds > 0 ? std::chrono::steady_clock::now() >= until : done >= mutations) break;
    std::string next = mutate(inputs[static_cast<std::size_t>(done) % inputs.size()],
                              inputs[rng() % inputs.size()], pieces, rng);
    current_input = next;
    ++generation;
    target(next);
  }
  std::cout << "ran " << inputs.size() << " inputs and " << done << " mutations (seed " << seed
            << ")\n";
  return 0;
}

}  // namespace fuzz

// The two entry points of a fuzz target: libFuzzer's, and (unless built for
// libFuzzer) a main() that runs the driver above with `pieces` for mutations.
#ifdef TP_LIBFUZZER
#define TP_FUZZ_MAIN(pieces, target)
#else
#define TP_FUZZ_MAIN(pieces, target)              \
  int main(int argc, char** argv) {               \
    return fuzz::run(argc, argv, pieces, target); \
  }
#endif
#define TP_FUZZ_TARGET(pieces, target)                                                \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    target(std::string_view(reinterpret_cast<const char*>(data), size));              \
    return 0;                                                                         \
  }                                                                                   \
  TP_FUZZ_MAIN(pieces, target)
