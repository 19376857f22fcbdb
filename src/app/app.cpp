#include "app/app.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/shutdown_signal.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "mqtt/transport.hpp"
#include "service/dispatcher.hpp"
#include "simulator/simulator.hpp"
#include "worker/worker_json.hpp"

namespace tp::app {
namespace {

using Outcome = std::expected<void, std::string>;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const logging::Logger kLog{"thermal_printer::app"};
constexpr auto kWatchInterval = 2s;
constexpr auto kDisconnectLimit = 3s;
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// A background task that can be aborted from any thread: it runs on its own
// strand, and the abort is delivered there as a terminal cancellation. The
// coroutine's cancellation slot points into the signal, so the completion
// handler keeps the signal alive until the coroutine has ended, however long
// that takes after the Task object is gone.
class Task {
 public:
  template <typename Coroutine>
  Task(const asio::any_io_executor& executor, std::string_view name, Coroutine&& coroutine)
      : strand_(asio::make_strand(executor)),
        signal_(std::make_shared<asio::cancellation_signal>()) {
    asio::co_spawn(strand_, std::forward<Coroutine>(coroutine),
                   asio::bind_cancellation_slot(
                       signal_->slot(), [name, signal = signal_](std::exception_ptr e) {
                         if (!e) return;
                         try {
                           std::rethrow_exception(e);
                         } catch (const std::exception& ex) {
                           kLog.warn(fmt::format("{} stopped: {}", name, ex.what()));
                         } catch (...) {
                         }
                       }));
  }

