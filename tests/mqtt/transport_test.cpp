/*
 * Runs MqttTransport against a local test Broker, with a Peer client that publishes requests and
 * records what the broker delivers. Each test starts a transport on a two-thread Runtime and waits
 * for the service status to report it connected. It then feeds requests through a RequestChannel
 * or publishes through transport.publish, and ends with shutdown and wait_stopped. The tests show
 * that a full request channel or a full outgoing queue delays messages rather than dropping them,
 * and that shutdown returns within its bound. One test spawns the helper program and kills it so
 * the broker's last will can be seen.
 */
#include "mqtt/transport.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "mqtt/broker.hpp"

// posix_spawn is given this so the helper process inherits the test's environment.
extern char** environ;

namespace tp::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Broker;
using testing::kDeadline;
using testing::Peer;

// An io_context run by two threads, as in the service.
class Runtime {
 public:
  // Two threads run the same context so handlers can run concurrently. The work guard keeps run()
  // from returning while nothing is queued.
  Runtime() {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { ctx_.run(); });
  }
  // The guard is dropped and the context stopped so that both run() calls return. Without that the
  // joins would block, and destroying joinable threads would call std::terminate.
  ~Runtime() {
    guard_.reset();
    ctx_.stop();
    for (auto& t : threads_)
      t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }

  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // use_future carries the coroutine's value, or its exception, into the future; get() rethrows
    // the exception in the test thread.
    return asio::co_spawn(ctx_, std::move(task), asio::use_future);
  }
  // Runs `task` to its end; a task that hangs fails the test instead.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto future = spawn(std::move(task));
    // A hung task has no T to return and may still be running on the context, so the whole process
    // is ended once the failure is recorded.
    if (future.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

 private:
  asio::io_context ctx_;
  // Declared after ctx_ because it is built from it, and before threads_ so the threads start only
  // once the guard exists.
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ctx_);
  std::vector<std::thread> threads_;
};

// Any message on the status topic must be JSON: json::parse throws otherwise, and that fails the
// waiting test.
bool is_status(const Peer::Message& m, std::string_view service_id, bool connected) {
  if (m.topic != kServiceStatusTopic) return false;
  auto doc = json::parse(m.payload);
  return doc["service_id"] == service_id && doc["connected"] == connected;
}

class TransportTest : public ::testing::Test {
 protected:
  // Tests pass a capacity of 1 to make the pump wait on a full channel.
  std::shared_ptr<RequestChannel> channel(std::size_t capacity = kRequestChannelCapacity) {
    return std::make_shared<RequestChannel>(rt_.executor(), capacity);
  }

  // The client id is the service id. Username and password are set only when credentials are
  // given.
  MqttTransport start(int port, const std::shared_ptr<RequestChannel>& requests,
                      std::optional<Broker::Credentials> credentials = std::nullopt) {
    TransportSettings settings{"127.0.0.1", static_cast<std::uint16_t>(port), info_->service_id};
    if (credentials) {
      settings.username = credentials->user;
      settings.password = credentials->password;
    }
    return MqttTransport::start(rt_.executor(), settings, info_, requests);
  }

  // The next request, or an error once the channel is closed.
  std::expected<IncomingRequest, asio::error_code> receive(RequestChannel& requests) {
    // as_tuple turns a closed channel into an error code instead of an exception.
    auto [ec, request] =
        rt_.run(requests.async_receive(asio::experimental::as_tuple(asio::use_awaitable)));
    if (ec) return std::unexpected(ec);
    return request;
  }

  void shut_down(const MqttTransport& transport) {
    // The final message is the Shutdown form of the service status, and 3s bounds the whole
    // shutdown.
    rt_.run(transport.shutdown(service_status_message(*info_, StatusForm::Shutdown, unix_millis()),
                               3s));
  }

  OutgoingMessage retained(int i) {
    // Topic and payload come from i, so retained(3) gives .../m3 with payload p3. Tests rebuild
    // the same message to check what the peer received.
    return OutgoingMessage{"thermal-printer/test/m" + std::to_string(i), "p" + std::to_string(i),
                           true, 1};
  }

  Runtime rt_;
  std::shared_ptr<const ServiceInfo> info_ =
      std::make_shared<const ServiceInfo>(ServiceInfo{"svc-test", {"a", "main"}, unix_millis()});
};

