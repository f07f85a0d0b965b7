// The connection handling of the HTTP server, seen from a raw socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lib/http/server.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/test_server.hpp"

namespace asio = boost::asio;

namespace {

// A server whose one handler reads the whole body and answers 500 when that fails.
class RawServer {
 public:
  RawServer() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    http::ServerOptions options;
    options.idle_timeout = std::chrono::seconds(20);
    asio::co_spawn(io_, http::serve(acceptor_, handle, options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return port_; }

  // Sends the bytes, closes the sending side, and returns all that comes back within 5 seconds.
  std::string exchange(const std::string& bytes) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string got;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0) {
        got += "<timed out>";
        break;
      }
      if (n == 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  }

 private:
  static asio::awaitable<http::Response> handle(http::Request& request) {
    auto body = co_await request.read_all(1 << 20);
    if (!body) co_return http::text_response(http::Status::internal_server_error, "read failed");
    co_return http::text_response(http::Status::ok, "got " + std::to_string(body->size()));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(HttpServer, BodyCutShortGetsTheAnswerAndTheConnectionCloses) {
  RawServer server;
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
  for (const std::string& sent : {std::string("0123456789"), std::string(), std::string(99, 'b')}) {
    std::string reply = server.exchange(head + sent);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 500")) << sent.size() << ": " << reply;
    EXPECT_TRUE(reply.ends_with("read failed")) << sent.size() << ": " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  // A whole body still gets its answer.
  std::string reply = server.exchange(head + std::string(100, 'c'));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("got 100")) << reply;
}

// A body far larger than a header's reads, with the next request right behind it on the
// connection: both are read whole, the second from what the first one's reads took in.
TEST(HttpServer, LargeBodyThenTheNextRequest) {
  RawServer server;
  const std::string first = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 900000\r\n\r\n" + std::string(900000, 'b');
  const std::string second =
      "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(100, 'c');
  const std::string reply = server.exchange(first + second);
  const auto at = reply.find("got 900000");
  ASSERT_NE(at, std::string::npos) << reply.substr(0, 300);
  EXPECT_NE(reply.find("HTTP/1.1 200", at), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with("got 100")) << reply;
}

// The listener's acceptor sits on a strand; the connections must not share it. Each handler here
// holds its thread until the other one is inside too, which only parallel connections allow.
TEST(HttpServer, ConnectionsOnAStrandedAcceptorRunInParallel) {
  std::atomic<int> inside = 0;
  test_support::TestServer server;
  server.start([&](http::Request&) -> asio::awaitable<http::Response> {
    ++inside;
    // Connections served one after the other never meet, however long this waits.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (inside.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    co_return http::text_response(http::Status::ok, inside.load() >= 2 ? "together" : "alone");
  });
  auto ask = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
      ::send(fd, request.data(), request.size(), 0);
      char buffer[1024];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
  };
  std::string first, second;
  std::thread other([&] { second = ask(); });
  first = ask();
  other.join();
  EXPECT_TRUE(first.ends_with("together")) << first;
  EXPECT_TRUE(second.ends_with("together")) << second;
}

// A wait bound to the request's hang-up ends when its client closes the connection, and when the
// server stops; a client that stays gets the answer after the whole wait, and a wait that did not
// ask is not ended.
TEST(HttpServer, HangUpEndsTheWaitsThatAskedForIt) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  auto note = [&](std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  };
  test_support::TestServer server;
  server.start([&](http::Request& request) -> asio::awaitable<http::Response> {
    const std::string path(request.path());
    const bool asks = path != "/deaf";
    // As the handlers that wait do: the form first, then the wait.
    auto body = co_await request.read_all(1024);
    EXPECT_TRUE(body && *body == "ok");
    const auto wait = path == "/long" || path == "/stop" ? std::chrono::seconds(60) : std::chrono::milliseconds(500);
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    auto slot = asks ? request.hang_up_slot() : asio::cancellation_slot();
    note(path + " inside");
    auto [ec] = co_await timer.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
    const std::string how = path + (ec ? " ended" : " waited") + (request.client_gone() ? " gone" : "");
    note(how);
    co_return http::text_response(http::Status::ok, how);
  });
  auto send = [](int fd, std::string_view path) {
    const std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok";
    ::send(fd, request.data(), request.size(), 0);
  };
  auto ask = [&](std::string_view path) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<unsigned short>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send(fd, path);
    return fd;
  };
  // One answer: the body is the handler's last word.
  auto answer = [](int fd) {
    std::string got;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.ends_with("waited") || got.ends_with("ended") || got.ends_with("gone")) break;
    }
    return got;
  };
  auto seen = [&](const std::string& event) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return std::ranges::find(events, event) != events.end(); });
  };

  // The same client twice on one connection waits to the end of both waits.
  int kept = ask("/short");
  EXPECT_TRUE(answer(kept).ends_with("/short waited"));
  send(kept, "/short");
  EXPECT_TRUE(answer(kept).ends_with("/short waited"));
  ::close(kept);

  // A client that goes ends its long wait.
  int gone = ask("/long");
  EXPECT_TRUE(seen("/long inside"));
  ::close(gone);
  EXPECT_TRUE(seen("/long ended gone"));

  // The server's stop ends the wait that asked, and not the one that did not; both are answered.
  int deaf = ask("/deaf");
  int stopped = ask("/stop");
  EXPECT_TRUE(seen("/deaf inside"));
  EXPECT_TRUE(seen("/stop inside"));
  server.stop();
  EXPECT_TRUE(answer(stopped).ends_with("/stop ended"));
  EXPECT_TRUE(answer(deaf).ends_with("/deaf waited"));
  ::close(stopped);
  ::close(deaf);
}

