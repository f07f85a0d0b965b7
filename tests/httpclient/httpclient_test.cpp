// The HTTP client against a small server of the test's own, which misbehaves on request.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "lib/httpclient/client.hpp"
#include "tests/support/ports.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using httpclient::Error;
using namespace std::chrono_literals;

namespace {

// 8 * 1048576 = 8388608 bytes, eight times the limit that the test of too large answers sets.
constexpr std::size_t big_size = 8u << 20;

// Made once: building it byte by byte is slow in the sanitizer build.
const std::string& big_body() {
  // A local static is initialised once even when threads meet here, which matters because the
  // server's thread and the test both use it.
  static const std::string body = [] {
    std::string s(big_size, '\0');
    // 7 and 26 have no common factor, so the text runs through all 26 letters (a, h, o, v, c, ...)
    // before it repeats. A lost or misplaced piece therefore shows in the comparison unless it is
    // a multiple of 26 bytes.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
  }();
  return body;
}

// Builds a complete answer with a length that fits the body. Each line in extra must bring its own
// line break, because the blank line that ends the head follows directly.
std::string answer(int status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Test: yes\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

// Reads one request head and body; returns false at end of stream.
template <class Stream>
asio::awaitable<bool> read_request(Stream& s, std::string& buffer, std::string& head, std::string& body) {
  boost::system::error_code ec;
  // The read may go past the blank line. n counts only up to its end, and what came after it stays
  // in the buffer as the start of the body, so a caller must pass the same buffer for the whole
  // connection.
  const std::size_t n =
      co_await asio::async_read_until(s, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  head = buffer.substr(0, n);
  buffer.erase(0, n);
  std::size_t length = 0;
  std::string lower = head;
  // The cast is needed because tolower() is undefined for negative values, which a plain char can
  // have.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "content-length:" is 15 characters long, and stoul() skips the space after it. Without the
  // header the length stays 0 and no body is read.
  if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
  // Only the missing part is read: with a length of 7 and 3 bytes already here, 4 more. Waiting
  // for bytes that have already arrived would hang.
  if (buffer.size() < length)
    co_await asio::async_read(s, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  body = buffer.substr(0, length);
  // Bytes past this body belong to the next request and stay for the next call.
  buffer.erase(0, length);
  co_return true;
}

// Answers by path: /echo, /status/N, /big, /stall (never answers), /cut (closes without an
// answer), /cut-body and /cut-error-body (close in the middle of a 200's or a 503's body).
class TestServer {
 public:
  // Port 0 lets the system pick a free port, which url() then reports. The TLS context is
  // borrowed, so it must outlive the server; the delay has an effect only with TLS.
  explicit TestServer(asio::ssl::context* tls = nullptr, std::chrono::milliseconds handshake_delay = {})
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), tls_(tls), handshake_delay_(handshake_delay) {
    // The accept loop is queued before the thread starts, because run() returns at once when it
    // has nothing to do.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Sessions are not waited for: stop() makes run() return even while one sits in the long wait of
  // /stall. After the join no other thread uses the members.
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           std::string(path);
  }
  // Counts accepted connections and not requests, so a test can see whether a connection was used
  // again or none was opened.
  int connections() const { return connections_; }

 private:
  // A session runs as a coroutine of its own, so one that stalls does not keep others from being
  // accepted or answered.
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      ++connections_;
      if (tls_) {
        asio::co_spawn(io_, tls_session(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> tls_session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    boost::system::error_code ec;
    // The TCP connection is already accepted at this point, so the client waits in the middle of
    // its TLS handshake and not for a connection.
    if (handshake_delay_.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, handshake_delay_);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A client that refuses the certificate ends up here. Only its own session ends, and the
    // server goes on accepting.
    if (ec) co_return;
    co_await serve(stream);
  }

  // The coroutine keeps the socket in its own frame, so the reference given to serve() stays valid
  // until the connection ends.
  asio::awaitable<void> session(tcp::socket socket) { co_await serve(socket); }

  // Answers one request after another on the same connection until the client closes it. Returning
  // is what closes it from this side, since the caller's stream is then destroyed.
  template <class Stream>
  asio::awaitable<void> serve(Stream& s) {
    // Declared outside the loop because the buffer may already hold the beginning of the next
    // request.
    std::string buffer, head, body;
    boost::system::error_code ec;
    while (co_await read_request(s, buffer, head, body)) {
      const std::string line = head.substr(0, head.find("\r\n"));
      const auto sp = line.find(' ');
      // The path lies between the first and the last space. In "GET /echo?x=1 HTTP/1.1" these are
      // at 3 and 13, which gives 9 characters from 4 on, "/echo?x=1"; the next line cuts that to
      // "/echo".
      std::string path = line.substr(sp + 1, line.rfind(' ') - sp - 1);
      path = path.substr(0, path.find('?'));
      std::string out;
      if (path == "/echo") {
        // Head and body come back as they were received, so a test can check exactly what the
        // client put on the wire.
        out = answer(200, head + body);
      } else if (path.starts_with("/status/")) {
        out = answer(std::stoi(path.substr(8)), "{\"valid\":\"json\"}");
      } else if (path == "/big") {
        out = answer(200, big_body());
      } else if (path == "/stall") {
        // Longer than the 300 ms and 20 s time-outs used against this path, so there the client
        // gives up first. The test that allows 100 s cancels its request itself.
        asio::steady_timer t(co_await asio::this_coro::executor, 60s);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      } else if (path == "/cut") {
        co_return;
      } else if (path == "/cut-body" || path == "/cut-error-body") {
        out = path == "/cut-body" ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable";
        // 100 bytes are announced and 10 sent before the connection closes, so the client has a
        // status but not the whole body.
        out += "\r\nContent-Length: 100\r\n\r\n0123456789";
        co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      } else {
        out = answer(404, "no such path");
      }
      co_await asio::async_write(s, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Declared first because the acceptor is built on it, and so destroyed after the acceptor.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ssl::context* tls_;
  std::chrono::milliseconds handshake_delay_;
  std::thread thread_;
  // Written on the server's thread and read on the test's, hence atomic. It stands after thread_,
  // but the thread is started in the constructor's body, when all members exist.
  std::atomic<int> connections_{0};
};

// The client's side: an io_context run by a few threads, like the server's runtime.
class Runner {
 public:
  // The guard keeps run() from returning while no request is under way; otherwise the threads
  // would end before the first one.
  Runner() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The threads must be joined before the io_context they run is destroyed. stop() makes them
  // return without finishing what is still waiting.
  ~Runner() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Blocks the calling thread until the coroutine has ended and passes its exception on, if it
  // threw one. It is meant for the test's thread: a call from a runner thread would take that
  // thread away from the client.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Generous: a test that expects an answer must not depend on how soon it comes.
httpclient::Request get(std::string url, std::chrono::milliseconds timeout = 30s) {
  httpclient::Request r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Members are destroyed from the last to the first: the client goes while its server and the
// threads that run it are still there. For the same reason the runner has to come first, as the
// client is built from its executor.
class HttpClientTest : public ::testing::Test {
 protected:
  // Takes the request by value, so a caller that passes a variable still has it afterwards, as the
  // upload test needs for its comparison.
  httpclient::Result<httpclient::Response> send(httpclient::Request r) { return runner.run(client->send(std::move(r))); }

  Runner runner;
  TestServer server;
  std::unique_ptr<httpclient::Client> client = std::make_unique<httpclient::Client>(runner.executor());
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAsGiven) {
  // One body has a zero byte at the start and a byte that is not text at the end. Its length of 8
  // is given explicitly, since a string made from the literal alone would end at the zero.
  struct Case {
    std::string method;
    std::string body;
    std::string request_line;
  };
  for (const Case& c : {Case{"GET", "", "GET /echo HTTP/1.1"}, Case{"POST", "a=1&b=2", "POST /echo HTTP/1.1"},
                        Case{"PUT", std::string("\0binary\xff", 8), "PUT /echo HTTP/1.1"},
                        Case{"DELETE", "", "DELETE /echo HTTP/1.1"}}) {
    auto r = get(server.url("/echo"));
    r.method = c.method;
    r.body = c.body;
    r.headers = {{"User-Agent", "meetwisp-test"}, {"X-Custom", "a b;c"}};
    auto res = send(r);
    ASSERT_TRUE(res) << c.method << ": " << res.error().text();
    EXPECT_EQ(res->status, 200);
    // /echo sends back the request's head and body, so the answer's body starts with the request
    // line.
    EXPECT_TRUE(res->body.starts_with(c.request_line + "\r\n")) << res->body;
    EXPECT_NE(res->body.find("\r\nUser-Agent: meetwisp-test\r\n"), std::string::npos);
    EXPECT_NE(res->body.find("\r\nX-Custom: a b;c\r\n"), std::string::npos);
    // Nothing the caller did not ask for: no form content type, no 100-continue.
    EXPECT_EQ(res->body.find("Content-Type"), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("Expect"), std::string::npos);
    // For an empty body this says that nothing follows the blank line.
    EXPECT_TRUE(res->body.ends_with("\r\n\r\n" + c.body)) << c.method;
    // The server wrote "X-Test", so this also shows that names are found in any case. A missing
    // header gives null, which is why this check stops the test before the value is used.
    ASSERT_NE(res->header("x-TEST"), nullptr);
    EXPECT_EQ(*res->header("x-TEST"), "yes");
  }
}

TEST_F(HttpClientTest, NoUserAgentUnlessGivenAndOneConnectionForRequestsInTurn) {
  for (int i = 0; i < 5; ++i) {
    auto res = send(get(server.url("/echo")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("User-Agent"), std::string::npos) << res->body;
  }
  // Five requests in turn and one accepted connection: it was kept open and used again.
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, StatusOutsideSuccessIsAnAnswerUntilRequired) {
  auto res = send(get(server.url("/status/503")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "{\"valid\":\"json\"}");
  // The same result goes from an answer to an error of kind status only here, on the caller's
  // demand; send() itself reported success.
  auto required = httpclient::require_success(std::move(res));
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().kind, Error::Kind::status);
  EXPECT_EQ(required.error().status, 503);
  EXPECT_TRUE(httpclient::require_success(send(get(server.url("/status/204")))));
}

TEST_F(HttpClientTest, StatusFailureWhateverBecameOfTheBody) {
  const auto whole = httpclient::status_failure(send(get(server.url("/status/429"))));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 429);
  EXPECT_EQ(whole->body_or("<none>"), "{\"valid\":\"json\"}");

  // Kept in a variable because two questions are put to the same result: which status failed, and
  // whether the body did.
  const auto cut = send(get(server.url("/cut-error-body")));
  const auto failed = httpclient::status_failure(cut);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 503);
  // The 10 bytes that arrived are not offered as a body, so the caller's own text is used.
  EXPECT_EQ(failed->body_or("<none>"), "<none>");
  // When the status is already a failure, the broken body is not the main news. For a 200, below,
  // it is the only thing that went wrong.
  EXPECT_FALSE(httpclient::body_failed(cut.error()));

  // No status failure: a success, no answer at all, and a success whose body broke off.
  EXPECT_FALSE(httpclient::status_failure(send(get(server.url("/status/204")))));
  EXPECT_FALSE(httpclient::status_failure(send(get(server.url("/cut")))));
  const auto cut_success = send(get(server.url("/cut-body")));
  EXPECT_FALSE(httpclient::status_failure(cut_success));
  EXPECT_TRUE(httpclient::body_failed(cut_success.error()));
}

TEST_F(HttpClientTest, FailuresHaveTheirKind) {
  struct Case {
    std::string url;
    Error::Kind kind;
    int status;
  };
  // A port number that was free a moment ago has no listener, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test_support::free_port()) + "/";
  // The status is 0 when no status line arrived, and the received one when the connection broke
  // later, within the body. The two malformed cases have a scheme that is not HTTP and a bracket
  // that is not closed, and names under .invalid are reserved so as not to resolve.
  for (const Case& c : {Case{refused, Error::Kind::refused, 0}, Case{server.url("/cut"), Error::Kind::cut, 0},
                        Case{server.url("/cut-body"), Error::Kind::cut, 200},
                        Case{server.url("/cut-error-body"), Error::Kind::cut, 503},
                        Case{"ftp://127.0.0.1/x", Error::Kind::invalid_request, 0},
                        Case{"http://[::1/", Error::Kind::invalid_request, 0},
                        Case{"http://name.invalid/", Error::Kind::resolve, 0}}) {
    auto res = send(get(c.url));
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().kind, c.kind) << c.url << ": " << res.error().text();
    EXPECT_EQ(res.error().status, c.status) << c.url;
  }
}

// A closed connection's socket number comes back for the next one; its waits must too.
TEST_F(HttpClientTest, RequestsAfterCutConnectionsKeepFlowing) {
  // Even rounds break off before an answer and odd ones within a body.
  for (int i = 0; i < 40; ++i) {
    auto cut = send(get(server.url(i % 2 ? "/cut-body" : "/cut")));
    ASSERT_FALSE(cut);
    ASSERT_EQ(cut.error().kind, Error::Kind::cut) << i << ": " << cut.error().text();
    // A cut connection cannot be used again, so the first of these needs a new one; the second may
    // find that one open.
    for (int j = 0; j < 2; ++j) {
      auto ok = send(get(server.url("/echo")));
      ASSERT_TRUE(ok) << i << ": " << ok.error().text();
    }
  }
}

TEST_F(HttpClientTest, HeaderWithALineBreakIsRefusedBeforeSending) {
  auto r = get(server.url("/echo"));
  // Sent as it is, the value would put a second header line into the request.
  r.headers = {{"X-Injected", "a\r\nX-Evil: 1"}};
  auto res = send(r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Error::Kind::invalid_request);
  // The refusal comes before the client even connects.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, StalledServerEndsInTimeOutAndErrorTextHasNoQuery) {
  const auto start = std::chrono::steady_clock::now();
  // The test server drops the query when it chooses a path, so this still reaches /stall, while
  // the client's error has the whole address to leave something out of.
  auto res = send(get(server.url("/stall?api_key=secret-key"), 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  // The server never answers: the kind alone shows that the time-out ended the request.
  EXPECT_EQ(res.error().kind, Error::Kind::timeout);
  // A little less than the 300 ms asked for, to allow for the grain of timers, but enough to rule
  // out an early failure.
  EXPECT_GE(took, 250ms);
  EXPECT_EQ(res.error().text().find("secret-key"), std::string::npos) << res.error().text();
}

TEST_F(HttpClientTest, AbandonedRequestStopsAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The result is a variant whose index names the winner: 0 for the request, 1 for the timer.
    // The operator cancels the other side and waits until it has ended.
    auto winner = co_await (client->send(get(server.url("/stall"), 20s)) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run(race()), 1u);
  // `||` waits for the loser: a request that ignored the cancellation would end at its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The client carries on.
  auto after = send(get(server.url("/echo")));
  ASSERT_TRUE(after) << after.error().text();
}

TEST_F(HttpClientTest, BigBodyArrivesWholeAndTheLimitHolds) {
  auto res = send(get(server.url("/big"), 30s));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body.size(), big_size);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 8 MiB texts on a failure.
  EXPECT_TRUE(res->body == big_body());

  auto r = get(server.url("/big"), 30s);
  // 1 MiB against an answer of 8 MiB: the client has to report an error and not hand over a
  // shortened body.
  r.max_response_bytes = 1u << 20;
  auto limited = send(r);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, Error::Kind::too_large);

  // A big upload too.
  auto up = get(server.url("/echo"));
  up.method = "PUT";
  up.body = big_body();
  up.timeout = 30s;
  auto echoed = send(up);
  ASSERT_TRUE(echoed) << echoed.error().text();
  // The echo is the head plus the 8 MiB, so this also checks another big answer on the way back.
  EXPECT_TRUE(echoed->body.ends_with(up.body));
}

TEST_F(HttpClientTest, ManyConcurrentRequestsWhileOneStalls) {
  constexpr int count = 200;
  auto all = [&]() -> asio::awaitable<std::pair<int, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // Its time-out is far off: the fast ones come back however long they take, and then the
    // caller ends it.
    asio::cancellation_signal stop;
    // Its own cancellation slot lets this one request be stopped later without touching the
    // others.
    auto stalled = asio::co_spawn(ex, client->send(get(server.url("/stall"), 100s)),
                                  asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    std::vector<std::future<httpclient::Result<httpclient::Response>>> futures;
    for (int i = 0; i < count; ++i) {
      auto r = get(server.url("/echo"));
      r.method = "POST";
      r.body = "request " + std::to_string(i);
      // All 200 are started before the first result is asked for, so they overlap.
      futures.push_back(asio::co_spawn(ex, client->send(std::move(r)), asio::use_future));
    }
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      auto res = futures[i].get();
      // The number in the body ties an answer to its request, so two mixed up answers would lower
      // the count.
      if (res && res->status == 200 && res->body.ends_with("\r\n\r\nrequest " + std::to_string(i))) ++ok;
    }
    // Every fast request came back while the stalled one is still waiting.
    const bool stalled_pending = stalled.wait_for(0s) != std::future_status::ready;
    stop.emit(asio::cancellation_type::terminal);
    // Waits until the cancelled request has really ended. The signal is a local of this coroutine
    // and must not go away before that.
    auto late = stalled.get();
    // True only if the request was still waiting when all the others were back, and then ended as
    // cancelled and not by a time-out or a cut.
    co_return std::pair{ok, stalled_pending && !late && late.error().kind == Error::Kind::cancelled};
  };
  // The waits on futures block one runner thread; the other two carry the client.
  auto [ok, stalled_pending] = runner.run(all());
  EXPECT_EQ(ok, count);
  EXPECT_TRUE(stalled_pending);
}

// curl counts the TLS handshake as connecting: the request's time-out alone bounds it.
TEST(HttpClientTls, SlowHandshakeIsBoundByTheRequestTimeOutAlone) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(MEETWISP_SOURCE_ROOT "tests/startup/tls/server.pem");
  tls.use_private_key_file(MEETWISP_SOURCE_ROOT "tests/startup/tls/server.key", asio::ssl::context::pem);
  // The server waits 11 s after accepting before it begins the handshake, well within the 60 s the
  // request is given, so the request must succeed. The context is declared before the server,
  // which only points to it.
  TestServer server(&tls, 11s);
  Runner runner;
  httpclient::Client trusting(runner.executor(), {.ca_file = MEETWISP_SOURCE_ROOT "tests/startup/tls/ca.pem"});
  auto res = runner.run(trusting.send(get(server.url("/echo"), 60s)));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
}

TEST(HttpClientTls, PeerCertificateIsVerified) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(MEETWISP_SOURCE_ROOT "tests/startup/tls/server.pem");
  tls.use_private_key_file(MEETWISP_SOURCE_ROOT "tests/startup/tls/server.key", asio::ssl::context::pem);
  TestServer server(&tls);
  Runner runner;

  // This client is not given the test's own authority, so it cannot trust the certificate and must
  // fail with kind tls, before any request is sent.
  httpclient::Client untrusting(runner.executor());
  auto refused = runner.run(untrusting.send(get(server.url("/echo"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::tls) << refused.error().text();

  // Same server and same certificate, only the authority is added. Success here shows that the
  // refusal above was about trust and not about a broken TLS setup.
  httpclient::Client trusting(runner.executor(), {.ca_file = MEETWISP_SOURCE_ROOT "tests/startup/tls/ca.pem"});
  auto res = runner.run(trusting.send(get(server.url("/echo"))));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);

}

}  // namespace
