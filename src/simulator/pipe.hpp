#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "device/printer_io.hpp"

namespace tp::simulator {

// Bytes each direction of a pipe buffers before its writer waits.
inline constexpr std::size_t kPipeCapacity = 256 * 1024;

// An in-memory, full-duplex byte pipe: what one end writes the other reads.
// A writer waits while its direction holds `capacity` bytes. Dropping an end
// is seen by the other as end of stream on read (after the bytes already
// buffered) and as a broken pipe on write. The ends may be used from
// different threads.
std::pair<std::unique_ptr<device::PrinterIo>, std::unique_ptr<device::PrinterIo>> make_pipe(
    const asio::any_io_executor& executor, std::size_t capacity = kPipeCapacity);

}  // namespace tp::simulator