// An answer given before a too-large body: the server drains what the client still sends for 5
// seconds in all, then closes, even though its idle limit is 20 seconds.
TEST(HttpServer, DrainAfterAnEarlyAnswerEndsAfterFiveSeconds) {
  RawServer server;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n0123456789";
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const auto sent = std::chrono::steady_clock::now();
  timeval wait{19, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  // The server stopped sending; it reads on until it closes, which makes a send fail.
  const std::string more(1024, 'x');
  while (std::chrono::steady_clock::now() - sent < std::chrono::seconds(19) &&
         ::send(fd, more.data(), more.size(), MSG_NOSIGNAL) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto took = std::chrono::steady_clock::now() - sent;
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500")) << got;
  EXPECT_GE(took, std::chrono::seconds(4));
  // Not the idle limit's 20 seconds (nor this side's own 19).
  EXPECT_LT(took, std::chrono::seconds(19));
}

// A connection to the test server from a loopback address of its own choosing (127.0.0.2 is a
// client beside 127.0.0.1); -1 when no socket could be had.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// One GET on a kept connection: the answer's body, or "" when the server closed it unanswered.
std::string ask_on(int fd) {
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  std::string got;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    const auto length = got.find("Content-Length: ");
    if (end == std::string::npos || length == std::string::npos) continue;
    const std::size_t size = std::stoul(got.substr(length + 16));
    if (got.size() >= end + 4 + size) return got.substr(end + 4, size);
  }
  return "";
}

// Asks on new connections from `source` until one is answered (connections ending on the
// server's side give their places back a moment later); the answer, or "" after many tries.
std::string ask_until_served(const char* source, int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_from(source, port);
    std::string got = fd < 0 ? "" : ask_on(fd);
    if (fd >= 0) ::close(fd);
    if (!got.empty()) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One client holding its bound of connections is refused the next at once, with one log line
// however often it tries; a client beside it is served, and the first is served again once one
// of its connections ends.
TEST(HttpServer, OneClientPastItsBoundIsRefusedBesideAnotherThatIsServed) {
  test_support::CapturedLog log;
  test_support::TestServer server;
  http::ServerOptions options;
  options.connections_per_client = 3;
  server.start(
      [](http::Request& request) -> asio::awaitable<http::Response> {
        co_return http::text_response(http::Status::ok, request.peer_address());
      },
      options);
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_from("127.0.0.2", server.port()));
    EXPECT_EQ(ask_on(held.back()), "127.0.0.2");
  }
  for (int i = 0; i < 5; ++i) {
    const int past = connect_from("127.0.0.2", server.port());
    EXPECT_EQ(ask_on(past), "") << i;
    ::close(past);
  }
  const int other = connect_from("127.0.0.1", server.port());
  EXPECT_EQ(ask_on(other), "127.0.0.1");
  for (int fd : held) EXPECT_EQ(ask_on(fd), "127.0.0.2");  // still served on what it holds
  ::close(held[0]);
  EXPECT_EQ(ask_until_served("127.0.0.2", server.port()), "127.0.0.2");
  for (std::size_t i = 1; i < held.size(); ++i) ::close(held[i]);
  ::close(other);
  EXPECT_EQ(count_of(log.text(), "CONNECTION_REFUSED reason=client_bound client=127.0.0.2 bound=3"), 1u) << log.text();
}

