/*
 * Runs a simulated printer behind one end of an in-memory pipe. start_simulator spawns a detached
 * task that owns a Session and the far end; the session reads bytes, feeds them to its own
 * CommandParser, answers status and identity requests through the pipe, and records every byte and
 * command in the shared SimPrinter counters under its mutex. The session ends when the pipe
 * reports end of stream or an error.
 */
#include "simulator/simulator.hpp"

#include <array>
#include <exception>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "escpos/escpos.hpp"
#include "simulator/command_parser.hpp"
#include "simulator/pipe.hpp"

namespace tp::simulator {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::uint8_t kOnline = 0x16;

}  // namespace

class Session {
 public:
  // Counting in the constructor and destructor makes sessions_started minus sessions_ended the
  // number of live sessions.
  explicit Session(std::shared_ptr<SimPrinter> printer) : printer_(std::move(printer)) {
    std::lock_guard lock(printer_->mutex_);
    ++printer_->counts_.sessions_started;
  }
  ~Session() {
    std::lock_guard lock(printer_->mutex_);
    ++printer_->counts_.sessions_ended;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run(std::unique_ptr<device::PrinterIo> io) {
    std::vector<std::uint8_t> buffer(kReadBuffer);
    std::vector<std::uint8_t> reply;
    const auto on_command = [&](const Command& command) { answer(command, reply); };
    // Replies produced while parsing one read are collected and written in full before the next
    // read.
    for (;;) {
      const auto [read_error, n] = co_await io->read_some(buffer);
      // Zero bytes read means the near end was dropped.
      if (read_error || n == 0) co_return;
      {
        std::lock_guard lock(printer_->mutex_);
        printer_->counts_.bytes += n;
      }
      parser_.feed(std::span(buffer.data(), n), on_command);
      std::span<const std::uint8_t> rest(reply);
      while (!rest.empty()) {
        const auto [write_error, written] = co_await io->write_some(rest);
        // A write error or a zero-byte write ends the session.
        if (write_error || written == 0) co_return;
        rest = rest.subspan(written);
      }
      reply.clear();
    }
  }

 private:
  void answer(const Command& command, std::vector<std::uint8_t>& reply) {
    {
      std::lock_guard lock(printer_->mutex_);
      printer_->counts_.count(command);
    }
    if (command.kind == Command::Kind::Status) {
      // Status request 1 gets kOnline; every other request number gets the neutral status byte.
      reply.push_back(command.n == 1 ? kOnline : escpos::kNeutralStatus);
    } else if (command.kind == Command::Kind::Identity) {
      const std::string* text = command.n == escpos::kIdentityFirmware ? &printer_->firmware_
                                : command.n == escpos::kIdentityMaker  ? &printer_->vendor_
                                : command.n == escpos::kIdentityModel  ? &printer_->model_
                                                                       : nullptr;
      // Identity requests with an unrecognised number send no reply bytes.
      if (text) reply.insert(reply.end(), text->begin(), text->end());
    }
  }

  std::shared_ptr<SimPrinter> printer_;
  CommandParser parser_;
};

namespace {

// Taking the session by shared_ptr keeps it alive in the coroutine frame, so its destructor, and
// the sessions_ended count, run when the task finishes.
asio::awaitable<void> run_session(std::shared_ptr<Session> session,
                                  std::unique_ptr<device::PrinterIo> io) {
  co_await session->run(std::move(io));
}

}  // namespace

std::shared_ptr<SimPrinter> SimPrinter::create() {
  // new is used because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<SimPrinter>(new SimPrinter());
}

std::unique_ptr<device::PrinterIo> SimPrinter::start(const asio::any_io_executor& executor) {
  return start_simulator(executor, shared_from_this());
}

SimCounters SimPrinter::counters() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::unique_ptr<device::PrinterIo> start_simulator(const asio::any_io_executor& executor,
                                                   std::shared_ptr<SimPrinter> printer) {
  auto [near, far] = make_pipe(executor);
  auto session = std::make_shared<Session>(std::move(printer));
  asio::co_spawn(executor, run_session(std::move(session), std::move(far)), [](std::exception_ptr) {
    // Nothing in the loop throws; an escaped exception would only end this
    // session, which the host sees as a closed link.
  });
  return std::move(near);
}

device::DeviceTarget make_device_target(const PrinterConfig& config) {
  // Each simulator configuration gets its own new SimPrinter, so counters are not shared between
  // targets.
  if (config.device.is_simulator()) return device::DeviceTarget::simulator(SimPrinter::create());
  std::optional<std::filesystem::path> path;
  if (const auto* p = config.device.path()) path = *p;
  return device::DeviceTarget::usb(config.match, std::move(path));
}

}  // namespace tp::simulator
