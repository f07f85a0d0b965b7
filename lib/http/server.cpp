#include "lib/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <list>
#include <unordered_map>

#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;

// A connection's place in a ConnectionTable, touched only under the table's lock: waiting for its
// first request head, between requests, with a request in progress, or none (not counted).
struct TablePlace {
  enum class Kind { fresh, idle, busy, none };
  Kind kind = Kind::none;
  std::list<Connection*>::iterator at;
};

// A connection and the time limit of its reads and writes. The stream's own timer would cost two
// timer operations for every read and write; here an operation only notes when it must be done
// by, and one timer per connection, woken when the earliest such moment comes, looks whether the
// operation still runs late and closes the socket if so. Touched only on the connection's strand.
struct Connection : std::enable_shared_from_this<Connection> {
  Connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, std::shared_ptr<ConnectionTable> table)
      : stream(std::move(socket)), peer(std::move(peer)), table(std::move(table)), watchdog(stream.get_executor()) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Where the connection now is in its table.
  void count_as(TablePlace::Kind kind);

  // Around each read or write.
  void start_timing(std::chrono::steady_clock::duration limit) {
    due = std::chrono::steady_clock::now() + limit;
    timing = true;
    if (!ended && (!watching || due < watchdog.expiry())) watch();  // a shorter limit re-arms
  }
  void stop_timing() { timing = false; }
  void end() {
    ended = true;
    watchdog.cancel();
  }

  // The watch for a client that goes while its request is answered (Request::hang_up_slot).
  struct HangUp {
    asio::cancellation_signal signal;
    bool wanted = false;
    bool watching = false;
    bool gone = false;
    bool over = false;  // the answer is on its way: nothing to cancel any more
  };

  // Waits until the socket has something to read: the end of the stream, or the next request.
  void watch_hang_up(const std::shared_ptr<HangUp>& hang_up) {
    if (hang_up->watching || hang_up->over || ended) return;
    hang_up->watching = true;
    stream.socket().async_wait(asio::ip::tcp::socket::wait_read,
                               [self = shared_from_this(), hang_up](const beast::error_code& ec) {
                                 hang_up->watching = false;
                                 if (hang_up->over) return;
                                 if (ec == asio::error::operation_aborted) return;
                                 char byte;
                                 beast::error_code peek;
                                 std::size_t n = 0;
                                 if (!ec) {
                                   auto& socket = self->stream.socket();
                                   const bool was = socket.non_blocking();
                                   socket.non_blocking(true, peek);
                                   if (!peek) n = socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, peek);
                                   beast::error_code ignored;
                                   socket.non_blocking(was, ignored);
                                   if (!peek && n > 0) return;  // the client's next request
                                   if (peek == asio::error::would_block) return self->watch_hang_up(hang_up);
                                 }
                                 hang_up->gone = true;
                                 hang_up->signal.emit(asio::cancellation_type::terminal);
                               });
  }

  // The server stops: the waits that asked end now.
  void hang_up_now() {
    if (!current || current->over || !current->wanted) return;
    current->signal.emit(asio::cancellation_type::terminal);
  }

  // The watch ends before the answer is written; a wait in flight ends as aborted.
  void end_hang_up_watch() {
    if (!current) return;
    current->over = true;
    if (current->watching) {
      beast::error_code ignored;
      stream.socket().cancel(ignored);
    }
    current.reset();
  }

  beast::tcp_stream stream;
  const asio::ip::tcp::endpoint peer;  // as the accept gave it
  bool idle = false;  // waiting for the next request
  std::shared_ptr<HangUp> current;  // of the request being answered
  const std::shared_ptr<ConnectionTable> table;  // none: not counted
  TablePlace place;                              // in `table`, under its lock

 private:
  void watch() {
    watching = true;
    watchdog.expires_at(due);  // a wait in flight ends as aborted
    watchdog.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // replaced by a nearer deadline, or ended
      self->watching = false;
      if (self->ended || !self->timing) return;  // the next operation watches again
      if (std::chrono::steady_clock::now() < self->due) return self->watch();
      beast::error_code ignored;
      self->stream.socket().close(ignored);  // the late operation fails and the connection ends
    });
  }

  asio::steady_timer watchdog;
  std::chrono::steady_clock::time_point due;
  bool timing = false;
  bool watching = false;
  bool ended = false;
};