TEST_F(TransportTest, DeliversRequestsAndPublishesReplies) {
  Broker broker;
  Peer peer(broker.port(), "thermal-printer/#");
  // A request left retained on the broker is handled on subscription.
  peer.publish("thermal-printer/main/v1/request/r0", R"({"command":"status"})", true);
  // Waiting until the peer sees the retained request means it is on the broker before the
  // transport subscribes.
  ASSERT_TRUE(peer.wait_for("thermal-printer/main/v1/request/r0", R"({"command":"status"})"));

  // A channel of one shows that a full channel delays requests, never drops them.
  auto requests = channel(1);
  auto transport = start(broker.port(), requests);

  // The first online status carries version, printer list, uptime and a non-zero timestamp.
  auto online = peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); });
  ASSERT_TRUE(online);
  auto doc = json::parse(online->payload);
  EXPECT_EQ(doc["version"], "0.1.0");
  EXPECT_EQ(doc["printers"], json({"a", "main"}));
  EXPECT_TRUE(doc["uptime_s"].is_number_unsigned());
  EXPECT_GT(doc["timestamp"].get<std::uint64_t>(), 0u);

  // The receives below show that the request on the service segment never reaches the channel. The
  // empty payload and the UTF-8 payload arrive unchanged.
  peer.publish("thermal-printer/service/v1/request/x", "ignored");
  peer.publish("thermal-printer/other/v1/request/r1", "p1");
  peer.publish("thermal-printer/main/v1/request/r2", "");
  peer.publish("thermal-printer/main/v1/request/r3", "p\xc3\xbc");

  // Requests come out in publish order, the retained r0 first, each split into printer, request id
  // and payload.
  EXPECT_EQ(receive(*requests), (IncomingRequest{"main", "r0", R"({"command":"status"})"}));
  EXPECT_EQ(receive(*requests), (IncomingRequest{"other", "r1", "p1"}));
  EXPECT_EQ(receive(*requests), (IncomingRequest{"main", "r2", ""}));
  EXPECT_EQ(receive(*requests), (IncomingRequest{"main", "r3", "p\xc3\xbc"}));

  auto reply = reply_message("other", "r1", replies::queue_full());
  rt_.run(transport.publish(reply));
  EXPECT_TRUE(peer.wait_for(
      "thermal-printer/other/v1/reply/r1",
      R"({"ok":false,"error":{"code":"queue-full","message":"the print queue is full"}})"));
  // Only retained messages are remembered.
  auto announced = transport.announcements();
  // The reply went out unretained, so the service status is the only message kept.
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].topic, kServiceStatusTopic);

  shut_down(transport);
  auto offline = peer.wait_for([](const auto& m) { return is_status(m, "svc-test", false); });
  ASSERT_TRUE(offline);
  EXPECT_EQ(json::parse(offline->payload)["version"], "0.1.0");
  // Shutdown has already completed, so a zero wait still reports the transport stopped.
  EXPECT_TRUE(rt_.run(transport.wait_stopped(0s)));
  // The pump closed the channel behind it.
  EXPECT_EQ(receive(*requests).error(), asio::experimental::error::channel_closed);
}

TEST_F(TransportTest, RepublishesAnnouncementsAfterBrokerRestart) {
  Broker broker;
  Peer peer(broker.port(), "thermal-printer/#");
  auto requests = channel();
  auto transport = start(broker.port(), requests);
  ASSERT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); }));

  rt_.run(transport.publish(printer_status_message("main", R"({"v":1})")));
  rt_.run(transport.publish(templates_message("main", "[]")));
  ASSERT_TRUE(peer.wait_for("thermal-printer/main/status", R"({"v":1})"));
  ASSERT_TRUE(peer.wait_for("thermal-printer/main/templates", "[]"));

  // The transport is now disconnected. The restarted broker below has no retained state left from
  // before.
  broker.kill();
  // Published while disconnected: kept in the registry.
  rt_.run(transport.publish(printer_status_message("main", R"({"v":2})")));
  // Counting messages here lets the later waits skip everything received before the restart.
  std::size_t from = peer.count();
  broker.start();

  // The new broker knows nothing: whatever arrives now was published again.
  EXPECT_TRUE(peer.wait_for("thermal-printer/main/status", R"({"v":2})", from));
  EXPECT_TRUE(peer.wait_for("thermal-printer/main/templates", "[]", from));
  ASSERT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); }, from));

  // The subscription was renewed before the status went out.
  peer.publish("thermal-printer/main/v1/request/after", "x");
  EXPECT_EQ(receive(*requests), (IncomingRequest{"main", "after", "x"}));

  std::vector<std::string> topics;
  for (const auto& m : transport.announcements())
    topics.push_back(m.topic);
  // The status went out first yet comes last, so the list is ordered by topic, not by publish
  // time. The v2 status replaced v1 rather than adding a second entry.
  EXPECT_EQ(topics, (std::vector<std::string>{"thermal-printer/main/status",
                                              "thermal-printer/main/templates",
                                              "thermal-printer/service/status"}));
  shut_down(transport);
}

