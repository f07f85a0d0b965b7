#pragma once
// An http::serve() of a test's own on 127.0.0.1 and a free port, run by two threads so that the
// connections' strands matter, stopped gracefully at the end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "lib/http/server.hpp"

namespace test_support {

class TestServer {
 public:
  TestServer() = default;
  TestServer(const TestServer&) = delete;
  ~TestServer() { shutdown(); }

  // Stops the server and its threads; what still holds its executor may then go.
  void shutdown() {
    stop_->stop();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(10));
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  boost::asio::io_context& io() { return io_; }

  void start(http::Handler handler, http::ServerOptions options = {}) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    done_ = asio::co_spawn(acceptor_.get_executor(), http::serve(acceptor_, std::move(handler), options, stop_),
                           asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  int port() const { return port_; }
  void stop() { stop_->stop(); }
  bool stopped_within(std::chrono::milliseconds d) { return done_.wait_for(d) == std::future_status::ready; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{boost::asio::make_strand(io_)};
  std::shared_ptr<http::GracefulStop> stop_ = std::make_shared<http::GracefulStop>();
  std::future<void> done_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

}  // namespace test_support