class ConnectionTable {
 public:
  using Kind = TablePlace::Kind;
  explicit ConnectionTable(std::size_t bound) : bound_(bound) {}
  std::size_t bound() const { return bound_; }
  std::size_t open() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  struct Admission {
    bool admitted = false;
    std::shared_ptr<Connection> shed;  // the connection whose place the new one took
    Kind shed_from = Kind::none;
  };

  // Counts a new connection, waiting for its first head.
  Admission admit(Connection& connection) {
    std::lock_guard lock(mutex_);
    Admission admission;
    while (count_ >= bound_) {
      std::list<Connection*>& from = !fresh_.empty() ? fresh_ : idle_;
      if (from.empty()) return admission;
      Connection* oldest = from.front();
      const Kind kind = oldest->place.kind;
      take_out(*oldest);
      // One that is ending already (its destructor waits for this lock) gives its place as well.
      if (auto alive = oldest->weak_from_this().lock()) {
        admission.shed = std::move(alive);
        admission.shed_from = kind;
        break;
      }
    }
    put(connection, Kind::fresh);
    admission.admitted = true;
    return admission;
  }

  // A connection that was shed while its head arrived is counted again: its request goes on.
  void count_as(Connection& connection, Kind kind) {
    std::lock_guard lock(mutex_);
    if (connection.place.kind == kind) return;
    if (connection.place.kind == Kind::none) return put(connection, kind);
    list_of(kind).splice(list_of(kind).end(), list_of(connection.place.kind), connection.place.at);
    connection.place.kind = kind;
  }

  void leave(Connection& connection) {
    std::lock_guard lock(mutex_);
    if (connection.place.kind != Kind::none) take_out(connection);
  }

 private:
  std::list<Connection*>& list_of(Kind kind) {
    return kind == Kind::fresh ? fresh_ : kind == Kind::idle ? idle_ : busy_;
  }
  void put(Connection& connection, Kind kind) {
    auto& list = list_of(kind);
    connection.place = {kind, list.insert(list.end(), &connection)};
    ++count_;
  }
  void take_out(Connection& connection) {
    list_of(connection.place.kind).erase(connection.place.at);
    connection.place.kind = Kind::none;
    --count_;
  }

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  // Oldest first: by when the connection came, or went idle.
  std::list<Connection*> fresh_, idle_, busy_;
};

Connection::~Connection() {
  if (table) table->leave(*this);
}

void Connection::count_as(TablePlace::Kind kind) {
  if (table) table->count_as(*this, kind);
}

std::size_t open_connections(const ConnectionTable& table) { return table.open(); }

std::shared_ptr<ConnectionTable> make_connection_table(std::size_t bound) {
  return std::make_shared<ConnectionTable>(std::max<std::size_t>(bound, 1));
}

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Beast reads as much as the connection's buffer holds, which after a header is about 512 bytes:
// a large body would take thousands of reads. While more of the body waits in the socket, the
// buffer grows to what is there, up to this, so that a sender that stalls makes it grow no more.
constexpr std::size_t body_read_bytes = 64 * 1024;
// What a connection keeps between requests.
constexpr std::size_t kept_buffer_bytes = 16 * 1024;

Error limit_error(std::uint64_t limit) {
  return Error{fmt::format("request body exceeds the limit of {} bytes", limit)};
}

// After an answer given before the whole body was read: stop sending, then read and drop what
// the client still sends for a short while, so that it sees the answer instead of a reset.
awaitable<void> linger(Connection& connection) {
  beast::tcp_stream& stream = connection.stream;
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::uint64_t dropped = 0;
  connection.start_timing(std::chrono::seconds(5));  // for all of it, not per read
  while (dropped < 64u * 1024 * 1024) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), nothrow);
    if (rec) break;
    dropped += n;
  }
  connection.stop_timing();
}

