/*
 * Answers the probe subcommand by opening one printer through the device layer on a private
 * io_context. It reads the printer's identity and then its status word, and prints them as a JSON
 * document. run_probe does the I/O as a coroutine, document shapes the result, and probe_document
 * runs the loop until the coroutine hands back either text or a message.
 */
#include "commands/probe_command.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "device/link.hpp"
#include "escpos/escpos.hpp"

namespace tp::commands {
namespace {

using nlohmann::json;

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Identity parts the printer did not report are null. When no status word came back, the four
// status keys are null rather than absent.
json document(const std::string& device, const device::PrinterIdentity& identity,
              const std::optional<std::uint32_t>& word) {
  // nlohmann's default object keeps its keys sorted, which is the order wanted.
  json doc = json::object();
  doc["device"] = device;
  doc["identity"] = {{"vendor", text_or_null(identity.vendor)},
                     {"model", text_or_null(identity.model)},
                     {"firmware", text_or_null(identity.firmware)}};
  if (!word) {
    doc["can_print"] = nullptr;
    doc["faults"] = nullptr;
    doc["paper"] = nullptr;
    doc["raw_status"] = nullptr;
    return doc;
  }
  const PrinterStatus status = escpos::decode_status(*word);
  doc["can_print"] = status.errors.empty() && !status.offline;
  json faults = json::array();
  for (PrinterError error : status.errors)
    faults.push_back(std::string(to_string(error)));
  doc["faults"] = std::move(faults);
  doc["paper"] = std::string(to_string(status.paper));
  json raw = json::array();
  // raw_status lists the word's bytes low byte first: 0x00001200 gives "0x00", "0x12", "0x00",
  // "0x00".
  for (int i = 0; i < 4; ++i)
    raw.push_back(fmt::format("0x{:02x}", (*word >> (8 * i)) & 0xFF));
  doc["raw_status"] = std::move(raw);
  return doc;
}

asio::awaitable<std::expected<std::string, std::string>> run_probe(device::DeviceTarget target,
                                                                   device::DiscoveryRoots roots) {
  // Each step stops at its first failure and returns only the message. The document names the
  // device by the link's name, not by the text given.
  auto link = device::open_link(co_await asio::this_coro::executor, target, roots);
  if (!link) co_return std::unexpected(link.error().message);
  auto identity = co_await link->read_identity();
  if (!identity) co_return std::unexpected(identity.error().message);
  auto word = co_await link->status();
  if (!word) co_return std::unexpected(word.error().message);
  co_return document(link->name, *identity, *word).dump(2);
}

}  // namespace

namespace detail {

std::expected<std::string, std::string> probe_document(const std::string& device,
                                                       const std::filesystem::path& sys_root,
                                                       const std::filesystem::path& dev_root) {
  // Every text but "auto" is a path here; the simulator is out of reach on purpose.
  const PrinterConfig config;
  std::optional<std::filesystem::path> path;
  // Only "auto" leaves the path unset, so discovery matches the default PrinterConfig's USB id
  // under the given roots.
  if (device != "auto") path = device;
  auto target = device::DeviceTarget::usb(config.match, std::move(path));

  asio::io_context context;
  std::optional<std::expected<std::string, std::string>> outcome;
  asio::co_spawn(context, run_probe(std::move(target), {sys_root, dev_root}),
                 [&](std::exception_ptr error, std::expected<std::string, std::string> result) {
                   if (!error) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     outcome = std::unexpected(std::string(e.what()));
                   }
                 });
  context.run();
  // outcome stays empty if the loop ended without the handler running.
  if (!outcome) return std::unexpected(std::string("probe did not finish"));
  return std::move(*outcome);
}

}  // namespace detail

std::expected<void, std::string> probe(const std::string& device) {
  auto text = detail::probe_document(device, "/sys", "/dev/usb");
  if (!text) return std::unexpected(std::move(text.error()));
  // The document has no final newline, so one is added here.
  std::fputs(text->c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tp::commands
