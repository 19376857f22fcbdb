/*
 * Drives the printer exchanges over a PrinterIo byte stream. Every read goes through read_before,
 * which races one read against a steady timer, so silence becomes an empty optional rather than a
 * hang. status() and identity() first call drain() to discard stale input, then send() a request
 * and collect the reply, so an old reply cannot be read as the answer to a new request.
 * read_identity() runs three identity() exchanges in turn on the same link. open_link() builds the
 * link from a DeviceTarget by starting a simulator session or opening a usblp path, either given
 * or found by discovery.
 */
#include "device/link.hpp"

#include <array>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "device/lp_device.hpp"
#include "escpos/escpos.hpp"

namespace tp::device {
namespace {

using Clock = std::chrono::steady_clock;
// as_tuple hands back the error alongside the result instead of throwing, so a cancelled or failed
// operation is an ordinary value.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Identity replies are collected until more than this many bytes arrived.
constexpr std::size_t kIdentityLimit = 256;
// Buffer size for drain and identity reads; the status read uses its own one-byte buffer.
constexpr std::size_t kReadChunk = 64;

LinkError closed_error() {
  return LinkError(make_error_code(LinkErrc::Closed));
}

// One read raced against `deadline`. The byte count, or empty when the
// deadline passed first; end of stream is the link's "closed" error.
asio::awaitable<LinkResult<std::optional<std::size_t>>> read_before(PrinterIo& io,
                                                                    std::span<std::uint8_t> buffer,
                                                                    Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The || operator completes with whichever side finishes first and cancels the other; index 1
  // means the timer won, and the timer's own error is ignored.
  auto outcome = co_await (io.read_some(buffer) || timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return std::optional<std::size_t>{};
  const auto [ec, n] = std::get<0>(outcome);
  if (ec) co_return std::unexpected(LinkError(ec));
  // Under the PrinterIo contract, a zero count without an error is end of stream.
  if (n == 0) co_return std::unexpected(closed_error());
  co_return std::optional<std::size_t>{n};
}

}  // namespace

asio::awaitable<LinkResult<void>> PrinterLink::send(std::span<const std::uint8_t> bytes) {
  // write_some may take only part of the span, and subspan drops what was accepted, so 10 bytes
  // taken as 6 and then 4 need two rounds.
  while (!bytes.empty()) {
    const auto [ec, n] = co_await io->write_some(bytes);
    if (ec) co_return std::unexpected(LinkError(ec));
    // A zero count would leave the span unchanged and loop forever, so it ends the send.
    if (n == 0) co_return std::unexpected(LinkError(make_error_code(LinkErrc::WriteZero)));
    bytes = bytes.subspan(n);
  }
  if (auto ec = co_await io->flush()) co_return std::unexpected(LinkError(ec));
  co_return LinkResult<void>{};
}

asio::awaitable<LinkResult<void>> PrinterLink::drain() {
  std::array<std::uint8_t, kReadChunk> buffer;
  for (;;) {
    // Each read gets a fresh deadline, so input that keeps arriving keeps the drain going; it ends
    // only after drain_quiet of silence.
    auto read = co_await read_before(*io, buffer, Clock::now() + timings.drain_quiet);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return LinkResult<void>{};
  }
}

asio::awaitable<LinkResult<std::optional<std::uint8_t>>> PrinterLink::status_byte(std::uint8_t n) {
  if (auto sent = co_await send(escpos::status_request(n)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  // One deadline covers the whole exchange, so skipped bytes do not extend it, unlike in drain().
  const auto deadline = Clock::now() + timings.status_reply;
  std::array<std::uint8_t, 1> byte;
  for (;;) {
    auto read = co_await read_before(*io, byte, deadline);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) co_return std::optional<std::uint8_t>{};
    // Bytes that fail is_status_byte are read past until a status byte arrives or the deadline
    // passes.
    if (escpos::is_status_byte(byte[0])) co_return std::optional<std::uint8_t>{byte[0]};
  }
}

asio::awaitable<LinkResult<std::optional<std::uint32_t>>> PrinterLink::status() {
  // Discards stale input so it cannot be taken for one of the four replies.
  if (auto drained = co_await drain(); !drained) {
    co_return std::unexpected(std::move(drained.error()));
  }
  std::uint32_t word = 0;
  for (std::uint8_t n = 1; n <= 4; ++n) {
    auto reply = co_await status_byte(n);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!*reply) co_return std::optional<std::uint32_t>{};
    // Reply n lands in bits 8*(n-1) and up, so the reply to 3 fills bits 16–23, the same layout
    // escpos::status_word builds.
    word |= std::uint32_t{**reply} << (8 * (n - 1));
  }
  co_return std::optional<std::uint32_t>{word};
}

asio::awaitable<LinkResult<std::optional<std::string>>> PrinterLink::identity(std::uint8_t n) {
  if (auto drained = co_await drain(); !drained) {
    co_return std::unexpected(std::move(drained.error()));
  }
  if (auto sent = co_await send(escpos::identity_request(n)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  std::vector<std::uint8_t> reply;
  // The loop stops only once more than kIdentityLimit bytes are held, and one read adds at most
  // kReadChunk, so the vector never grows past 320 bytes.
  reply.reserve(kIdentityLimit + kReadChunk);
  auto wait = timings.identity_first;
  while (reply.size() <= kIdentityLimit) {
    std::array<std::uint8_t, kReadChunk> buffer;
    auto read = co_await read_before(*io, buffer, Clock::now() + wait);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!*read) break;
    reply.insert(reply.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(**read));
    // After the first read, a shorter silence is enough to end the reply.
    wait = timings.identity_gap;
  }
  // parse_identity drops the header and terminator and gives nullopt when no printable text
  // remains.
  co_return escpos::parse_identity(reply);
}

asio::awaitable<LinkResult<PrinterIdentity>> PrinterLink::read_identity() {
  PrinterIdentity identity;
  // The questions run in this order; the first failure ends the call and drops the answers already
  // read.
  for (auto [n, field] : {std::pair{escpos::kIdentityMaker, &identity.vendor},
                          std::pair{escpos::kIdentityModel, &identity.model},
                          std::pair{escpos::kIdentityFirmware, &identity.firmware}}) {
    // this-> is needed because the local named identity hides the member function.
    auto answer = co_await this->identity(n);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    *field = std::move(*answer);
  }
  co_return identity;
}

LinkResult<PrinterLink> open_link(const asio::any_io_executor& executor, const DeviceTarget& target,
                                  const DiscoveryRoots& roots) {
  // Each call starts a new simulator session.
  if (const auto* sim = std::get_if<DeviceTarget::Simulator>(&target.value)) {
    return PrinterLink{"sim", sim->printer->start(executor), std::nullopt, {}};
  }
  // The variant has two alternatives, so a target that is not Simulator is Usb.
  const auto& usb = std::get<DeviceTarget::Usb>(target.value);
  std::filesystem::path path;
  std::optional<std::string> usb_id;
  if (usb.path) {
    path = *usb.path;
  } else {
    // Discovery runs on every call, so a device that reappears under another path is found again.
    auto entry = find_usblp(roots.sys, roots.dev, usb.match);
    if (!entry) {
      return std::unexpected(LinkError(std::make_error_code(std::errc::no_such_file_or_directory),
                                       "no usblp device " + usb.match.vid + ":" + usb.match.pid));
    }
    // Only a discovered device records its USB id; a configured path leaves usb empty.
    path = std::move(entry->dev);
    usb_id = std::move(entry->id);
  }
  // Fails with the error of either the open or the reactor registration.
  auto device = LpDevice::open(executor, path);
  if (!device) return std::unexpected(LinkError(device.error()));
  return PrinterLink{
      path.string(), std::make_unique<LpDevice>(std::move(*device)), std::move(usb_id), {}};
}

}  // namespace tp::device
