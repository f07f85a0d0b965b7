/*
 * Runs an HTTP server on a loopback port inside the test process, with a blocking client to call
 * it. The constructor listens and starts the threads, serve then starts accepting with the
 * handler, and the destructor stops the context and joins the threads.
 */
#include "tests/auth/http_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace auth_test {

namespace asio = boost::asio;
using asio::ip::tcp;

PageServer::PageServer(int threads) : acceptor_(io_) {
  // Port 0 lets the system pick a free port, which is read back after the bind, so servers in
  // parallel test runs don't collide.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(at.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(at);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Without this guard run() would return at once for lack of work, and the threads would end
  // before serve is called.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

PageServer::~PageServer() {
  asio::post(io_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
  });
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

void PageServer::serve(http::Handler handler) {
  asio::co_spawn(io_, http::serve(acceptor_, std::move(handler)), asio::detached);
}

ClientResponse fetch(int port, http::Verb method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  boost::beast::http::request<boost::beast::http::string_body> req(method, target, 11);
  req.set(http::Field::host, "127.0.0.1");
  // insert keeps repeated names as separate fields where set would replace them; tests that send
  // two Cookie headers need this.
  for (auto& [name, value] : headers) req.insert(name, value);
  req.body() = std::move(body);
  req.prepare_payload();
  boost::beast::http::write(socket, req);
  boost::beast::flat_buffer buffer;
  ClientResponse res;
  boost::beast::http::read(socket, buffer, res);
  // Taking the error code keeps a shutdown on a connection the peer has already closed from
  // throwing away a good response.
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  return res;
}

}  // namespace auth_test
