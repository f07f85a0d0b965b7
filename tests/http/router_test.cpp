// Routing, layers, body limits and the graceful stop, over real connections.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <arpa/inet.h>
#include <boost/asio/this_coro.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "lib/http/layers.hpp"
#include "lib/http/router.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace asio = boost::asio;
using test_support::http_request;
using test_support::raw_exchange;

// Adds the parameters in the fixed order of this list, whatever their order in the template.
// Country and region are not in it, so a route with those two matches without showing them. The
// text lives in the lambda, not in the coroutine frame, so the handler must outlive the request it
// is answering.
http::Handler answer(std::string text) {
  return [text](http::Request& request) -> asio::awaitable<http::Response> {
    std::string body = text;
    for (const char* name : {"lang", "city", "path"})
      if (auto p = request.param(name)) body += std::string(" ") + name + "=" + std::string(*p);
    co_return http::text_response(http::Status::ok, body);
  };
}

// A layer that appends its name to the "trace" extension, or answers by itself.
http::Middleware tracer(std::string name) {
  return [name](http::Request& request, const http::Handler& next) -> asio::awaitable<http::Response> {
    // The outermost layer finds no string yet and starts from an empty one. The value is copied
    // before the insert below replaces it.
    std::string trace = request.extensions().get<std::string>() ? *request.extensions().get<std::string>() : "";
    request.extensions().insert(trace + name + ">");
    // Returning without a call to next keeps the inner layers and the route's handler from
    // running. Only a layer named "stop" does this, and only for a request with the header.
    if (name == "stop" && request.header_value("X-Stop")) co_return http::text_response(http::Status::forbidden, "stopped");
    co_return co_await next(request);
  };
}

// The router under test on a server of its own.
class Server {
 public:
  explicit Server(http::Router router, http::ServerOptions options = {})
      : router_(std::make_shared<const http::Router>(std::move(router))) {
    // The handler holds a shared pointer of its own, so the routes live as long as the server
    // keeps the handler, whatever happens to the member.
    server_.start([r = router_](http::Request& request) { return (*r)(request); }, options);
  }
  int port() const { return server_.port(); }
  void stop() { server_.stop(); }
  bool stopped_within(std::chrono::milliseconds d) { return server_.stopped_within(d); }

 private:
  std::shared_ptr<const http::Router> router_;
  test_support::TestServer server_;
};

TEST(Router, TemplatesParametersMethodsAndFallback) {
  http::Router r;
  r.add(http::Verb::get, "/{lang}/index.html", answer("home"));
  r.add(http::Verb::get, "/{lang}/{country}/city/{city}/add-offer.html", answer("city"));
  r.add(http::Verb::post, "/{lang}/{country}/city/{city}/add-offer.html", answer("city-post"));
  r.add(http::Verb::get, "/files/{*path}", answer("file"));
  r.fallback([](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(http::Status::not_found, "fallback");
  });
  Server s(std::move(r));
  // The path is split before it is decoded: "a%2Fb" stays one segment and gives the city "a/b". A
  // parameter does not match an empty segment, a trailing slash makes another path, and a broken
  // escape such as "%zz" counts as no match and goes to the fallback.
  const test_support::Exchange cases[] = {
      {"GET", "/en/index.html", 200, "home lang=en"},
      {"GET", "/en/index.html?x=1", 200, "home lang=en"},
      {"GET", "/en/de/city/K%C3%B6ln/add-offer.html", 200, "city lang=en city=K\xC3\xB6ln"},
      {"POST", "/en/de/city/a%2Fb/add-offer.html", 200, "city-post lang=en city=a/b"},
      {"GET", "/files/a/b.css", 200, "file path=a/b.css"},
      {"GET", "/en//index.html", 404, "fallback"},
      {"GET", "//index.html", 404, "fallback"},
      {"GET", "/en/index.html/", 404, "fallback"},
      {"GET", "/en/de/city/%zz/add-offer.html", 404, "fallback"},
      {"DELETE", "/nothing", 404, "fallback"},
  };
  for (const auto& c : cases) {
    auto reply = http_request(s.port(), c);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
  // The path matches a template but the method does not, so the answer is 405 and not the
  // fallback. HEAD is in the list because the GET route serves it.
  auto wrong = http_request(s.port(), "PUT", "/en/de/city/x/add-offer.html");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET,HEAD,POST");
  // HEAD takes the GET route's status and header, without the body.
  for (const char* target : {"/en/index.html", "/files/a/b.css"}) {
    auto got = http_request(s.port(), "GET", target);
    auto head = http_request(s.port(), "HEAD", target);
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.body, "") << target;
    // The length is that of the body GET would send: "home lang=en" gives 12, though no byte of it
    // follows.
    EXPECT_EQ(head.header("content-length"), std::to_string(got.body.size())) << target;
    EXPECT_EQ(head.header("content-type"), got.header("content-type")) << target;
  }
  EXPECT_EQ(http_request(s.port(), "HEAD", "/nothing").status, 404);
}

