#pragma once
// A page server on a loopback port for one test, run by a few threads, and a plain client.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/server.hpp"

namespace auth_test {

class PageServer {
 public:
  explicit PageServer(int threads = 2);
  ~PageServer();
  boost::asio::io_context& io() { return io_; }
  // Starts serving with `handler`; call once.
  void serve(http::Handler handler);
  int port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
  int port_ = 0;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

using ClientResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One request on a new connection.
ClientResponse fetch(int port, http::Verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {});

}  // namespace auth_test
