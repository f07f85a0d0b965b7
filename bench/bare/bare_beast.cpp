// The floor the listeners are measured against: a bare Beast server that answers every request
// with a fixed body. GET or POST /N answers N bytes, so each case compares with a body of its own
// size; any other target answers a small page.
//
//   bare_beast [THREADS = 1]    prints its port, ends on end of input
#include <charconv>
#include <iostream>
#include <map>
#include <memory>
#include <string>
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

namespace {

// The body for a target; made once per size and thread.
const std::string& body_for(std::string_view target) {
  static const std::string page = "<!DOCTYPE html><html><body><h1>Hello</h1></body></html>";
  thread_local std::map<std::size_t, std::string> bodies;
  std::size_t size = 0;
  if (target.size() < 2 || target[0] != '/') return page;
  auto [end, ec] = std::from_chars(target.data() + 1, target.data() + target.size(), size);
  if (ec != std::errc{} || end != target.data() + target.size() || size > (1u << 24)) return page;
  auto [it, fresh] = bodies.try_emplace(size);
  if (fresh) it->second.assign(size, 'x');
  return it->second;
}

asio::awaitable<void> session(beast::tcp_stream stream) {
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    auto [ec, n] = co_await bhttp::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    response.body() = body_for(request.target());
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    auto [wec, w] = co_await bhttp::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (wec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1;
  asio::io_context io(static_cast<int>(threads));
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(io, accept(acceptor), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) pool.emplace_back([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  io.stop();
  for (auto& t : pool) t.join();
}
