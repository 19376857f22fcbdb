/*
 * Runs a simulated receipt printer on a pseudo-terminal: start opens and configures the
 * master/slave pair, then launches a thread that runs State::run, while FakePrinter's methods,
 * called from other threads, share State under its mutex. The thread polls the master for client
 * bytes and an eventfd for wake-ups. Client bytes go through take, which records them, feeds the
 * command parser, updates the counters and collects status or identity replies to write once the
 * lock is released. send, unplug and the destructor set flags or fill the outbox and then poke the
 * eventfd. When the loop ends, both terminal ends are closed, gone is set and waiters on changed
 * are woken.
 */
#include "fake_printer/fake_printer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "simulator/command_parser.hpp"

namespace tp::fake_printer {
namespace {

// Builds the message from the failing call's name and the current errno text, so it must run
// before anything else can change errno.
std::string failure(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// Closes only a valid descriptor and then resets it to -1, so the second close that run and ~State
// both make does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// Returns one chunk with no delay: for "FP-576" the bytes are 5F, the six text bytes and 00, eight
// bytes in all.
std::vector<Chunk> framed(const std::string& text) {
  Chunk chunk;
  chunk.bytes.push_back(0x5F);
  chunk.bytes.insert(chunk.bytes.end(), text.begin(), text.end());
  chunk.bytes.push_back(0x00);
  return {chunk};
}

struct FakePrinter::State {
  Options options;
  std::string path;
  // Master end: the thread reads client bytes from it and writes replies to it; start makes it
  // non-blocking.
  int master = -1;
  int slave = -1;  // held so the master never sees a hang-up between clients
  // eventfd that poke writes to, so a poll in run or write_all returns.
  int wake = -1;
  // Descriptor of the record file, or -1 when no record path was given.
  int record = -1;

  // Guards received, counters, outbox, options and the three flags below; changed is signalled
  // after each piece taken and when the thread ends.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::uint8_t> received;
  Counters counters;
  std::deque<std::vector<std::uint8_t>> outbox;
  // unplug_requested and stopping ask the thread to end; gone is set only by the thread, once the
  // terminal is closed.
  bool unplug_requested = false;
  bool stopping = false;
  bool gone = false;

  simulator::CommandParser parser;  // used by the thread only
  std::thread thread;

  ~State() {
    close_fd(master);
    close_fd(slave);
    close_fd(wake);
    close_fd(record);
  }

  // Adds 1 to the eventfd counter; pokes made before the thread reads it add up and are cleared by
  // one read, and the write result is ignored.
  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }

  // Writes everything unless the terminal vanished or we are stopping.
  void write_all(std::span<const std::uint8_t> bytes) {
    // A partial write advances the span; a full terminal gives EAGAIN, since the master is
    // non-blocking, and waits in poll for room or a poke.
    while (!bytes.empty() && master >= 0) {
      const ssize_t n = ::write(master, bytes.data(), bytes.size());
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      // Any other error drops the rest of the bytes without reporting it.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd fds[2] = {{master, POLLOUT, 0}, {wake, POLLIN, 0}};
      ::poll(fds, 2, -1);
      // After each wait, a stop request ends the write, so a destructor's poke can end a write to
      // a terminal nobody reads.
      std::lock_guard lock(mutex);
      if (stopping) return;
    }
  }

  void send_chunks(const std::vector<Chunk>& chunks) {
    for (const auto& chunk : chunks) {
      // The delay is slept on the answering thread before the chunk's bytes, so no client input is
      // read meanwhile.
      if (chunk.delay.count() > 0) std::this_thread::sleep_for(chunk.delay);
      write_all(chunk.bytes);
    }
  }

  // Returns nullopt when the configured entry for n is empty; otherwise ORs extra bits onto it for
  // the cover and paper switches, with paper out true from the flag or, with paper_out_after_bands
  // = 3, from the third counted band on.
  std::optional<std::uint8_t> status_reply(std::uint8_t n) const {
    // Requests outside 1..4 get the fixed byte 0x12, with no switches applied.
    if (n < 1 || n > 4) return 0x12;
    auto reply = options.status[n - 1];
    if (!reply) return reply;
    const bool paper_out = options.paper_out || (options.paper_out_after_bands &&
                                                 counters.bands >= *options.paper_out_after_bands);
    std::uint8_t b = *reply;
    if (n == 1 && (options.cover_open || paper_out)) b |= 0x08;
    if (n == 2 && options.cover_open) b |= 0x04;
    if (n == 2 && paper_out) b |= 0x20;
    // For n == 4, the paper-out bits include the near-end bits, so the result is the same whether
    // or not paper_near_end is also on.
    if (n == 4 && options.paper_near_end) b |= 0x0C;
    if (n == 4 && paper_out) b |= 0x6C;  // a real roll reads near end and end together
    return b;
  }

  // Handles one piece read from the terminal; false once the printer vanished.
  bool take(std::span<const std::uint8_t> bytes) {
    // Replies are collected under the lock and sent only after it is released, so blocking writes
    // and chunk delays never hold the mutex the getters need.
    std::vector<std::vector<Chunk>> replies;
    bool vanish = false;
    {
      std::lock_guard lock(mutex);
      // With a limit of 10, 8 bytes already counted and 5 arriving, room is 2, so only 2 bytes are
      // kept and vanish is set; a piece that reaches the limit exactly also sets vanish.
      if (options.unplug_after_bytes) {
        const auto room = *options.unplug_after_bytes - counters.bytes;
        if (bytes.size() >= room) {
          bytes = bytes.first(static_cast<std::size_t>(room));
          vanish = true;
        }
      }
      received.insert(received.end(), bytes.begin(), bytes.end());
      counters.bytes += bytes.size();
      // Each piece is recorded as read, before parsing; short writes or errors are ignored.
      if (record >= 0) [[maybe_unused]]
        auto n = ::write(record, bytes.data(), bytes.size());
      // Counters are updated before each command is acted on, so the band limit check below sees a
      // count that includes this band.
      parser.feed(bytes, [&](const simulator::Command& command) {
        using Kind = simulator::Command::Kind;
        counters.count(command);
        switch (command.kind) {
          case Kind::Band:
            // With unplug_after_bands = 2, the second band sets vanish, but the rest of the piece
            // is still parsed.
            if (options.unplug_after_bands && counters.bands >= *options.unplug_after_bands) {
              vanish = true;
            }
            break;
          case Kind::Status: {
            // Silent mode only suppresses replies; the command has already been counted.
            if (options.silent) break;
            std::vector<Chunk> reply;
            if (!options.status_prefix.empty()) reply.push_back({options.status_prefix});
            if (auto b = status_reply(command.n)) reply.push_back({{*b}});
            // A reply is queued only when it holds more than the prefix, so an unanswered status
            // request sends nothing, not even the prefix.
            if (reply.size() > (options.status_prefix.empty() ? 0u : 1u)) {
              replies.push_back(std::move(reply));
            }
            break;
          }
          case Kind::Identity: {
            if (options.silent) break;
            if (auto it = options.identity.find(command.n); it != options.identity.end()) {
              replies.push_back(it->second);
            }
            break;
          }
          default:
            break;
        }
      });
    }
    // Waiters wake after every piece, even one with no complete command; their predicate decides
    // whether they return.
    changed.notify_all();
    // Requests complete before the printer vanished are still answered.
    for (const auto& reply : replies) {
      send_chunks(reply);
    }
    // false makes run leave its loop and close the terminal.
    return !vanish;
  }

  void run() {
    std::vector<std::uint8_t> buffer(4096);
    for (;;) {
      pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
      // A poll failure other than EINTR ends the loop just like an unplug.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // Reading the eventfd resets its counter, so one read clears all pending pokes.
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake, &count, sizeof count);
        std::deque<std::vector<std::uint8_t>> out;
        {
          std::lock_guard lock(mutex);
          // Stop and unplug leave before the swap, so anything still in the outbox is never
          // written.
          if (stopping || unplug_requested) break;
          // The queue is taken whole under the lock and written outside it, so send never waits
          // for the terminal.
          out.swap(outbox);
        }
        for (const auto& bytes : out)
          write_all(bytes);
      }
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        // A read of 0 bytes or EAGAIN leaves the loop running, and it polls again.
        if (n > 0 && !take(std::span(buffer.data(), static_cast<std::size_t>(n)))) break;
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      }
    }
    // Unplugged: close both sides of the terminal so every client fd hangs up.
    {
      // gone is set under the mutex that wait_until's predicate reads, and the notify that follows
      // releases waiters in wait_until and unplug.
      std::lock_guard lock(mutex);
      close_fd(master);
      close_fd(slave);
      gone = true;
    }
    changed.notify_all();
  }
};