// The executor a connection's own strand sits on. An acceptor kept on a strand must not pass that
// strand on: every connection would then take turns on it.
asio::any_io_executor connection_base(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

// A strand over the io_context's own executor fits inside the type-erased executor; a strand over
// an any_io_executor does not, and then every copy of the connection's executor (a dozen or more
// per request) takes a heap allocation and an atomic count.
asio::any_io_executor connection_strand(const asio::any_io_executor& base) {
  if (const auto* io = base.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(base);
}

// A target in absolute form ("http://host/en/index.html?x") names the resource by its whole URI,
// as a client talking to a proxy sends it; every server must accept it. Handlers see the origin
// form, and the Host field becomes the target's authority, which replaces the one received. Other
// targets stay as they are. False for an http(s) URI that names no host or carries user info.
bool to_origin_form(beast_http::request_header<>& head) {
  const std::string_view target(head.target().data(), head.target().size());
  if (target.starts_with('/')) return true;
  auto uri = boost::urls::parse_absolute_uri(target);
  if (!uri) return true;
  const auto scheme = uri->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return true;
  if (!uri->has_authority() || uri->encoded_host().empty() || uri->has_userinfo()) return false;
  std::string origin = uri->encoded_path().empty() ? std::string("/") : std::string(uri->encoded_path());
  if (uri->has_query()) {
    origin += '?';
    origin += uri->encoded_query();
  }
  const std::string host(uri->encoded_host_and_port());
  head.target(origin);
  head.set(Field::host, host);
  return true;
}

const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto log = logging::logger("http::server");
  return log;
}

// One client for the bound on its connections: an IPv4 address (also when written as an
// IPv4-mapped IPv6 one), or the /64 of an IPv6 address.
struct ClientKey {
  bool v6 = false;
  std::uint64_t bits = 0;
  bool operator==(const ClientKey&) const = default;
};

struct ClientKeyHash {
  std::size_t operator()(const ClientKey& k) const {
    return std::hash<std::uint64_t>{}(k.bits) ^ (k.v6 ? 0x9e3779b9u : 0u);
  }
};

ClientKey client_key(const asio::ip::address& address) {
  if (address.is_v4()) return {false, address.to_v4().to_uint()};
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return {false, asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint()};
  const auto bytes = v6.to_bytes();
  std::uint64_t prefix = 0;
  std::memcpy(&prefix, bytes.data(), sizeof prefix);
  return {true, prefix};
}

// The open connections of each client on one listener: counted up by the acceptor, down by
// each connection as it ends, on their own strands.
class ClientCounts {
 public:
  explicit ClientCounts(std::size_t bound) : bound_(bound) {}
  // Counts one more connection of the client; false, counting nothing, when it holds the bound.
  bool enter(const ClientKey& key) {
    std::lock_guard lock(mutex_);
    std::size_t& open = open_[key];
    if (open >= bound_) return false;
    ++open;
    return true;
  }
  void leave(const ClientKey& key) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(key);
    if (it != open_.end() && --it->second == 0) open_.erase(it);
  }
  std::size_t bound() const { return bound_; }

 private:
  const std::size_t bound_;
  std::mutex mutex_;
  std::unordered_map<ClientKey, std::size_t, ClientKeyHash> open_;
};

// A connection's place in its client's count, given back when the connection ends.
class ClientSlot {
 public:
  ClientSlot() = default;
  ClientSlot(std::shared_ptr<ClientCounts> counts, ClientKey key) : counts_(std::move(counts)), key_(key) {}
  ClientSlot(ClientSlot&& other) noexcept : counts_(std::move(other.counts_)), key_(other.key_) {}
  ClientSlot& operator=(ClientSlot&& other) noexcept {
    if (this != &other) {
      release();
      counts_ = std::move(other.counts_);
      key_ = other.key_;
    }
    return *this;
  }
  ~ClientSlot() { release(); }

 private:
  void release() {
    if (counts_) counts_->leave(key_);
    counts_.reset();
  }
  std::shared_ptr<ClientCounts> counts_;
  ClientKey key_;
};

