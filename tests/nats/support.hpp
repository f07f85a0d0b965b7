#pragma once
// Test helpers: connections to a real nats-server, running coroutines to completion, and a private
// nats-server that a test can stop and start again.
#include "lib/nats/blocking.hpp"
#include "lib/nats/jetstream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace nats_test {

// The address of the shared test nats-server (scripts/services), or empty when it is not set.
inline std::string services_url() {
  const char* url = std::getenv("MEETWISP_NATS_URL");
  return url == nullptr ? std::string{} : std::string{url};
}

// A connection of nats::connect that reconnects quickly, so that a restarted server is found again.
std::shared_ptr<natsConnection> connect(const std::string& url);

// A name no other test run uses (buckets, streams).
std::string unique_name(const std::string& prefix);

// Where a JetStream message stands, read from its acknowledgement subject. A message delivered
// again has the same stream sequence and a later consumer sequence. Its delivery count is no proof
// of that: the server takes back a delivery it believes never arrived, so a redelivery may count 1.
struct Delivery {
  std::uint64_t stream_sequence = 0;
  std::uint64_t consumer_sequence = 0;
};
Delivery delivery_of(const nats::Message& message);

// An io_context run by a few threads for the whole test.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();

  boost::asio::io_context& io() { return io_; }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io_, std::move(a), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
};

// nats-server -js on a free loopback port with its own store folder; can be stopped and started
// again on the same port and folder.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  void start();
  void stop();
  // As a crash: no goodbye to the clients, no answer to what they wait for.
  void kill();
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

}  // namespace nats_test