// Whatever the order the routes come in, a literal segment wins over a parameter and a
// parameter over the rest of the path; only the routes of the winning template answer.
TEST(Router, TheMostSpecificTemplateWinsWhateverTheOrder) {
  struct Route {
    http::Verb method;
    const char* path;
    const char* name;
  };
  // Several of these overlap on purpose: "/static/add-offer.html" fits both the first template and
  // the static one, and "/en/index.html" fits "home" as well as "home-en".
  const std::vector<Route> routes = {
      {http::Verb::get, "/{lang}/add-offer.html", "page"},
      {http::Verb::post, "/{lang}/add-offer.html", "page-post"},
      {http::Verb::get, "/{lang}/{country}/{region}/{city}/add-offer.html", "full"},
      {http::Verb::get, "/{lang}/{country}/city/{city}/add-offer.html", "city"},
      {http::Verb::get, "/{lang}/{country}/region/{region}/add-offer.html", "region"},
      {http::Verb::get, "/{lang}/index.html", "home"},
      {http::Verb::get, "/en/index.html", "home-en"},
      {http::Verb::get, "/{lang}", "lang"},
      {http::Verb::get, "/health", "health"},
      {http::Verb::get, "/static/{*path}", "file"},
      {http::Verb::head, "/static/{*path}", "file-head"},
  };
  // The template is chosen before the method is looked at. POST to "/static/add-offer.html" gets
  // 405, although the page-post route would take it with "static" as its lang. "/static" alone has
  // nothing for {*path} to match, so it falls to "/{lang}".
  const test_support::Exchange cases[] = {
      {"GET", "/static/add-offer.html", 200, "file path=add-offer.html"},
      {"GET", "/static/x/y/z/add-offer.html", 200, "file path=x/y/z/add-offer.html"},
      {"GET", "/static/index.html", 200, "file path=index.html"},
      {"POST", "/static/add-offer.html", 405, ""},
      {"GET", "/en/add-offer.html", 200, "page lang=en"},
      {"POST", "/en/add-offer.html", 200, "page-post lang=en"},
      {"GET", "/en/de/city/munich/add-offer.html", 200, "city lang=en city=munich"},
      {"GET", "/en/de/region/bavaria/add-offer.html", 200, "region lang=en"},
      {"GET", "/en/de/bavaria/munich/add-offer.html", 200, "full lang=en city=munich"},
      {"GET", "/en/index.html", 200, "home-en"},
      {"GET", "/es/index.html", 200, "home lang=es"},
      {"GET", "/health", 200, "health"},
      {"GET", "/es", 200, "lang lang=es"},
      {"GET", "/static", 200, "lang lang=static"},
  };
  // In the order given, reversed, and split over two merged groups.
  for (int order = 0; order < 3; ++order) {
    std::vector<Route> sequence = routes;
    if (order == 1) std::reverse(sequence.begin(), sequence.end());
    http::Router r, other;
    // In the third round the odd positions go to the second router. GET and POST of
    // "/{lang}/add-offer.html" are then apart, as are GET and HEAD of the static files, and the
    // merge has to join them under one template. In the other rounds the merged router is empty.
    for (std::size_t i = 0; i < sequence.size(); ++i)
      (order == 2 && i % 2 ? other : r).add(sequence[i].method, sequence[i].path, answer(sequence[i].name));
    r.merge(std::move(other));
    Server s(std::move(r));
    for (const auto& c : cases) {
      auto reply = http_request(s.port(), c);
      EXPECT_EQ(reply.status, c.status) << order << " " << c.method << " " << c.target;
      EXPECT_EQ(reply.body, c.body) << order << " " << c.method << " " << c.target;
      // Both orders of the methods are accepted, since reversing or splitting the routes changes
      // which is added first. HEAD must appear once, though it has a route of its own beside the
      // GET one.
      if (c.status == 405) {
        const std::string allow = reply.header("allow");
        EXPECT_TRUE(allow == "GET,HEAD" || allow == "HEAD,GET") << order << " " << allow;
      }
    }
  }
}

