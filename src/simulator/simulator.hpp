#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <asio/any_io_executor.hpp>

#include "config/config.hpp"
#include "device/link.hpp"
#include "device/printer_io.hpp"
#include "simulator/command_parser.hpp"

namespace tp::simulator {

// What the simulated printer has been sent, over all its sessions.
struct SimCounters : CommandCounts {
  std::uint64_t sessions_started = 0;
  std::uint64_t sessions_ended = 0;
  bool operator==(const SimCounters&) const = default;
};

// A healthy, idle receipt printer with endless paper living in the process.
// One instance per target, shared by all its sessions; its identity texts
// never change. Everything sent to it is consumed and discarded.
class SimPrinter final : public device::InProcessPrinter,
                         public std::enable_shared_from_this<SimPrinter> {
 public:
  static std::shared_ptr<SimPrinter> create();

  const std::string& vendor() const { return vendor_; }
  const std::string& model() const { return model_; }
  const std::string& firmware() const { return firmware_; }

  // start_simulator on this printer.
  std::unique_ptr<device::PrinterIo> start(const asio::any_io_executor& executor) override;

  SimCounters counters() const;

 private:
  friend class Session;
  SimPrinter() = default;

  const std::string vendor_ = "Cashino";
  const std::string model_ = "EP382";
  const std::string firmware_ = "SV2.00.01 20220824_12V";

  mutable std::mutex mutex_;  // sessions may run on different threads
  SimCounters counts_;
};

// Creates a new pipe, starts one simulated-printer task on `executor` owning
// the far end and returns the near end. The task ends when that end is
// dropped (or its executor stops).
std::unique_ptr<device::PrinterIo> start_simulator(const asio::any_io_executor& executor,
                                                   std::shared_ptr<SimPrinter> printer);

// The target for a printer's configuration: a new SimPrinter for "sim", the
// USB match with the path (or automatic discovery) otherwise.
device::DeviceTarget make_device_target(const PrinterConfig& config);

}  // namespace tp::simulator