TEST_F(TransportTest, BrokerPublishesTheLastWillWhenTheServiceDies) {
  Broker broker;
  Peer peer(broker.port(), "thermal-printer/service/status");
  std::string port = std::to_string(broker.port());
  // The helper takes the broker port and the service id as its two arguments.
  char* argv[] = {const_cast<char*>(TP_MQTT_HELPER), port.data(),
                  const_cast<char*>("movri-thermal-printer"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  // Whether the helper came up is only recorded here, so the child is killed and reaped even if it
  // never connected.
  bool up = peer.wait_for([](const auto& m) { return is_status(m, "movri-thermal-printer", true); })
                .has_value();
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up);
  // The will is compared byte for byte: it has a zero timestamp and no version field.
  EXPECT_TRUE(peer.wait_for(
      std::string(kServiceStatusTopic),
      R"({"service_id":"movri-thermal-printer","connected":false,"printers":["a","main"],"timestamp":0})"));
}

TEST_F(TransportTest, FullQueueWaitsForTheBrokerWithoutStallingThePump) {
  // The broker is not started yet, so nothing listens on its port until broker.start().
  Broker broker(std::nullopt, /*start_now=*/false);
  auto requests = channel();
  auto transport = start(broker.port(), requests);

  // Each of these publishes returns even though no broker is reachable, filling the outgoing queue
  // exactly.
  for (int i = 0; i < static_cast<int>(kOutgoingQueueCapacity); ++i) {
    rt_.run(transport.publish(retained(i)));
  }
  auto waiting = rt_.spawn(transport.publish(retained(64)));
  // Not a timing claim: a publish that went through here would be a fault.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  broker.start();
  // The peer subscribes only after the broker starts. It still sees every message because all of
  // them are retained.
  Peer peer(broker.port(), "thermal-printer/#");
  // The pump re-announces and the queue drains once the broker acknowledges.
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  for (int i = 0; i <= 64; ++i) {
    EXPECT_TRUE(peer.wait_for(retained(i).topic, retained(i).payload)) << i;
  }
  EXPECT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); }));
  shut_down(transport);
}

TEST_F(TransportTest, ShutdownIsBoundedWhileTheBrokerIsUnreachable) {
  auto requests = channel();
  // Nothing listens on a free port, so the transport never connects.
  auto transport = start(testing::free_port(), requests);
  for (int i = 0; i < static_cast<int>(kOutgoingQueueCapacity); ++i) {
    rt_.run(transport.publish(retained(i)));
  }
  auto waiting = rt_.spawn(transport.publish(retained(64)));

  shut_down(transport);
  EXPECT_TRUE(rt_.run(transport.wait_stopped(0s)));
  // The waiting publish is released (and logged as failed) rather than left hanging.
  EXPECT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  // A publish after the transport has stopped returns without waiting.
  rt_.run(transport.publish(retained(65)));

  auto announced = transport.announcements();
  auto status = std::find_if(announced.begin(), announced.end(),
                             [](const auto& m) { return m.topic == kServiceStatusTopic; });
  ASSERT_NE(status, announced.end());
  // The remembered status is replaced by the shutdown form, so it reports connected as false.
  EXPECT_EQ(json::parse(status->payload)["connected"], false);
  EXPECT_EQ(receive(*requests).error(), asio::experimental::error::channel_closed);
}

TEST_F(TransportTest, ShutdownIsBoundedWhileThePumpWaitsForTheRequestLoop) {
  Broker broker;
  Peer peer(broker.port(), "thermal-printer/#");
  auto requests = channel(1);  // nobody receives: the second request blocks the pump
  auto transport = start(broker.port(), requests);
  ASSERT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); }));
  peer.publish("thermal-printer/main/v1/request/r1", "{}");
  peer.publish("thermal-printer/main/v1/request/r2", "{}");
  // Spin until the first request sits in the channel. The second request then leaves the pump
  // blocked on the send.
  while (!requests->ready())
    std::this_thread::sleep_for(1ms);

  // Shutdown is bounded at 200ms while the pump is stuck on the full channel.
  rt_.run(transport.shutdown(service_status_message(*info_, StatusForm::Shutdown, unix_millis()),
                             200ms));
  EXPECT_TRUE(rt_.run(transport.wait_stopped(kDeadline)));
  // The shutdown status went out before the connection was closed.
  EXPECT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", false); }));
}

TEST_F(TransportTest, SendsCredentialsWhenAUserIsConfigured) {
  Broker::Credentials credentials{"printer", "s3cr\xc3\xa9t"};
  Broker broker(credentials);
  Peer peer(broker.port(), "thermal-printer/#", credentials);
  auto requests = channel();
  auto transport = start(broker.port(), requests, credentials);
  EXPECT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); }));
  shut_down(transport);
}

TEST_F(TransportTest, PumpEndsWhenTheRequestReceiverIsGone) {
  Broker broker;
  Peer peer(broker.port(), "thermal-printer/#");
  auto requests = channel();
  auto transport = start(broker.port(), requests);
  ASSERT_TRUE(peer.wait_for([](const auto& m) { return is_status(m, "svc-test", true); }));

  // Closing the receiving side makes the pump's next send fail. The request below triggers that
  // send, and the pump then ends.
  requests->close();
  peer.publish("thermal-printer/main/v1/request/r1", "{}");
  EXPECT_TRUE(rt_.run(transport.wait_stopped(kDeadline)));
  // Publishing after the end returns at once.
  rt_.run(transport.publish(retained(0)));
}

}  // namespace
}  // namespace tp::mqtt