// The process's descriptor limit and the lowest number an accepted connection may not keep, the
// limit less the reserve. Descriptors are handed out lowest number first, so a connection given
// that number or a higher one means every number below it is taken. None without a limit.
struct DescriptorBound {
  std::uint64_t limit = 0;
  std::uint64_t ceiling = 0;
};

std::optional<DescriptorBound> descriptor_bound(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::uint64_t soft = limit.rlim_cur;
  return DescriptorBound{soft, soft - std::min<std::uint64_t>(reserve, soft / 4)};
}

// The descriptors the process holds open now.
std::uint64_t open_descriptors() {
  std::error_code ec;
  std::uint64_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec || n == 0) {  // no /proc: every number below the lowest free one is taken, at least
    const int probe = ::dup(0);
    if (probe < 0) return 0;
    ::close(probe);
    return static_cast<std::uint64_t>(probe);
  }
  return n - 1;  // less the iterator's own
}

}  // namespace

std::shared_ptr<ConnectionTable> descriptor_connection_table(std::size_t descriptor_reserve) {
  const std::optional<DescriptorBound> bound = descriptor_bound(descriptor_reserve);
  if (!bound) return nullptr;
  // Below the reserve by as much again, so that what the process opens later (the database's
  // and the outside calls' connections, files) still leaves accepted connections under it.
  const std::uint64_t reserve = bound->limit - bound->ceiling;
  const std::uint64_t taken = reserve + open_descriptors();
  return make_connection_table(bound->ceiling > taken ? bound->ceiling - taken : 1);
}

struct StopAccess {
  // False when the server is stopping already (the connection is then closed at once).
  static std::optional<std::uint64_t> enter(GracefulStop& c, const std::shared_ptr<Connection>& s) {
    std::lock_guard lock(c.mutex_);
    if (c.stopping_) return std::nullopt;
    const std::uint64_t id = c.next_id_++;
    c.sessions_.emplace(id, s);
    return id;
  }
  static void leave(GracefulStop& c, std::uint64_t id) {
    std::lock_guard lock(c.mutex_);
    c.sessions_.erase(id);
  }
  static bool attach(GracefulStop& c, asio::ip::tcp::acceptor& acceptor) {
    std::lock_guard lock(c.mutex_);
    if (c.stopping_) return false;
    c.acceptor_ = &acceptor;
    return true;
  }
  static void detach(GracefulStop& c) {
    std::lock_guard lock(c.mutex_);
    c.acceptor_ = nullptr;
  }
  static std::size_t open(GracefulStop& c) {
    std::lock_guard lock(c.mutex_);
    return c.sessions_.size();
  }
};