// A request target in absolute form reaches the routes as its path and query, with the target's
// authority as Host; an http URI without a host, or with user info, is refused.
TEST(Router, AbsoluteFormTargetsAreRoutedByTheirPath) {
  http::Router r;
  // Shows the target and Host as the handler sees them, which is after the server has taken an
  // absolute target apart.
  auto echo = [](http::Request& request) -> asio::awaitable<http::Response> {
    std::string body = std::string(request.target()) + " host=" + std::string(request.header_value(http::Field::host).value_or(""));
    if (auto lang = request.param("lang")) body += " lang=" + std::string(*lang);
    co_return http::text_response(http::Status::ok, body);
  };
  r.add(http::Verb::get, "/{lang}/index.html", echo);
  r.add(http::Verb::get, "/", echo);
  r.add(http::Verb::post, "/{lang}/index.html", echo);
  Server s(std::move(r));
  const test_support::Exchange cases[] = {
      {"GET", "http://example.org/en/index.html", 200, "/en/index.html host=example.org lang=en"},
      {"GET", "HTTP://Example.org:8080/es/index.html?a=1&b=%20", 200, "/es/index.html?a=1&b=%20 host=Example.org:8080 lang=es"},
      {"POST", "https://[::1]:9/uk/index.html", 200, "/uk/index.html host=[::1]:9 lang=uk"},
      {"GET", "http://example.org", 200, "/ host=example.org"},
      {"GET", "http://example.org?x=1", 200, "/?x=1 host=example.org"},
      {"GET", "/en/index.html", 200, "/en/index.html host=127.0.0.1 lang=en"},
      {"GET", "http:///en/index.html", 400, "Bad Request"},
      {"GET", "http://user:pw@example.org/en/index.html", 400, "Bad Request"},
      {"GET", "ftp://example.org/en/index.html", 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto reply = http_request(s.port(), c);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
  }
  // The connection goes on after an absolute-form request.
  const std::string two = raw_exchange(s.port(),
                                       "GET http://a.example/en/index.html HTTP/1.1\r\nHost: b\r\n\r\n"
                                       "GET /es/index.html HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  // The first request sends "Host: b" but is answered with a.example, so the target's authority
  // replaces the header. The second shows b again: nothing carries over to the next request on the
  // connection.
  EXPECT_NE(two.find("/en/index.html host=a.example lang=en"), std::string::npos) << two;
  EXPECT_NE(two.find("/es/index.html host=b lang=es"), std::string::npos) << two;
}

TEST(Router, LayersRunOuterFirstAndCanAnswer) {
  http::Router group;
  // Reads the string without a check, so this handler relies on at least one tracer having run
  // before it.
  group.add(http::Verb::get, "/a", [](http::Request& request) -> asio::awaitable<http::Response> {
    co_return http::text_response(http::Status::ok, *request.extensions().get<std::string>());
  });
  // A layer added later goes around those already there, so the last one runs first and the trace
  // reads "outer>stop>inner>".
  group.layer(tracer("inner")).layer(tracer("stop")).layer(tracer("outer"));
  http::Router other;
  // wrap puts a layer around a single handler, where layer covers the routes of a router.
  other.add(http::Verb::get, "/b", http::wrap(answer("b"), tracer("own")));
  // The merge has to come after the layer calls: "/b" is not in the group when they are applied,
  // so they do not cover it.
  group.merge(std::move(other));
  Server s(std::move(group));
  EXPECT_EQ(http_request(s.port(), "GET", "/a").body, "outer>stop>inner>");
  // The outer layer runs, then "stop" answers with 403 and the handler is not reached.
  EXPECT_EQ(http_request(s.port(), "GET", "/a", {{"X-Stop", "1"}}).status, 403);
  EXPECT_EQ(http_request(s.port(), "GET", "/b").body, "b");  // the merged group keeps its own layers only
}

TEST(Layers, BodyLimitRefusesDeclaredLengthsAndCutsUndeclaredOnes) {
  http::Router r;
  r.add(http::Verb::put, "/up", [](http::Request& request) -> asio::awaitable<http::Response> {
    // 100 MiB is far above the layer's limit, so a body that is cut short below was cut by the
    // layer and not by this call.
    auto body = co_await request.read_all(100 * 1024 * 1024);
    if (!body) co_return http::text_response(http::Status::bad_request, body.error().message);
    co_return http::text_response(http::Status::ok, std::to_string(body->size()));
  });
  // Applied before the merge, so it covers "/up" and leaves "/zero" with its own limit of 0.
  r.layer(http::body_limit(3 * 1024 * 1024));
  http::Router zero;
  zero.add(http::Verb::put, "/zero", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(http::Status::ok, "ran");
  });
  zero.layer(http::body_limit(0));
  r.merge(std::move(zero));
  Server s(std::move(r));

  // Above the server's 2 MiB default, within the route's limit.
  EXPECT_EQ(http_request(s.port(), "PUT", "/up", {}, std::string(2500000, 'x')).body, "2500000");
  // One byte above the limit, with the length declared. The 413 shows that the handler did not
  // answer, as its own error would be a 400.
  auto over = http_request(s.port(), "PUT", "/up", {}, std::string(3 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "length limit exceeded");
  // A limit of 0 refuses a single byte but lets a request without a body through to the handler.
  EXPECT_EQ(http_request(s.port(), "PUT", "/zero", {}, "a").status, 413);
  EXPECT_EQ(http_request(s.port(), "PUT", "/zero").body, "ran");

  // A chunked body has no declared length, so the layer cannot refuse it up front. The handler
  // starts, its read fails once the limit is passed, and the answer is its 400 with the error's
  // text.
  std::string chunked = "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are hexadecimal: 100000 is 1048576 bytes, so four chunks make 4 MiB against a
  // limit of 3 MiB. The chunk of size 0 after the loop ends the body.
  for (int i = 0; i < 4; ++i) chunked += "100000\r\n" + std::string(0x100000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string reply = raw_exchange(s.port(), chunked);
  EXPECT_NE(reply.find("400 Bad Request"), std::string::npos) << reply.substr(0, 200);
  EXPECT_NE(reply.find("exceeds the limit"), std::string::npos);
}

TEST(Graceful, AnswersTheRequestInProgressAndRefusesNewConnections) {
  // Set by the handler on the server's side and polled by the test's thread, hence atomic. It is
  // declared before the server, whose handler keeps a reference to it.
  std::atomic<bool> entered{false};
  http::Router r;
  r.add(http::Verb::get, "/slow", [&entered](http::Request&) -> asio::awaitable<http::Response> {
    entered = true;
    // The timer suspends the coroutine without blocking its thread. Half a second leaves the test
    // time to call stop while this request is still unanswered.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(500));
    co_await t.async_wait(asio::use_awaitable);
    co_return http::text_response(http::Status::ok, "finished");
  });
  r.add(http::Verb::get, "/fast", answer("fast"));
  Server s(std::move(r));
  const int port = s.port();

  // An idle keep-alive connection must not hold the stop up.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // Runs on a thread of its own, as the request blocks until its answer comes. The loop below
  // waits for the handler to start; a stop before that could find no request in progress.
  auto slow = std::async(std::launch::async, [port] { return http_request(port, "GET", "/slow"); });
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.stop();
  EXPECT_EQ(slow.get().body, "finished");
  // An idle connection that held the stop up would do so for the idle limit (30 s).
  EXPECT_TRUE(s.stopped_within(std::chrono::seconds(20)));
  // 0 is no HTTP status: it stands for a request that got no answer.
  EXPECT_EQ(http_request(port, "GET", "/fast").status, 0);
  char byte;
  // recv returns 0 only for an orderly close with nothing left to read. A reset would give -1, and
  // a stray response byte 1.
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // closed by the server
  ::close(idle);
}

TEST(Slow, BrokenClientsCostOneConnectionAndStallNoOther) {
  http::Router r;
  r.add(http::Verb::post, "/echo", [](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = co_await request.read_all(1024);
    co_return http::text_response(body ? http::Status::ok : http::Status::bad_request, body ? *body : "bad");
  });
  http::ServerOptions options;
  // Lies between the other times of this test: longer than the 9 seconds allowed to the good
  // requests, shorter than the 30 seconds the broken clients wait.
  options.idle_timeout = std::chrono::seconds(10);
  Server s(std::move(r), options);
  const int port = s.port();
  // A half-sent header and a body shorter than its length, both left open.
  auto half = std::async(std::launch::async, [port] { return raw_exchange(port, "POST /echo HTTP/1.1\r\nHost:", 30000); });
  // Announces 100 bytes and sends 3, so the server is left waiting for 97 that do not come.
  auto short_body = std::async(std::launch::async, [port] {
    return raw_exchange(port, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", 30000);
  });
  // Gives both broken clients time to connect and send before the clock starts. Without it the
  // good requests might be served first and prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_request(port, "POST", "/echo", {}, "ok").body, "ok");
  // Bytes that are no request line are answered with 400, unlike the half-sent header, which could
  // still become a valid request.
  EXPECT_NE(raw_exchange(port, "\x01\x02garbage\r\n\r\n").find("400 Bad Request"), std::string::npos);
  // Stalled behind the broken ones, these would have waited for the idle limit to drop them.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
  // Both end with the idle time-out, not with the clients' own wait of 30 seconds.
  EXPECT_EQ(half.get(), "");
  (void)short_body.get();
  // The clients' own wait of 30 seconds would end about 29.9 seconds after t0, so a result below
  // 28 means that the server closed both.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(28));
}

// The time limit is for reading and writing; a handler that takes longer still gets its answer
// through, on a connection that then serves the next request.
TEST(Slow, AHandlerSlowerThanTheTimeLimitStillAnswers) {
  http::Router r;
  r.add(http::Verb::get, "/slow", [](http::Request&) -> asio::awaitable<http::Response> {
    // Two and a half times the limit of 1 second set below, so a limit that also ran during the
    // handler would cut the connection before the answer.
    asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(2500));
    co_await wait.async_wait(asio::use_awaitable);
    co_return http::text_response(http::Status::ok, "late");
  });
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(1);
  Server s(std::move(r), options);
  // Both requests are sent together, so the second already waits while the first is handled.
  // "Connection: close" on it makes the server end the exchange after two answers.
  const std::string two = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Two answers of 2.5 seconds, one after the other, take about 5 seconds, which leaves room
  // within the 8 seconds.
  const std::string got = raw_exchange(s.port(), two, 8000);
  std::size_t answers = 0;
  // Counts the answers by their body text. A single one would mean the connection was dropped
  // after the first slow handler.
  for (std::size_t at = got.find("late"); at != std::string::npos; at = got.find("late", at + 1)) ++answers;
  EXPECT_EQ(answers, 2u) << got;
}

}  // namespace