  void abort() const {
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// What every task of the running service shares.
struct Service {
  Config config;
  fs::path config_path;
  std::vector<std::string> printer_ids;
  std::shared_ptr<service::TemplateStoreCell> templates;
  mqtt::MqttTransport transport;
  std::shared_ptr<const service::Dispatcher> dispatcher;
  asio::thread_pool& pool;
};

// Publishes the templates list of the current store on every printer's topic,
// one after the other.
asio::awaitable<void> publish_templates(const Service& service) {
  auto store = service.templates->get();
  std::string payload = mqtt::templates_list_payload(service::template_infos(*store));
  for (const auto& id : service.printer_ids) {
    co_await service.transport.publish(mqtt::templates_message(id, payload));
  }
}

// Worker events go out one at a time, in arrival order.
asio::awaitable<void> status_forwarder(std::shared_ptr<EventChannel> events,
                                       mqtt::MqttTransport transport) {
  for (;;) {
    auto [ec, event] = co_await events->async_receive(use_nothrow);
    if (ec) co_return;  // every worker is gone, or the forwarder was aborted
    if (auto* snapshot = std::get_if<PrinterSnapshot>(&event.value)) {
      co_await transport.publish(
          mqtt::printer_status_message(snapshot->printer, snapshot_payload(*snapshot)));
    } else {
      const auto& job = std::get<JobEvent>(event.value);
      co_await transport.publish(mqtt::job_event_message(job.printer, job_event_payload(job)));
    }
  }
}

asio::awaitable<void> request_task(std::shared_ptr<const Service> service,
                                   mqtt::IncomingRequest request) {
  std::string printer = request.printer;
  std::string request_id = request.request_id;
  mqtt::Reply reply = co_await service->dispatcher->handle(std::move(request));
  co_await service->transport.publish(mqtt::reply_message(printer, request_id, reply));
}

// Each request runs in a task of its own, so a slow render or a busy printer
// holds up nobody else. Request tasks are not aborted at shutdown.
asio::awaitable<void> request_loop(std::shared_ptr<const Service> service,
                                   std::shared_ptr<mqtt::RequestChannel> requests,
                                   asio::any_io_executor executor) {
  for (;;) {
    auto [ec, request] = co_await requests->async_receive(use_nothrow);
    if (ec) co_return;
    asio::co_spawn(executor, request_task(service, std::move(request)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        kLog.warn(fmt::format("request task failed: {}", ex.what()));
      } catch (...) {
      }
    });
  }
}

using FileTime = fs::file_time_type;

std::optional<FileTime> modification_time(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

std::optional<ModificationTime> templates_time(const Config& config) {
  if (!config.templates_dir) return std::nullopt;
  return newest_modification(*config.templates_dir);
}

// Runs `work` on the blocking pool and waits for it. Callers name their
// lambdas before awaiting this: g++ 12 destroys closure and aggregate
// temporaries of a co_await expression twice.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> on_pool(asio::thread_pool& pool, F work) {
  auto task = [work = std::move(work)]() mutable -> asio::awaitable<std::invoke_result_t<F>> {
    co_return work();
  };
  co_return co_await asio::co_spawn(pool.get_executor(), std::move(task), asio::use_awaitable);
}

// Every 2 s: apply a changed log level (report other configuration changes)
// and reload a changed templates directory. The times it starts from were
// taken before the templates were loaded and the service announced itself,
// so a change made once clients can see the service is never missed.
asio::awaitable<void> watcher(std::shared_ptr<const Service> service,
                              std::optional<FileTime> config_time,
                              std::optional<ModificationTime> templates_mtime) {
  const Config& running = service->config;
  Config base = running;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(use_nothrow);
    if (ec) co_return;
    next += kWatchInterval;

    if (auto now_time = modification_time(service->config_path); now_time != config_time) {
      config_time = now_time;
      auto path = service->config_path;
      auto load = [path] { return Config::load(path); };
      auto loaded = co_await on_pool(service->pool, std::move(load));
      if (!loaded) {
        kLog.warn("config not reloaded, keeping the running one: " + loaded.error().message);
      } else {
        if (loaded->logging.level != base.logging.level) logging::set_level(loaded->logging.level);
        if (differs_beyond_logging(base, *loaded)) {
          kLog.warn("config changed beyond logging.level; restart the service to apply it");
        }
        base = std::move(*loaded);
      }
    }

    if (running.templates_dir) {
      auto now_time = templates_time(running);
      if (now_time != templates_mtime) {
        templates_mtime = now_time;
        auto dir = running.templates_dir;
        auto load = [dir] {
          return std::make_shared<const TemplateStore>(TemplateStore::load(dir));
        };
        auto store = co_await on_pool(service->pool, std::move(load));
        service->templates->set(std::move(store));
        kLog.info("templates reloaded");
        co_await publish_templates(*service);
      }
    }
  }
}

asio::awaitable<Outcome> serve(const Config& config, const fs::path& config_path,
                               ShutdownSignal& shutdown, asio::thread_pool& pool) {
  auto executor = co_await asio::this_coro::executor;
  // Before the templates are loaded or anything is announced: what the
  // watcher compares with.
  const auto config_time = modification_time(config_path);
  const auto templates_mtime = templates_time(config);

  auto broker = mqtt::parse_broker_url(config.mqtt.broker);
  if (!broker) co_return std::unexpected("mqtt.broker: " + broker.error().message);

  auto fonts = Fonts::load();
  if (!fonts) co_return std::unexpected("cannot load the bundled fonts: " + fonts.error().message);

  auto load = [dir = config.templates_dir] {
    return std::make_shared<const TemplateStore>(TemplateStore::load(dir));
  };
  auto store = co_await on_pool(pool, std::move(load));
  auto templates = std::make_shared<service::TemplateStoreCell>(std::move(store));

  auto events = make_event_channel(executor);
  std::map<std::string, service::PrinterEntry> printers;
  std::vector<WorkerTask> workers;
  std::vector<std::string> printer_ids;
  {
    EventSender sender(events);
    for (const auto& [id, printer] : config.printers) {
      if (printer.device.is_simulator()) {
        kLog.warn("using the built-in simulator, not a real printer",
                  {logging::text("printer", id)});
      }
      auto spawned =
          spawn_worker(executor, id, printer, simulator::make_device_target(printer), sender);
      printers.emplace(id, service::PrinterEntry{printer, spawned.handle});
      workers.push_back(spawned.task);
      printer_ids.push_back(id);
    }
  }  // only the workers hold senders now: the channel closes when they are all gone

  auto info = std::make_shared<const mqtt::ServiceInfo>(
      mqtt::ServiceInfo{config.mqtt.client_id, printer_ids, mqtt::unix_millis()});
  auto requests = std::make_shared<mqtt::RequestChannel>(executor, mqtt::kRequestChannelCapacity);
  auto transport = mqtt::MqttTransport::start(
      executor,
      mqtt::TransportSettings{broker->host, broker->port, config.mqtt.client_id,
                              config.mqtt.username,
                              config.mqtt.username ? config.mqtt.password : std::nullopt},
      info, requests);

  auto dispatcher = std::make_shared<const service::Dispatcher>(std::move(printers), templates,
                                                                *fonts, config.max_copies, pool);
  auto service = std::make_shared<const Service>(
      Service{config, config_path, printer_ids, templates, transport, dispatcher, pool});

  co_await publish_templates(*service);

  Task forwarder(executor, "status forwarder", status_forwarder(events, transport));
  Task loop(executor, "request loop", request_loop(service, requests, executor));
  Task watch(executor, "watcher", watcher(service, config_time, templates_mtime));

  co_await shutdown.wait();

  watch.abort();
  loop.abort();
  for (const auto& worker : workers)
    worker.abort();
  forwarder.abort();

  co_await transport.shutdown(
      mqtt::service_status_message(*info, mqtt::StatusForm::Shutdown, mqtt::unix_millis()),
      kDisconnectLimit);
  kLog.info("stopped");
  co_return Outcome{};
}

}  // namespace

Outcome run(asio::io_context& io, const Config& config, const fs::path& config_path,
            ShutdownSignal& shutdown) {
  asio::thread_pool pool(std::max(1u, std::thread::hardware_concurrency()));
  // The references stay valid: this thread waits for the coroutine to end.
  auto done = asio::co_spawn(io, serve(config, config_path, shutdown, pool), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("service failed: ") + e.what());
  }
}

}  // namespace tp::app