FakePrinter::FakePrinter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Each failure returns early and the State's destructor closes any descriptors already opened; the
// thread starts only after every step has succeeded, so a failed start never leaves a thread to
// join.
std::expected<std::unique_ptr<FakePrinter>, std::string> FakePrinter::start(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  State& s = *state;
  // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
  s.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.master < 0) return std::unexpected(failure("posix_openpt"));
  if (::grantpt(s.master) != 0) return std::unexpected(failure("grantpt"));
  if (::unlockpt(s.master) != 0) return std::unexpected(failure("unlockpt"));
  char name[128];
  // The slave name, such as /dev/pts/N, is the path clients open; a name that does not fit the 128
  // bytes is reported as a ptsname_r failure.
  if (::ptsname_r(s.master, name, sizeof name) != 0) return std::unexpected(failure("ptsname_r"));
  s.path = name;
  // Terminal attributes belong to the terminal rather than to this descriptor, so clients that
  // open the path later see the raw mode set below.
  s.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s.slave < 0) return std::unexpected(failure("open"));
  // Raw mode: bytes pass unchanged (no "\n" to "\r\n", no echo, no signals).
  termios tio{};
  if (::tcgetattr(s.slave, &tio) != 0) return std::unexpected(failure("tcgetattr"));
  ::cfmakeraw(&tio);
  if (::tcsetattr(s.slave, TCSANOW, &tio) != 0) return std::unexpected(failure("tcsetattr"));
  // With the master non-blocking, run and write_all get EAGAIN on an empty or full terminal and
  // wait in poll rather than in read or write.
  if (::fcntl(s.master, F_SETFL, ::fcntl(s.master, F_GETFL) | O_NONBLOCK) != 0) {
    return std::unexpected(failure("fcntl"));
  }
  s.wake = ::eventfd(0, EFD_CLOEXEC);
  if (s.wake < 0) return std::unexpected(failure("eventfd"));
  if (s.options.record) {
    // The record file is truncated at start, so it holds only this printer's bytes.
    s.record = ::open(s.options.record->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (s.record < 0)
      return std::unexpected(s.options.record->string() + ": " + std::strerror(errno));
  }
  // The lambda captures State by reference; this holds because the heap block moves into
  // FakePrinter without being relocated, and the destructor joins the thread before that block is
  // freed.
  s.thread = std::thread([&s] { s.run(); });
  return std::unique_ptr<FakePrinter>(new FakePrinter(std::move(state)));
}

