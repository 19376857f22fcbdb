#include "mqtt/transport.hpp"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <mosquitto.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "logging/logging.hpp"

namespace tp::mqtt {
namespace {

const logging::Logger log{"thermal_printer::mqtt::client"};

constexpr int kKeepAliveSeconds = 30;
constexpr int kMaxInflight = 100;
constexpr std::size_t kMaxPacketSize = 1049600;
constexpr auto kReconnectDelay = std::chrono::seconds(1);
// The loop also wakes whenever a packet is queued, so this only bounds how
// long a stop request can go unnoticed.
constexpr int kLoopTimeoutMs = 1000;
// How long the connection thread keeps driving the socket after a stop
// request so that DISCONNECT goes out.
constexpr auto kStopGrace = std::chrono::seconds(2);
// How long tearing the transport down waits for the connection thread before
// leaving it to finish on its own.
constexpr auto kJoinBound = std::chrono::seconds(3);
// Part of the shutdown limit kept for DISCONNECT and the end of the pump.
constexpr auto kCloseMargin = std::chrono::milliseconds(500);

constexpr std::string_view kStoppedText = "the MQTT client has stopped";

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

logging::Level log_level(int mosquitto_level) {
  switch (mosquitto_level) {
    case MOSQ_LOG_ERR:
      return logging::Level::Error;
    case MOSQ_LOG_WARNING:
      return logging::Level::Warn;
    case MOSQ_LOG_NOTICE:
    case MOSQ_LOG_INFO:
      return logging::Level::Info;
    case MOSQ_LOG_DEBUG:
      return logging::Level::Debug;
    default:
      return logging::Level::Trace;
  }
}

// Size on the wire of a PUBLISH with a packet identifier.
std::size_t publish_packet_size(const OutgoingMessage& m) {
  std::size_t remaining = 2 + m.topic.size() + (m.qos > 0 ? 2 : 0) + m.payload.size();
  std::size_t length_bytes = 1;
  for (std::size_t n = remaining; n >= 128; n /= 128)
    ++length_bytes;
  return 1 + length_bytes + remaining;
}

}  // namespace

namespace detail {

struct Event {
  enum class Kind { Connected, Message, SubscribeRefused, ConnectionError, Stopped, Abort };
  Kind kind;
  std::string topic;
  std::string text;  // payload of a message, or the error
};

// Receives what the connection thread reports, on that thread.
class EventSink {
 public:
  virtual void on_event(Event event) = 0;
  virtual void on_published(int mid) = 0;

 protected:
  ~EventSink() = default;
};

// Owns the libmosquitto handle and the thread that drives it with
// mosquitto_loop: connecting, reconnecting every second after any failure,
// keep-alive and acknowledgements. Everything the library reports goes to the
// sink as it is; nothing here touches the transport's state.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const TransportSettings& settings, const std::string& will);
  ~Connection() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start(EventSink* sink) {
    sink_ = sink;
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
  }