namespace {

awaitable<void> session(std::shared_ptr<Connection> state, [[maybe_unused]] ClientSlot slot, Handler handler,
                        ServerOptions options, std::shared_ptr<GracefulStop> control) {
  beast::tcp_stream& stream = state->stream;
  std::optional<std::uint64_t> id;
  if (control) {
    id = StopAccess::enter(*control, state);
    if (!id) co_return;
  }
  beast::flat_buffer buffer;
  bool drain = false;
  for (bool first = true;; first = false) {
    if (control && control->stopping()) break;
    Request::Parser parser;
    parser.body_limit(boost::none);  // Request enforces its own, per-route limit
    state->start_timing(options.idle_timeout);
    state->idle = true;
    if (!first) state->count_as(TablePlace::Kind::idle);
    auto [ec, n] = co_await beast_http::async_read_header(stream, buffer, parser, nothrow);
    state->idle = false;
    state->stop_timing();
    if (!ec) state->count_as(TablePlace::Kind::busy);
    if (ec) {
      if (ec.category() == beast_http::make_error_code(beast_http::error::end_of_stream).category() &&
          ec != beast_http::error::end_of_stream && ec != beast_http::error::partial_message) {
        Response bad = text_response(Status::bad_request, "Bad Request");
        bad.keep_alive(false);
        bad.prepare_payload();
        state->start_timing(options.idle_timeout);
        co_await beast_http::async_write(stream, bad, nothrow);
        state->stop_timing();
      }
      break;
    }
    Request request(*state, buffer, parser, options);
    state->current = std::make_shared<Connection::HangUp>();
    Response response;
    if (!to_origin_form(parser.get())) {
      response = text_response(Status::bad_request, "Bad Request");
    } else {
      try {
        response = co_await handler(request);
      } catch (const std::exception& e) {
        logging::logger("http::server")->error("handler failed for {}: {}", std::string(request.target()), e.what());
        response = text_response(Status::internal_server_error, "Internal Server Error");
      }
    }
    state->end_hang_up_watch();
    // A small unread rest (a multipart epilogue, say) is dropped to keep the connection. After a
    // failed read there is nothing sound left to read: answer and close.
    if (!request.body_done() && !request.read_failed() && parser.keep_alive())
      co_await request.discard_rest(64 * 1024);
    bool keep = parser.keep_alive() && request.body_done() && !request.read_failed() &&
                !(control && control->stopping());
    response.version(parser.get().version());
    response.keep_alive(keep);
    // A 304 carries no body and no length of its own.
    if (response.result() == Status::not_modified)
      response.erase(Field::content_length);
    else if (!(request.method() == Verb::head && response.body().empty() && response.has_content_length()))
      response.prepare_payload();  // a HEAD answer may give the length of a body it does not hold
    state->start_timing(options.idle_timeout);
    beast_http::response_serializer<ResponseBody> serializer(response);
    // HEAD: the header of the GET answer, with its length.
    auto [wec, wn] = request.method() == Verb::head
                         ? co_await beast_http::async_write_header(stream, serializer, nothrow)
                         : co_await beast_http::async_write(stream, serializer, nothrow);
    state->stop_timing();
    if (wec) break;
    if (!keep) {
      drain = !request.body_done();
      break;
    }
  }
  if (drain) {
    co_await linger(*state);
  } else {
    beast::error_code ec;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
  state->end();
  if (id) StopAccess::leave(*control, *id);
}

}  // namespace

void GracefulStop::stop() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  stopping_ = true;
  if (acceptor_) asio::post(acceptor_->get_executor(), [a = acceptor_] {
      beast::error_code ec;
      a->close(ec);
    });
  // A request in progress still gets its answer; its waits that asked to be ended end now.
  for (auto& [id, weak] : sessions_)
    if (auto s = weak.lock()) asio::post(s->stream.get_executor(), [s] {
        if (s->idle) s->stream.cancel();
        s->hang_up_now();
      });
}

bool GracefulStop::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [key, value] : params_)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

awaitable<Result<std::string>> BodyStream::read_all(std::uint64_t limit) {
  std::string out;
  if (auto rest = size_hint()) out.reserve(static_cast<std::size_t>(std::min(*rest, limit)));
  std::array<char, 16384> chunk;
  for (;;) {
    auto n = co_await read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() + *n > limit) co_return std::unexpected(limit_error(limit));
    out.append(chunk.data(), *n);
  }
  co_return out;
}

Request::Request(Connection& connection, beast::flat_buffer& buffer, Parser& parser, const ServerOptions& options)
    : connection_(connection),
      stream_(connection.stream),
      buffer_(buffer),
      parser_(parser),
      options_(options),
      limit_(options.body_limit) {}

const std::string& Request::peer_address() const {
  if (!peer_address_) {
    const auto& peer = connection_.peer;
    peer_address_ = peer.port() == 0 && peer.address().is_unspecified() ? std::string() : peer.address().to_string();
  }
  return *peer_address_;
}

// A connection may then wait long for its next request: a buffer grown for a body goes.
Request::~Request() {
  if (buffer_.capacity() > kept_buffer_bytes && buffer_.size() <= kept_buffer_bytes) buffer_.shrink_to_fit();
}

