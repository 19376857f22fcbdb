// A service that only keeps an MQTT transport running; the tests kill it to
// see what the broker announces for it.

#include <cstdlib>
#include <memory>
#include <string>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "mqtt/transport.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace tp::mqtt;
  asio::io_context ctx;
  auto requests = std::make_shared<RequestChannel>(ctx.get_executor(), kRequestChannelCapacity);
  auto info =
      std::make_shared<const ServiceInfo>(ServiceInfo{argv[2], {"a", "main"}, unix_millis()});
  TransportSettings settings{"127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])), argv[2]};
  auto transport = MqttTransport::start(ctx.get_executor(), settings, info, requests);
  auto guard = asio::make_work_guard(ctx);
  ctx.run();
}