  // Queues a message (also while disconnected); returns the client's error.
  std::optional<std::string> publish(const OutgoingMessage& m, int& mid) {
    if (mosq_ == nullptr) return setup_error_;
    if (auto size = publish_packet_size(m); size > kMaxPacketSize) {
      return "the message needs a packet of " + std::to_string(size) +
             " bytes, more than the largest allowed (" + std::to_string(kMaxPacketSize) + ")";
    }
    int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), m.qos, m.retain);
    // Without a connection a QoS 1 message is kept and sent after reconnecting.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) return std::nullopt;
    return mosquitto_strerror(rc);
  }

  std::optional<std::string> subscribe(std::string_view filter) {
    if (mosq_ == nullptr) return setup_error_;
    int rc = mosquitto_subscribe(mosq_, nullptr, std::string(filter).c_str(), 1);
    if (rc == MOSQ_ERR_SUCCESS) return std::nullopt;
    return mosquitto_strerror(rc);
  }

  void unsubscribe(std::string_view filter) {
    if (mosq_ != nullptr) mosquitto_unsubscribe(mosq_, nullptr, std::string(filter).c_str());
  }

  bool connected() const { return connected_; }

  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // Queuing DISCONNECT also wakes a loop waiting on the socket; the thread
    // repeats the call in case a reconnection raced with this one.
    if (mosq_ != nullptr) mosquitto_disconnect(mosq_);
  }

  void detach_sink() {
    std::lock_guard lock(sink_mutex_);
    sink_ = nullptr;
  }

  // Joins the thread, or leaves it to end on its own (it owns a reference to
  // this object) when it does not finish within `bound`.
  void finish(std::chrono::steady_clock::duration bound) {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, bound, [this] { return finished_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  void run();
  void report(Event event) {
    std::lock_guard lock(sink_mutex_);
    if (sink_ != nullptr) sink_->on_event(std::move(event));
  }
  void report_error(std::string text) {
    report(Event{Event::Kind::ConnectionError, {}, std::move(text)});
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  void sleep_unless_stopped(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, d, [this] { return stop_; });
  }

  static Connection& self(void* obj) { return *static_cast<Connection*>(obj); }
  static void on_connect(mosquitto*, void* obj, int rc);
  static void on_disconnect(mosquitto*, void* obj, int rc);
  static void on_message(mosquitto*, void* obj, const mosquitto_message* m);
  static void on_publish(mosquitto*, void* obj, int mid);
  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void on_log(mosquitto*, void* obj, int level, const char* text);

  TransportSettings settings_;
  mosquitto* mosq_ = nullptr;
  std::string setup_error_;
  std::thread thread_;

  std::mutex mutex_;  // guards stop_ and finished_
  std::condition_variable cv_;
  bool stop_ = false;
  bool finished_ = false;

  std::mutex sink_mutex_;
  EventSink* sink_ = nullptr;

  std::atomic<bool> connected_{false};

  // Connection thread only: why the last connection ended, as the callbacks
  // said it before mosquitto_loop returned.
  std::optional<std::string> pending_error_;
};

Connection::Connection(const TransportSettings& settings, const std::string& will)
    : settings_(settings) {
  init_library();
  mosq_ = mosquitto_new(settings.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    setup_error_ = std::string("cannot create the MQTT client: ") + std::strerror(errno);
    return;
  }
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kMaxInflight);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, &Connection::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &Connection::on_disconnect);
  mosquitto_message_callback_set(mosq_, &Connection::on_message);
  mosquitto_publish_callback_set(mosq_, &Connection::on_publish);
  mosquitto_subscribe_callback_set(mosq_, &Connection::on_subscribe);
  mosquitto_log_callback_set(mosq_, &Connection::on_log);

  int rc = mosquitto_will_set(mosq_, std::string(kServiceStatusTopic).c_str(),
                              static_cast<int>(will.size()), will.data(), 1, true);
  if (rc != MOSQ_ERR_SUCCESS)
    log.warn(std::string("cannot set the last will: ") + mosquitto_strerror(rc));
  if (settings.username) {
    rc = mosquitto_username_pw_set(mosq_, settings.username->c_str(),
                                   settings.password.value_or("").c_str());
    if (rc != MOSQ_ERR_SUCCESS) {
      log.warn(std::string("cannot set the MQTT credentials: ") + mosquitto_strerror(rc));
    }
  }
}

