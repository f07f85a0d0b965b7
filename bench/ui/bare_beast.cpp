// The floor to compare the UI pages with: a bare Beast server answering every request with a
// fixed small page. bare_beast [THREADS]; prints its port, ends on end of input.
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

// Serves one connection until the peer closes, an error occurs or keep-alive ends. The buffer
// outlives each request because a read can take in bytes of the next one.
asio::awaitable<void> session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    response.body() = "<!DOCTYPE html><html><body><h1>Hello</h1></body></html>";
    response.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is filled; a client on a
    // kept-open connection needs it to find the end.
    response.prepare_payload();
    auto [wec, w] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !response.keep_alive()) co_return;
  }
}

// Each connection gets its own detached session, so a slow one doesn't hold up accepting.
asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1;
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor listens already when the port is printed.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << acceptor.local_endpoint().port() << std::endl;
  // Queued before the threads start, as run() returns at once when there is no work.
  asio::co_spawn(io, accept(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) pool.emplace_back([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // Ends run() with sessions still open; without it the joins would wait on the pending accept.
  io.stop();
  for (auto& t : pool) t.join();
}