void Request::grow_read_buffer() {
  if (buffer_.size() != 0 || buffer_.capacity() >= body_read_bytes) return;  // the next read is not of the socket
  if (auto rest = parser_.content_length_remaining(); rest && *rest <= buffer_.capacity()) return;
  beast::error_code ec;
  const std::size_t ready = stream_.socket().available(ec);
  if (!ec && ready > buffer_.capacity()) buffer_.reserve(std::min(ready, body_read_bytes));
}

asio::cancellation_slot Request::hang_up_slot() {
  auto& hang_up = connection_.current;
  if (!hang_up) return {};
  hang_up->wanted = true;
  if (parser_.is_done()) connection_.watch_hang_up(hang_up);
  return hang_up->signal.slot();
}

bool Request::client_gone() const { return connection_.current && connection_.current->gone; }

std::string_view Request::target() const {
  auto t = header().target();
  return {t.data(), t.size()};
}

std::string_view Request::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::header_value(Field field) const {
  auto it = header().find(field);
  if (it == header().end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> Request::header_value(std::string_view name) const {
  auto it = header().find(beast::string_view(name.data(), name.size()));
  if (it == header().end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

awaitable<Result<std::size_t>> Request::read_some(std::span<char> out) {
  auto got = co_await read_body(out);
  if (!got) read_failed_ = true;
  co_return got;
}

std::optional<std::uint64_t> Request::size_hint() const {
  if (read_failed_) return std::nullopt;
  auto rest = parser_.content_length_remaining();
  if (!rest || *rest > limit_) return std::nullopt;
  return *rest;
}

awaitable<Result<std::size_t>> Request::read_body(std::span<char> out) {
  if (read_failed_) co_return std::unexpected(Error{"the request body could not be read"});
  if (parser_.is_done() || out.empty()) co_return 0;
  if (auto length = parser_.content_length(); length && *length > limit_) co_return std::unexpected(limit_error(limit_));
  if (!continue_sent_) {
    continue_sent_ = true;
    auto expect = header_value(Field::expect);
    if (expect && beast::iequals(beast::string_view(expect->data(), expect->size()), "100-continue")) {
      beast_http::response<beast_http::empty_body> go_on{Status::continue_, header().version()};
      connection_.start_timing(options_.idle_timeout);
      auto [ec, n] = co_await beast_http::async_write(stream_, go_on, nothrow);
      connection_.stop_timing();
      if (ec) co_return std::unexpected(Error{fmt::format("writing 100 Continue failed: {}", ec.message())});
    }
  }
  for (;;) {
    grow_read_buffer();
    parser_.get().body().data = out.data();
    parser_.get().body().size = out.size();
    connection_.start_timing(options_.idle_timeout);
    auto [ec, n] = co_await beast_http::async_read_some(stream_, buffer_, parser_, nothrow);
    connection_.stop_timing();
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) co_return std::unexpected(Error{fmt::format("reading the request body failed: {}", ec.message())});
    std::size_t got = out.size() - parser_.get().body().size;
    received_ += got;
    if (received_ > limit_) co_return std::unexpected(limit_error(limit_));
    if (parser_.is_done() && connection_.current && connection_.current->wanted)
      connection_.watch_hang_up(connection_.current);
    if (got > 0 || parser_.is_done()) co_return got;
  }
}

awaitable<bool> Request::discard_rest(std::uint64_t max_bytes) {
  if (auto length = parser_.content_length_remaining(); length && *length > max_bytes) co_return false;
  // A client waiting for 100 Continue sends nothing more; the connection closes instead.
  if (!continue_sent_ && header_value(Field::expect)) co_return false;
  std::array<char, 8192> sink;
  std::uint64_t dropped = 0;
  while (!parser_.is_done() && dropped <= max_bytes) {
    parser_.get().body().data = sink.data();
    parser_.get().body().size = sink.size();
    connection_.start_timing(options_.idle_timeout);
    auto [ec, n] = co_await beast_http::async_read_some(stream_, buffer_, parser_, nothrow);
    connection_.stop_timing();
    if (ec == beast_http::error::need_buffer) ec = {};
    if (ec) co_return false;
    dropped += sink.size() - parser_.get().body().size;
  }
  co_return parser_.is_done();
}

Response text_response(Status status, std::string body, std::string_view content_type) {
  Response res{status, 11};
  res.set(Field::content_type, beast::string_view(content_type.data(), content_type.size()));
  res.body() = std::move(body);
  return res;
}

awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options) {
  co_await serve(acceptor, std::move(handler), options, nullptr);
}

awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options,
                      std::shared_ptr<GracefulStop> control) {
  if (control && !StopAccess::attach(*control, acceptor)) {
    beast::error_code ec;
    acceptor.close(ec);
    co_return;
  }
  const asio::any_io_executor base = connection_base(acceptor.get_executor());
  const auto counts =
      options.connections_per_client > 0 ? std::make_shared<ClientCounts>(options.connections_per_client) : nullptr;
  const std::optional<DescriptorBound> descriptors = descriptor_bound(options.descriptor_reserve);
  const std::shared_ptr<ConnectionTable> table =
      options.connections ? options.connections : descriptor_connection_table(options.descriptor_reserve);
  // Refusals and failed accepts can come thousands a second: their lines are counted.
  const auto& log = server_log();
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor.async_accept(connection_strand(base), peer, nothrow);
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
      const std::string cause = ec.message();
      logging::repeated(log, spdlog::level::warn, {"ACCEPT_FAILED", "accept", cause}, "ACCEPT_FAILED error=\"{}\"",
                        cause);
      // Out of descriptors, the connection still waits in the backlog: another try at once
      // would fail the same way.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    beast::error_code ignored;
    if (descriptors && static_cast<std::uint64_t>(socket.native_handle()) >= descriptors->ceiling) {
      logging::repeated(log, spdlog::level::warn, {"CONNECTION_REFUSED", "descriptor_reserve", "reserve"},
                        "CONNECTION_REFUSED reason=descriptor_reserve descriptor={} limit={} reserve={}",
                        socket.native_handle(), descriptors->limit, descriptors->limit - descriptors->ceiling);
      socket.close(ignored);
      continue;
    }
    ClientSlot slot;
    if (counts) {
      const ClientKey key = client_key(peer.address());
      if (!counts->enter(key)) {
        logging::repeated(log, spdlog::level::warn, {"CONNECTION_REFUSED", "client_bound", "bound"},
                          "CONNECTION_REFUSED reason=client_bound client={} bound={}", peer.address().to_string(),
                          counts->bound());
        socket.close(ignored);
        continue;
      }
      slot = ClientSlot(counts, key);
    }
    auto executor = socket.get_executor();
    auto state = std::make_shared<Connection>(std::move(socket), std::move(peer), table);
    if (table) {
      ConnectionTable::Admission admission = table->admit(*state);
      if (!admission.admitted) {
        logging::repeated(log, spdlog::level::warn, {"CONNECTION_REFUSED", "connection_bound", "bound"},
                          "CONNECTION_REFUSED reason=connection_bound bound={}", table->bound());
        state->stream.socket().close(ignored);
        continue;
      }
      if (admission.shed) {
        const bool headless = admission.shed_from == TablePlace::Kind::fresh;
        logging::repeated(log, spdlog::level::warn, {"CONNECTION_SHED", headless ? "no_request_head" : "idle", "bound"},
                          "CONNECTION_SHED reason=connection_bound waited_for={} bound={}",
                          headless ? "first_request_head" : "next_request", table->bound());
        // Unless its head came whole meanwhile: then its request goes on.
        const auto shed_executor = admission.shed->stream.get_executor();
        asio::post(shed_executor, [shed = std::move(admission.shed)] {
          beast::error_code ec;
          if (shed->idle) shed->stream.socket().close(ec);
        });
      }
    }
    asio::co_spawn(executor, session(std::move(state), std::move(slot), handler, options, control), asio::detached);
  }
  if (!control) co_return;
  StopAccess::detach(*control);
  // A close that stop() posted before the detach runs before this.
  co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
  asio::steady_timer poll(acceptor.get_executor());
  while (StopAccess::open(*control) > 0) {
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(nothrow);
  }
}

}  // namespace http