void Connection::run() {
  if (mosq_ == nullptr) {
    report_error(setup_error_);
  } else {
    bool need_connect = true;
    std::optional<std::chrono::steady_clock::time_point> stopping_since;
    while (true) {
      if (stopping()) {
        if (!stopping_since) {
          stopping_since = std::chrono::steady_clock::now();
          mosquitto_disconnect(mosq_);
        }
        if (mosquitto_socket(mosq_) < 0 ||
            std::chrono::steady_clock::now() - *stopping_since >= kStopGrace) {
          break;
        }
      } else if (need_connect) {
        pending_error_.reset();
        int rc = mosquitto_connect_async(mosq_, settings_.host.c_str(), settings_.port,
                                         kKeepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) {
          report_error(mosquitto_strerror(rc));
          sleep_unless_stopped(kReconnectDelay);
          continue;
        }
        need_connect = false;
      }
      int rc = mosquitto_loop(mosq_, kLoopTimeoutMs, 1);
      if (rc == MOSQ_ERR_SUCCESS || stopping()) continue;
      std::string text = pending_error_.value_or(mosquitto_strerror(rc));
      report_error(std::move(text));
      sleep_unless_stopped(kReconnectDelay);
      need_connect = true;
    }
  }
  report(Event{Event::Kind::Stopped, {}, {}});
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

void Connection::on_connect(mosquitto*, void* obj, int rc) {
  auto& c = self(obj);
  if (rc == 0) {
    c.connected_ = true;
    c.report(Event{Event::Kind::Connected, {}, {}});
  } else {
    c.pending_error_ = mosquitto_connack_string(rc);
  }
}

void Connection::on_disconnect(mosquitto*, void* obj, int rc) {
  auto& c = self(obj);
  c.connected_ = false;
  if (rc != 0 && !c.pending_error_) c.pending_error_ = mosquitto_strerror(rc);
}

void Connection::on_message(mosquitto*, void* obj, const mosquitto_message* m) {
  std::string payload;
  if (m->payloadlen > 0) {
    payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  }
  self(obj).report(Event{Event::Kind::Message, m->topic, std::move(payload)});
}

void Connection::on_publish(mosquitto*, void* obj, int mid) {
  auto& c = self(obj);
  std::lock_guard lock(c.sink_mutex_);
  if (c.sink_ != nullptr) c.sink_->on_published(mid);
}

void Connection::on_subscribe(mosquitto*, void* obj, int, int count, const int* granted) {
  // 0x80 is the broker's refusal.
  if (count > 0 && granted[0] == 0x80) {
    self(obj).report(Event{Event::Kind::SubscribeRefused, {}, {}});
  }
}

void Connection::on_log(mosquitto*, void*, int level, const char* text) {
  logging::emit(log_level(level), kMosquittoLogTarget, text);
}

// The transport's side: announcement registry, bounded publishing and the
// pump, all driven from the executor.
class Client final : public EventSink, public std::enable_shared_from_this<Client> {
 public:
  Client(asio::any_io_executor ex, TransportSettings settings,
         std::shared_ptr<const ServiceInfo> info, std::shared_ptr<RequestChannel> requests)
      : ex_(ex),
        info_(std::move(info)),
        requests_(std::move(requests)),
        connection_(std::make_shared<Connection>(settings,
                                                 service_status(*info_, StatusForm::LastWill, 0))) {
    auto online = service_status_message(*info_, StatusForm::Online, unix_millis());
    registry_.emplace(online.topic, std::move(online));
  }

  ~Client() {
    connection_->detach_sink();
    connection_->request_stop();
    connection_->finish(kJoinBound);
  }

  void start() {
    connection_->start(this);
    asio::co_spawn(strand_, pump(shared_from_this()), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log.error(std::string("MQTT pump failed: ") + x.what());
      }
    });
  }

  asio::awaitable<void> publish(OutgoingMessage m) {
    if (m.retain) {
      std::lock_guard lock(registry_mutex_);
      registry_[m.topic] = m;
    }
    auto [ec] = co_await slots_.async_send(asio::error_code{}, true, use_tuple);
    if (ec) co_return;  // the caller was cancelled
    std::optional<std::string> error;
    {
      // Handing over under the registry lock keeps a concurrent
      // re-announcement from overtaking a newer retained message.
      std::lock_guard lock(registry_mutex_);
      error = stopped_ ? std::string(kStoppedText) : hand_over(m, true);
    }
    if (error) {
      release_slot();
      warn_publish(m.topic, *error);
    }
  }

  void disconnect() { connection_->request_stop(); }

  asio::awaitable<bool> wait_stopped(std::chrono::steady_clock::duration limit) {
    co_return co_await asio::co_spawn(strand_, wait_stopped_on_strand(limit), asio::use_awaitable);
  }

  asio::awaitable<void> shutdown(OutgoingMessage m, std::chrono::steady_clock::duration limit) {
    co_await asio::co_spawn(strand_, shutdown_on_strand(std::move(m), limit), asio::use_awaitable);
  }

  std::vector<OutgoingMessage> announcements() {
    std::lock_guard lock(registry_mutex_);
    std::vector<OutgoingMessage> out;
    for (const auto& [topic, m] : registry_)
      out.push_back(m);
    return out;
  }

 private:
  // Asio 1.22's `||` can still touch an operation it cancels after the
  // awaiting frame was resumed on another thread and destroyed it. Every race
  // therefore runs on the strand, where no completion overtakes the launch.

  asio::awaitable<bool> wait_stopped_on_strand(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    if (stopped_) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (done_.async_receive(use_tuple) || timer.async_wait(use_tuple));
    co_return result.index() == 0;
  }

  asio::awaitable<void> shutdown_on_strand(OutgoingMessage m,
                                           std::chrono::steady_clock::duration limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // No more requests: nothing should be on its way to us when the socket closes.
    connection_->unsubscribe(kRequestFilter);
    std::optional<std::string> error;
    {
      std::lock_guard lock(registry_mutex_);
      if (m.retain) registry_[m.topic] = m;
      error = stopped_ ? std::string(kStoppedText) : hand_over(m, false);
    }
    if (error) warn_publish(m.topic, *error);
    // libmosquitto closes the socket right after DISCONNECT. Unread data in
    // our receive buffer (a late PUBACK) turns that close into a reset, and
    // the broker then drops what it had not read yet, status and DISCONNECT
    // included, and publishes the last will. Once every message has been
    // acknowledged the broker has nothing more to send.
    if (connection_->connected()) co_await wait_drained(deadline - kCloseMargin);
    disconnect();
    if (!co_await wait_stopped_on_strand(deadline - std::chrono::steady_clock::now())) {
      abort_pump();
    }
  }

  asio::awaitable<void> wait_drained(std::chrono::steady_clock::time_point until) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    while (true) {
      {
        std::lock_guard lock(inflight_mutex_);
        if (inflight_.empty()) co_return;
      }
      auto result = co_await (drained_.async_receive(use_tuple) || timer.async_wait(use_tuple));
      if (result.index() != 0) co_return;
    }
  }

  void on_event(Event event) override {
    {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::move(event));
    }
    wake_.try_send(asio::error_code{}, true);
  }

  void on_published(int mid) override {
    bool release = false;
    bool drained = false;
    {
      std::lock_guard lock(inflight_mutex_);
      if (auto it = inflight_.find(mid); it != inflight_.end()) {
        release = it->second;
        inflight_.erase(it);
        drained = inflight_.empty();
      } else {
        acked_early_.insert(mid);
      }
    }
    if (release) release_slot();
    if (drained) drained_.try_send(asio::error_code{}, true);
  }

  // Hands a message to the library without waiting. `bounded` messages hold
  // a slot of the outgoing queue until the broker acknowledges them.
  std::optional<std::string> hand_over(const OutgoingMessage& m, bool bounded) {
    int mid = 0;
    if (auto error = connection_->publish(m, mid)) return error;
    bool release = false;
    {
      // The acknowledgement can arrive before mosquitto_publish returns.
      std::lock_guard lock(inflight_mutex_);
      if (acked_early_.erase(mid) > 0) {
        release = bounded;
      } else {
        inflight_[mid] = bounded;
      }
    }
    if (release) release_slot();
    return std::nullopt;
  }

  void release_slot() {
    slots_.try_receive([](asio::error_code, bool) {});
  }

  static void warn_publish(std::string_view topic, std::string_view error) {
    log.warn("failed to publish " + std::string(topic) + ": " + std::string(error));
  }

  asio::awaitable<Event> next_event() {
    while (true) {
      std::optional<Event> event;
      {
        std::lock_guard lock(events_mutex_);
        if (!events_.empty()) {
          event = std::move(events_.front());
          events_.pop_front();
        }
      }
      if (event) co_return std::move(*event);
      auto [ec, unused] = co_await wake_.async_receive(use_tuple);
      if (ec) co_return Event{Event::Kind::Abort, {}, {}};
    }
  }

  void on_connected() {
    log.info("connected to MQTT broker");
    if (auto error = connection_->subscribe(kRequestFilter)) {
      log.warn("could not subscribe to " + std::string(kRequestFilter) + ": " + *error);
    }
    std::vector<std::pair<std::string, std::string>> failures;
    {
      // Nothing here waits: the re-announcements bypass the bounded queue, so
      // a queue filled while the broker was away cannot stall the pump.
      std::lock_guard lock(registry_mutex_);
      auto online = service_status_message(*info_, StatusForm::Online, unix_millis());
      registry_[online.topic] = std::move(online);
      for (const auto& [topic, m] : registry_) {
        if (auto error = hand_over(m, false)) failures.emplace_back(topic, std::move(*error));
      }
    }
    for (const auto& [topic, error] : failures) {
      log.warn("could not re-announce " + topic + ": " + error);
    }
  }

  // Returns false when the pump must end.
  asio::awaitable<bool> deliver(Event event) {
    using namespace asio::experimental::awaitable_operators;
    auto topic = parse_request_topic(event.topic);
    if (!topic) {
      log.debug("ignoring message on " + event.topic);
      co_return true;
    }
    IncomingRequest request{std::move(topic->printer), std::move(topic->request_id),
                            std::move(event.text)};
    auto result =
        co_await (requests_->async_send(asio::error_code{}, std::move(request), use_tuple) ||
                  abort_.async_receive(use_tuple));
    if (result.index() != 0) co_return false;
    if (auto [ec] = std::get<0>(result); ec) {
      log.debug("request receiver dropped; stopping MQTT pump");
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> pump([[maybe_unused]] std::shared_ptr<Client> self) {
    try {
      for (bool running = true; running;) {
        Event event = co_await next_event();
        switch (event.kind) {
          case Event::Kind::Connected:
            on_connected();
            break;
          case Event::Kind::Message:
            running = co_await deliver(std::move(event));
            break;
          case Event::Kind::SubscribeRefused:
            log.warn("could not subscribe to " + std::string(kRequestFilter) +
                     ": the broker refused the subscription");
            break;
          case Event::Kind::ConnectionError:
            log.warn("MQTT connection error: " + event.text);
            break;
          case Event::Kind::Stopped:
            log.debug("MQTT pump stopped");
            running = false;
            break;
          case Event::Kind::Abort:
            log.debug("MQTT pump stopped");
            running = false;
            break;
        }
      }
    } catch (const std::exception& e) {
      log.error(std::string("MQTT pump failed: ") + e.what());
    }
    finish_pump();
  }

  void finish_pump() {
    {
      std::lock_guard lock(registry_mutex_);
      stopped_ = true;
    }
    connection_->request_stop();
    // Wakes one waiting publisher; each one that fails frees its slot for the
    // next, so none is left waiting for acknowledgements that cannot come.
    release_slot();
    requests_->close();
    done_.close();
  }

  void abort_pump() {
    on_event(Event{Event::Kind::Abort, {}, {}});
    abort_.close();
  }

  // Asio 1.22 cannot instantiate a channel of void(error_code) alone.
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(ex_)};
  std::shared_ptr<const ServiceInfo> info_;
  std::shared_ptr<RequestChannel> requests_;
  std::shared_ptr<Connection> connection_;

  std::mutex registry_mutex_;  // guards registry_ and stopped_
  std::map<std::string, OutgoingMessage> registry_;
  std::atomic<bool> stopped_{false};

  std::mutex events_mutex_;
  std::deque<Event> events_;
  Signal wake_{ex_, 1};

  // One buffered element per outstanding bounded message.
  Signal slots_{ex_, kOutgoingQueueCapacity};
  std::mutex inflight_mutex_;
  std::unordered_map<int, bool> inflight_;  // mid → holds a slot
  std::unordered_set<int> acked_early_;
  Signal drained_{ex_, 1};  // inflight_ became empty

  Signal abort_{ex_, 0};  // closed to unblock the pump
  Signal done_{ex_, 0};   // closed when the pump has ended
};

}  // namespace detail

MqttTransport MqttTransport::start(asio::any_io_executor executor, TransportSettings settings,
                                   std::shared_ptr<const ServiceInfo> info,
                                   std::shared_ptr<RequestChannel> requests) {
  auto client = std::make_shared<detail::Client>(std::move(executor), std::move(settings),
                                                 std::move(info), std::move(requests));
  client->start();
  return MqttTransport(std::move(client));
}

asio::awaitable<void> MqttTransport::publish(OutgoingMessage message) const {
  auto client = client_;
  co_await client->publish(std::move(message));
}

void MqttTransport::disconnect() const {
  client_->disconnect();
}

asio::awaitable<bool> MqttTransport::wait_stopped(std::chrono::steady_clock::duration limit) const {
  auto client = client_;
  co_return co_await client->wait_stopped(limit);
}

asio::awaitable<void> MqttTransport::shutdown(OutgoingMessage final_message,
                                              std::chrono::steady_clock::duration limit) const {
  auto client = client_;
  co_await client->shutdown(std::move(final_message), limit);
}

std::vector<OutgoingMessage> MqttTransport::announcements() const {
  return client_->announcements();
}

}  // namespace tp::mqtt
