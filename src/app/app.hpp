#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace asio {
class io_context;
}

namespace tp {
struct Config;
}

namespace tp::app {

class ShutdownSignal;

// Runs the print service on `io` with the validated configuration loaded from
// `config_path` until `shutdown` completes. Blocks the calling thread, which
// must not be one of the threads running `io`. Returns the message of the
// failure that stopped the service.
std::expected<void, std::string> run(asio::io_context& io, const Config& config,
                                     const std::filesystem::path& config_path,
                                     ShutdownSignal& shutdown);

}  // namespace tp::app
