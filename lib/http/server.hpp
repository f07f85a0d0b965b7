#pragma once
// A small HTTP/1.1 server: one coroutine per connection, keep-alive, a request whose body the
// handler reads as a stream under a size limit, and a string response.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/body.hpp"
#include "lib/http/extensions.hpp"
#include "lib/http/response_body.hpp"

namespace http {

namespace beast_http = boost::beast::http;
using Verb = beast_http::verb;
using Status = beast_http::status;
using Field = beast_http::field;
using RequestHeader = beast_http::request_header<>;
using Response = beast_http::response<ResponseBody>;

struct Connection;  // one connection, defined by the server

// The open connections of the listeners that share it, bounded in total. A new connection that
// finds it full takes the place of the connection that has waited longest for a request head it
// never sent whole, else of the one idle longest between requests (either is closed); a
// connection whose request is in progress keeps its place, and when every place is so held the
// new connection is closed.
class ConnectionTable;
std::shared_ptr<ConnectionTable> make_connection_table(std::size_t bound);
// A table as large as the descriptors left as it is made: the open-file limit (RLIMIT_NOFILE)
// less twice the reserve (ServerOptions::descriptor_reserve) and the descriptors open then. None
// (no bound) without a limit.
std::shared_ptr<ConnectionTable> descriptor_connection_table(std::size_t descriptor_reserve);
// The connections the table counts now.
std::size_t open_connections(const ConnectionTable& table);

// A bound on one client's connections that serves an office or a carrier's NAT behind one
// address: a hundred browsers and more, each with the six connections a browser opens to a host.
inline constexpr std::size_t office_connections_per_client = 1024;

// The most bytes a request's body may have unless its handler sets another (2 MiB).
inline constexpr std::uint64_t default_body_limit = 2097152;

struct ServerOptions {
  std::uint64_t body_limit = default_body_limit;  // per request, unless the handler sets another
  std::chrono::seconds idle_timeout{30};        // reading a request header or body, writing a response
  // The most connections one client holds open on this listener (an IPv6 client counts by its
  // /64, the block a home network or a host gets); the rest are closed as they are accepted.
  // 0: no bound.
  std::size_t connections_per_client = 0;
  // Descriptors that accepted connections never take, so that the process's own outbound
  // connections and files still get theirs when clients would fill the table: a connection
  // accepted onto one of the top `descriptor_reserve` numbers below the descriptor limit
  // (RLIMIT_NOFILE, read as the server starts) is closed at once. At most a quarter of the limit.
  std::size_t descriptor_reserve = 256;
  // The table the listener counts its connections in; listeners of one process share one, as
  // they share its descriptors. None: a table of the listener's own from
  // descriptor_connection_table(descriptor_reserve) as it starts.
  std::shared_ptr<ConnectionTable> connections;
};

class Request final : public BodyStream {
 public:
  using Parser = beast_http::request_parser<beast_http::buffer_body>;

  Request(Connection& connection, boost::beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options);
  ~Request() override;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const RequestHeader& header() const { return parser_.get().base(); }
  Verb method() const { return header().method(); }
  std::string_view target() const;
  std::string_view path() const;  // the target without its query
  std::optional<std::string_view> header_value(Field field) const;
  std::optional<std::string_view> header_value(std::string_view name) const;

  // The most body bytes this request may carry; takes effect for reads that follow.
  void set_body_limit(std::uint64_t bytes) { limit_ = bytes; }
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> out) override;
  std::optional<std::uint64_t> size_hint() const override;
  // Whether the whole body has been read (the connection can then serve the next request).
  bool body_done() const { return parser_.is_done(); }
  // Whether a body read failed (cut short, malformed, over the limit): the connection then ends
  // after the answer.
  bool read_failed() const { return read_failed_; }
  // Reads and drops at most `max_bytes` of what is left of the body; whether it has then ended.
  boost::asio::awaitable<bool> discard_rest(std::uint64_t max_bytes);

  // What the request layers attached for the layers and the handler after them.
  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

  // The address of the connection's other end ("127.0.0.1"), as the accept gave it; empty when
  // unknown. Written out on the first call.
  const std::string& peer_address() const;

  // Emitted, terminal, when the client closes the connection before its answer, or when the
  // server stops: for a handler's waits that nobody should answer late. The server watches the
  // connection only from the first call on and once the whole body is read (before that, the
  // handler's own reads see the close). A client that sends its next request before the answer
  // is not watched further. Use on the connection's strand.
  boost::asio::cancellation_slot hang_up_slot();
  // Whether the watch saw the client go.
  bool client_gone() const;

  // The path parameters of the matched route, percent-decoded ({lang} -> "en").
  std::optional<std::string_view> param(std::string_view name) const;
  void set_params(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

 private:
  boost::asio::awaitable<Result<std::size_t>> read_body(std::span<char> out);
  void grow_read_buffer();

  Connection& connection_;
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  const ServerOptions& options_;
  std::uint64_t limit_;
  std::uint64_t received_ = 0;
  bool continue_sent_ = false;
  Extensions extensions_;
  std::vector<std::pair<std::string, std::string>> params_;
  bool read_failed_ = false;
  mutable std::optional<std::string> peer_address_;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Builds a response with a text body and its Content-Type.
Response text_response(Status status, std::string body, std::string_view content_type = "text/plain; charset=utf-8");

// Accepts connections until the acceptor is closed; each connection runs in its own coroutine.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options = {});

// The graceful stop of one server. After stop(): the acceptor is closed, connections waiting for a
// request are closed, and a request in progress still gets its answer, on a connection that then
// closes. Safe to call from any thread, more than once.
class GracefulStop {
 public:
  void stop();
  bool stopping() const;

 private:
  friend struct StopAccess;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> sessions_;
};

// serve() that stops by `control` and returns only once every connection it accepted has ended.
// With a multi-threaded runtime the acceptor's executor must be a strand, and this coroutine must
// run on it; each connection gets a strand of its own.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options,
                                   std::shared_ptr<GracefulStop> control);

}  // namespace http
