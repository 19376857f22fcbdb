/*
 * Runs a real mosquitto broker for tests, plus a libmosquitto client that records what it
 * receives. Broker writes a config into its private temporary directory naming a loopback port,
 * the current user and, if given, a password file. It then spawns the daemon with output in
 * broker.log and polls until the port accepts connections; kill and start may repeat on the same
 * port. Peer runs the client's network loop on a library thread. There on_connect subscribes, and
 * on_subscribe and on_message update state under mutex_ and wake cv_. wait_for and count read that
 * state from the test thread.
 */
#include "mqtt/broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <mosquitto.h>

extern char** environ;

namespace tp::mqtt::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A successful connect on a fresh socket shows something is listening; the socket is closed either
// way.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// posix_spawn does not search PATH, so argv[0] must be a full path. The call throws if the program
// cannot start, is ended by a signal or exits nonzero.
void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot run " + argv[0]);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed");
  }
}

}  // namespace

// Binding port 0 makes the kernel choose an unused port, which getsockname reads back; the socket
// is then closed, freeing the port again.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// port_ is chosen in the initialiser so the config can name it. dir_ already refers to temp_'s
// path because temp_ is declared before it.
Broker::Broker(std::optional<Credentials> credentials, bool start_now) : port_(free_port()) {
  std::ofstream conf(dir_ / "mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n";
  // Started as root, mosquitto would switch to its own user and lose access
  // to this private directory.
  if (const passwd* me = ::getpwuid(::getuid())) conf << "user " << me->pw_name << "\n";
  if (credentials) {
    // -c creates the password file and -b takes the password from the command line; run throws if
    // mosquitto_passwd fails, leaving the config unfinished.
    run({"/usr/bin/mosquitto_passwd", "-c", "-b", (dir_ / "passwd").string(), credentials->user,
         credentials->password});
    conf << "allow_anonymous false\npassword_file " << (dir_ / "passwd").string() << "\n";
  } else {
    conf << "allow_anonymous true\n";
  }
  conf.close();
  // With start_now false the broker is configured but not running until start is called.
  if (start_now) start();
}

Broker::~Broker() {
  kill();  // before the directory goes with temp_
}

void Broker::start() {
  std::string conf = (dir_ / "mosquitto.conf").string();
  std::string log = (dir_ / "broker.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout is opened on broker.log in append mode and stderr is made a copy of it, so
  // output from every start lands in one log.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args = {const_cast<char*>("/usr/sbin/mosquitto"), const_cast<char*>("-c"),
                             conf.data(), nullptr};
  int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start mosquitto");
  // Polls every 10 ms and throws once kDeadline has passed without a connection.
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!accepts_connections(port_)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("broker not up");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Broker::kill() {
  // pid_ is -1 when no process runs, so a repeated kill, or the destructor after a kill, does
  // nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaping the child leaves no zombie, and the process has ended before start may run again.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Peer::Peer(int port, std::string filter, std::optional<Broker::Credentials> credentials)
    : filter_(std::move(filter)) {
  mosquitto_lib_init();
  // The Peer pointer becomes the user data the static callbacks receive as obj; true asks for a
  // clean session.
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Reconnects are tried every second with no backoff, so the peer returns soon after a broker
  // restart.
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (credentials) {
    mosquitto_username_pw_set(mosq_, credentials->user.c_str(), credentials->password.c_str());
  }
  mosquitto_connect_callback_set(mosq_, &Peer::on_connect);
  mosquitto_message_callback_set(mosq_, &Peer::on_message);
  mosquitto_subscribe_callback_set(mosq_, &Peer::on_subscribe);
  // The network thread started here carries out the asynchronous connect and calls the callbacks.
  mosquitto_loop_start(mosq_);
  mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
  // Wait for the first SUBACK so that nothing published afterwards is missed.
  std::unique_lock lock(mutex_);
  // If no SUBACK arrives within kDeadline, the constructor still returns, with connected_ false.
  cv_.wait_for(lock, kDeadline, [this] { return connected_; });
}

Peer::~Peer() {
  mosquitto_disconnect(mosq_);
  // Disconnecting first lets the loop thread finish by itself, since loop_stop is not told to
  // force it.
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void Peer::on_connect(mosquitto* m, void* obj, int rc) {
  if (rc != 0) return;
  // Subscribing at QoS 1 on every successful connect restores the subscription after a reconnect,
  // since the clean session leaves none on the broker; a refused connect (nonzero rc) does
  // nothing.
  mosquitto_subscribe(m, nullptr, static_cast<Peer*>(obj)->filter_.c_str(), 1);
}

void Peer::on_subscribe(mosquitto*, void* obj, int, int, const int*) {
  auto* self = static_cast<Peer*>(obj);
  std::lock_guard lock(self->mutex_);
  self->connected_ = true;
  self->cv_.notify_all();
}

void Peer::on_message(mosquitto*, void* obj, const mosquitto_message* m) {
  auto* self = static_cast<Peer*>(obj);
  std::lock_guard lock(self->mutex_);
  self->received_.push_back(Message{
      m->topic,
      std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
      m->retain});
  self->cv_.notify_all();
}

void Peer::publish(const std::string& topic, const std::string& payload, bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    1, retain);
}

std::optional<Peer::Message> Peer::wait_for(const std::function<bool(const Message&)>& match,
                                            std::size_t from) {
  std::unique_lock lock(mutex_);
  std::optional<Message> found;
  // Each wake-up rescans from `from`, so a match that arrived before the call is found at once;
  // found stays empty if the deadline passes.
  cv_.wait_for(lock, kDeadline, [&] {
    for (std::size_t i = from; i < received_.size(); ++i) {
      if (match(received_[i])) {
        found = received_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Peer::Message> Peer::wait_for(const std::string& topic, const std::string& payload,
                                            std::size_t from) {
  return wait_for([&](const Message& m) { return m.topic == topic && m.payload == payload; }, from);
}

std::size_t Peer::count() {
  std::lock_guard lock(mutex_);
  return received_.size();
}

}  // namespace tp::mqtt::testing
