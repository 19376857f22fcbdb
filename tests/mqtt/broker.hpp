#pragma once

// Test peers: a real mosquitto broker on 127.0.0.1 and a second MQTT client.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

struct mosquitto;
struct mosquitto_message;

namespace tp::mqtt::testing {

inline constexpr auto kDeadline = std::chrono::seconds(20);

// A port nobody listens on right now.
int free_port();

// A mosquitto process listening on 127.0.0.1:port. Started by the constructor,
// killed by the destructor; can be killed and started again on the same port.
class Broker {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };
  explicit Broker(std::optional<Credentials> credentials = std::nullopt, bool start_now = true);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  void start();  // returns once the port accepts connections
  void kill();   // SIGKILL, then waits for the process

 private:
  tp::testing::TempDir temp_{"tp-broker"};
  const std::filesystem::path& dir_ = temp_.path();
  int port_;
  pid_t pid_ = -1;
};

// A libmosquitto client on its own thread that subscribes to `filter` on every
// connection and records what it receives.
class Peer {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retain = false;
  };

  Peer(int port, std::string filter, std::optional<Broker::Credentials> credentials = std::nullopt);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void publish(const std::string& topic, const std::string& payload, bool retain = false);

  // Waits for a received message (the first one with index >= `from`) that
  // satisfies `match`; nothing after kDeadline.
  std::optional<Message> wait_for(const std::function<bool(const Message&)>& match,
                                  std::size_t from = 0);
  std::optional<Message> wait_for(const std::string& topic, const std::string& payload,
                                  std::size_t from = 0);
  std::size_t count();

 private:
  static void on_connect(mosquitto*, void* obj, int rc);
  static void on_subscribe(mosquitto*, void* obj, int mid, int count, const int* granted);
  static void on_message(mosquitto*, void* obj, const mosquitto_message* m);

  std::string filter_;
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Message> received_;
  bool connected_ = false;
};

}  // namespace tp::mqtt::testing