// The lowest descriptor number free now: every one below it is open.
int lowest_free_descriptor() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// Clients from another process open more connections than the server has descriptors: the
// server keeps its reserve, so that a request on a connection it already holds can still open a
// file (as an outbound call opens a socket), accepting does not fail in a loop, and once those
// clients go, new connections are served again.
TEST(HttpServer, NearTheDescriptorLimitTheListenerKeepsServing) {
  test_support::CapturedLog log;
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // Room for the server's own descriptors and a few dozen connections, whatever the process has
  // open already.
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor() + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{original};

  test_support::TestServer server;
  http::ServerOptions options;
  options.descriptor_reserve = 16;
  server.start(
      [](http::Request&) -> asio::awaitable<http::Response> {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        co_return http::text_response(http::Status::ok, fd >= 0 ? "opened a file" : "no descriptor left");
      },
      options);
  const int kept = connect_from("127.0.0.1", server.port());
  ASSERT_GE(kept, 0);
  EXPECT_EQ(ask_on(kept), "opened a file");

  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t flooder = ::fork();
  if (flooder == 0) {
    // The child has descriptors enough for all of its connections.
    ::setrlimit(RLIMIT_NOFILE, &original);
    ::close(ready[0]);
    ::close(done[1]);
    for (int i = 0; i < 200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<unsigned short>(server.port()));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0) (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    (void)::read(done[0], &byte, 1);  // until the test closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The table has filled once the server says it sheds, refuses or fails to accept.
  for (int i = 0; i < 400; ++i) {
    const std::string text = log.text();
    if (text.find("CONNECTION_SHED") != std::string::npos || text.find("CONNECTION_REFUSED") != std::string::npos ||
        text.find("ccept failed") != std::string::npos || text.find("ACCEPT_FAILED") != std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(ask_on(kept), "opened a file");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a loop of failures to show
  const std::string flooded = log.text();
  // The connections that never asked give their places to newer ones, below the reserve.
  EXPECT_EQ(count_of(flooded, "CONNECTION_SHED reason=connection_bound waited_for=first_request_head"), 1u) << flooded;
  EXPECT_EQ(count_of(flooded, "ccept failed"), 0u) << flooded;
  EXPECT_EQ(count_of(flooded, "ACCEPT_FAILED"), 0u) << flooded;

  ::close(done[1]);
  int status = 0;
  ::waitpid(flooder, &status, 0);
  ::close(ready[0]);
  EXPECT_EQ(ask_until_served("127.0.0.1", server.port()), "opened a file");
  ::close(kept);
}

// Whether the server has closed the connection (an end or a reset), rather than left it open
// past this side's 10-second wait.
bool closed_by_server(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits until the table counts `n` connections (each accepted in turn, so that their age is the
// order they were opened in).
void until_counted(const http::ConnectionTable& table, std::size_t n) {
  for (int i = 0; i < 2000 && http::open_connections(table) != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(http::open_connections(table), n);
}

asio::awaitable<http::Response> answer_ok(http::Request&) { co_return http::text_response(http::Status::ok, "ok"); }

// Two listeners share a table of three places, all held by connections that sent no whole
// request head (one a part of it): a new visitor on either is answered, and the oldest of them
// goes, whichever listener it is on.
TEST(HttpServer, AFullTableShedsTheOldestConnectionWithoutARequestForANewOneThatAsks) {
  test_support::CapturedLog log;
  http::ServerOptions options;
  options.connections = http::make_connection_table(3);
  test_support::TestServer pages, ui;
  pages.start(answer_ok, options);
  ui.start(answer_ok, options);
  const int oldest = connect_from("127.0.0.1", pages.port());
  ASSERT_EQ(::send(oldest, "GET / HT", 8, 0), 8);
  until_counted(*options.connections, 1);
  const int second = connect_from("127.0.0.1", ui.port());
  until_counted(*options.connections, 2);
  const int third = connect_from("127.0.0.1", pages.port());
  until_counted(*options.connections, 3);

  const int visitor = connect_from("127.0.0.1", ui.port());
  EXPECT_EQ(ask_on(visitor), "ok");
  EXPECT_TRUE(closed_by_server(oldest));
  EXPECT_EQ(ask_on(second), "ok");
  EXPECT_EQ(ask_on(third), "ok");
  for (int fd : {oldest, second, third, visitor}) ::close(fd);
  EXPECT_EQ(count_of(log.text(), "CONNECTION_SHED reason=connection_bound waited_for=first_request_head bound=3"), 1u)
      << log.text();
}

// A connection whose request is in progress keeps its place; those without a request go first,
// and among them one that never asked goes before one idle between requests.
TEST(HttpServer, AFullTableKeepsARequestInProgressAndShedsIdleConnectionsFirst) {
  http::ServerOptions options;
  options.connections = http::make_connection_table(3);
  std::atomic<int> reading{0};
  test_support::TestServer server;
  server.start(
      [&reading](http::Request& request) -> asio::awaitable<http::Response> {
        ++reading;
        auto body = co_await request.read_all(1 << 20);
        co_return http::text_response(http::Status::ok, body ? "got " + std::to_string(body->size()) : "read failed");
      },
      options);
  const int uploading = connect_from("127.0.0.1", server.port());
  const std::string head = "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n12345";
  ASSERT_EQ(::send(uploading, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  for (int i = 0; i < 2000 && reading == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(reading, 1);
  const int kept = connect_from("127.0.0.1", server.port());
  EXPECT_EQ(ask_on(kept), "got 0");
  const int silent = connect_from("127.0.0.1", server.port());
  until_counted(*options.connections, 3);

  const int first = connect_from("127.0.0.1", server.port());
  EXPECT_EQ(ask_on(first), "got 0");
  EXPECT_TRUE(closed_by_server(silent));
  const int second = connect_from("127.0.0.1", server.port());
  EXPECT_EQ(ask_on(second), "got 0");
  EXPECT_TRUE(closed_by_server(kept));

  ASSERT_EQ(::send(uploading, "67890", 5, 0), 5);
  char answer[512];
  const ssize_t n = ::recv(uploading, answer, sizeof answer, 0);
  EXPECT_NE(std::string(answer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))).find("got 10"), std::string::npos);
  for (int fd : {uploading, kept, silent, first, second}) ::close(fd);
}

// A hundred browsers behind one address (an office, a carrier's NAT), six connections each, are
// all served under the default bound of one client's connections.
TEST(HttpServer, AnOfficeBehindOneAddressIsServed) {
  http::ServerOptions options;
  options.connections_per_client = http::office_connections_per_client;
  test_support::TestServer server;
  server.start(answer_ok, options);
  std::vector<int> browsers;
  std::size_t served = 0;
  for (int i = 0; i < 100 * 6; ++i) {
    browsers.push_back(connect_from("127.0.0.2", server.port()));
    if (browsers.back() >= 0 && ask_on(browsers.back()) == "ok") ++served;
  }
  EXPECT_EQ(served, browsers.size());
  for (int fd : browsers) ::close(fd);
}

}  // namespace