// stopping is set before the poke so the woken thread sees it in run or in write_all; the join
// must finish before state_ and the thread's descriptors are destroyed.
FakePrinter::~FakePrinter() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->poke();
  if (state_->thread.joinable()) state_->thread.join();
}

const std::string& FakePrinter::path() const {
  return state_->path;
}

void FakePrinter::send(std::vector<std::uint8_t> bytes) {
  {
    std::lock_guard lock(state_->mutex);
    state_->outbox.push_back(std::move(bytes));
  }
  state_->poke();
}

void FakePrinter::unplug() {
  {
    std::lock_guard lock(state_->mutex);
    state_->unplug_requested = true;
  }
  state_->poke();
  // The predicate never holds, so this blocks until the thread has set gone or the default limit
  // has passed.
  wait_until([](const Counters&) { return false; });
}

bool FakePrinter::unplugged() const {
  std::lock_guard lock(state_->mutex);
  return state_->gone;
}

// The setters take effect on the next request, because take and status_reply read options under
// the same mutex.
void FakePrinter::set_silent(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->options.silent = on;
}
void FakePrinter::set_cover_open(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->options.cover_open = on;
}
void FakePrinter::set_paper_near_end(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->options.paper_near_end = on;
}
void FakePrinter::set_paper_out(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->options.paper_out = on;
}
void FakePrinter::set_status(std::uint8_t n, std::optional<std::uint8_t> reply) {
  // An n outside 1..4 is ignored, matching the index range status_reply uses.
  if (n < 1 || n > 4) return;
  std::lock_guard lock(state_->mutex);
  state_->options.status[n - 1] = reply;
}

// Returns a copy, so the caller can inspect it while the thread keeps appending.
std::vector<std::uint8_t> FakePrinter::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

Counters FakePrinter::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

// The wait ends when gone or done holds; the trailing done call turns an end caused only by
// vanishing into false, and wait_for already yields false on timeout.
bool FakePrinter::wait_until(const std::function<bool(const Counters&)>& done,
                             std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    return state_->gone || done(state_->counters);
  }) && done(state_->counters);
}

}  // namespace tp::fake_printer
