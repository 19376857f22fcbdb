#include "app/app.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <exception>

#include "app/shutdown_signal.hpp"
#include "config/config.hpp"

namespace tp::app {
namespace {

using Outcome = std::expected<void, std::string>;

asio::awaitable<Outcome> service(const Config&, const std::filesystem::path&,
                                 ShutdownSignal& shutdown) {
  co_await shutdown.wait();
  co_return Outcome{};
}

}  // namespace

Outcome run(asio::io_context& io, const Config& config, const std::filesystem::path& config_path,
            ShutdownSignal& shutdown) {
  // The references stay valid: this thread waits for the coroutine to end.
  auto done = asio::co_spawn(io, service(config, config_path, shutdown), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("service failed: ") + e.what());
  }
}

}  // namespace tp::app
