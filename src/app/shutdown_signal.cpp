#include "app/shutdown_signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <csignal>

#include "logging/logging.hpp"

namespace tp::app {
namespace {

const logging::Logger kLog{"movri_thermal_printer"};

}  // namespace

struct ShutdownSignal::Impl {
  explicit Impl(asio::io_context& io) : signals(io), done(io) {}

  asio::signal_set signals;
  // Never carries a message: closing it wakes every waiter, now and later.
  asio::experimental::concurrent_channel<void(asio::error_code, int)> done;
  std::atomic<int> received{0};
};

ShutdownSignal::ShutdownSignal(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
  asio::error_code ec;
  impl_->signals.add(SIGINT, ec);
  if (ec) kLog.warn("could not listen for SIGINT: " + ec.message());
  impl_->signals.add(SIGTERM, ec);
  if (ec) kLog.warn("could not listen for SIGTERM: " + ec.message());

  // The handler only runs while `io` runs, and the owner destroys this object
  // after `io` stopped, so a plain pointer is safe here.
  impl_->signals.async_wait([impl = impl_.get()](const asio::error_code& error, int number) {
    if (error) return;  // cancelled at destruction
    kLog.info(number == SIGTERM ? "received SIGTERM" : "received SIGINT");
    impl->received.store(number);
    impl->done.close();
  });
}

ShutdownSignal::~ShutdownSignal() = default;

asio::awaitable<void> ShutdownSignal::wait() {
  if (impl_->received.load() != 0) co_return;
  co_await impl_->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

int ShutdownSignal::received() const {
  return impl_->received.load();
}

}  // namespace tp::app
