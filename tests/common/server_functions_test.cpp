// The nine server functions mounted on a real listener, called over HTTP, with fake services.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/contracts/app_state.hpp"
#include "common/contracts/services.hpp"
#include "common/json.hpp"
#include "common/server_functions/mechanism.hpp"
#include "lib/http/router.hpp"
#include "lib/log/log.hpp"
#include "tests/support/shared_table.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace common;
using namespace common::contracts;
using namespace common::contracts::services;

namespace {

// Every logger made through logging::logger writes into this sink.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Tests read the lines while the server thread may still be logging, so this takes the same
  // mutex_ that base_sink holds around sink_it_, and returns a copy.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  // base_sink calls this with mutex_ already held; locking it again here would deadlock. A line is
  // "logger level message", the form the log expectations below are written in.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{} {} {}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 spdlog::level::to_string_view(msg.level),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// Set up once, during static initialisation, and shared by the tests that follow; this is why
// SetUp clears it.
std::shared_ptr<CaptureSink> capture = [] {
  auto sink = std::make_shared<CaptureSink>();
  logging::set_sinks({sink});
  return sink;
}();

// Calls that reached the fakes, in order.
struct Calls {
  // Calls are added on the server thread and taken on the test thread, hence the mutex.
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Taking also empties the list, so a second take sees just the calls made since the first.
    return std::exchange(list, {});
  }
};

// The failure side of a service result. The text given here is what the tests later expect after
// "ServerError|" in the reply.
template <class T>
ServiceResult<T> failing(std::string text) {
  return std::unexpected(error_text(std::move(text)));
}

struct FakeAuth final : AuthService {
  // A reference, so the const service methods can still record into it. The Calls object has to
  // outlive the fake.
  Calls& calls;
  // A test replaces this function to choose the next result; left alone it answers that nobody is
  // signed in.
  std::function<ServiceResult<std::optional<User>>()> answer = [] { return std::optional<User>{}; };
  explicit FakeAuth(Calls& c) : calls(c) {}
  ServiceResult<std::optional<User>> current_user(const Context&) const override {
    calls.add("auth.current_user");
    return answer();
  }
};

struct FakeGeo final : GeoService {
  Calls& calls;
  std::function<ServiceResult<std::vector<ResolvedLocation>>()> found = [] { return std::vector<ResolvedLocation>{}; };
  std::optional<std::string> reverse_error;
  explicit FakeGeo(Calls& c) : calls(c) {}
  ServiceFuture<std::vector<ResolvedLocation>> search(const Context&, std::string_view lang,
                                                      std::string_view query) const override {
    calls.add(fmt::format("geo.search({}|{})", lang, query));
    co_return found();
  }
  ServiceFuture<ResolvedLocation> reverse(const Context&, std::string_view lang, double lat, double lng) const override {
    // fmt writes the doubles in its own shortest form, so 1e-7 is recorded as "1e-07" here while
    // the function's own log line shows 0.0000001. The two expectations differ for that reason.
    calls.add(fmt::format("geo.reverse({}|{}|{})", lang, lat, lng));
    if (reverse_error) co_return failing<ResolvedLocation>(*reverse_error);
    co_return ResolvedLocation{{lat, lng}, "Unter den Linden, Berlin"};
  }
};

struct FakeHobby final : HobbyService {
  Calls& calls;
  std::optional<std::string> error;
  std::optional<Hobby> hobby;
  explicit FakeHobby(Calls& c) : calls(c) {}
  ServiceFuture<std::vector<Hobby>> search(std::string_view lang, std::string_view query) const override {
    calls.add(fmt::format("hobby.search({}|{})", lang, query));
    if (error) co_return failing<std::vector<Hobby>>(*error);
    // The query comes back inside the first name, so a reply shows exactly which text reached the
    // service, spaces included.
    co_return std::vector<Hobby>{{"1", std::string(query) + "ing"}, {"2", "Chess"}};
  }
  ServiceFuture<bool> exists(std::string_view id) const override {
    calls.add(fmt::format("hobby.exists({})", id));
    co_return true;
  }
  ServiceFuture<std::optional<Hobby>> get(std::string_view lang, std::string_view id) const override {
    // The id is recorded and not checked, so a test can show that a malformed one is handed on as
    // it is.
    calls.add(fmt::format("hobby.get({}|{})", lang, id));
    if (error) co_return failing<std::optional<Hobby>>(*error);
    co_return hobby;
  }
};

struct FakeSession final : AddOfferSessionService {
  Calls& calls;
  std::optional<std::string> error;
  std::optional<StepSession> draft;
  explicit FakeSession(Calls& c) : calls(c) {}
  ServiceFuture<void> submit(Context& context, std::optional<Image> image) const override {
    // At most the first eight bytes are recorded, with min guarding shorter images. That is enough
    // to tell which part was submitted without filling the list with a large body.
    calls.add(image ? fmt::format("session.submit({} {} bytes: {})", image->content_type, image->data.size(),
                                  std::string(image->data.begin(),
                                              image->data.begin() + std::min<std::size_t>(image->data.size(), 8)))
                    : "session.submit(none)");
    // Added before the error check, so the header is in the context on failure as well.
    // SubmitWithImage looks for it in the reply to see that a service can add headers through the
    // context.
    context.response.headers.emplace_back("Set-Cookie", "aos=s1; Max-Age=1800");
    if (error) co_return failing<void>(*error);
    co_return ServiceResult<void>{};
  }
  ServiceFuture<void> update(Context&, StepCommand command) const override {
    // Recorded in the diagnostic form, which names the variant and its fields, so one string shows
    // the whole decoded command.
    calls.add("session.update(" + diagnostic_text(command) + ")");
    if (error) co_return failing<void>(*error);
    co_return ServiceResult<void>{};
  }
  ServiceFuture<std::optional<StepSession>> get(Context&) const override {
    calls.add("session.get");
    if (error) co_return failing<std::optional<StepSession>>(*error);
    co_return draft;
  }
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    // The marker tells an absent header from one that is present but empty. Lookups have to use
    // lower-case names.
    return it == headers.end() ? "<none>" : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs the real router and HTTP server on a loopback port in a background thread, while the test
// thread acts as a blocking client. A request goes through router_ to call, which builds a context
// holding the fake services and runs the registry entry; the fakes note the call in calls_ and the
// log goes to capture. A test therefore checks up to three traces: the reply, the calls and the
// log lines. Tests change the fakes between calls, after the previous reply has been read.
class ServerFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Services shares ownership of the fakes with the fixture's own pointers, so a test that
    // changes auth_ or geo_ changes what the handlers see.
    services_ = Services{auth_, geo_, hobby_, session_};
    // Answers paths without a route, which lets a test tell the router's 404 from the 400 that
    // dispatch gives.
    router_.fallback([](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::text_response(http::Status::not_found, "no such page");
    });
    for (const auto& entry : server_functions::registry())
      router_.add(entry.method, std::string(entry.path), [this, &entry](http::Request& request) {
        // The route keeps a reference to its registry entry, so the entries have to live as long
        // as the router.
        return call(entry, request);
      });
    // A route that leads to dispatch although no registry entry has its path; without it the
    // router would answer first and dispatch's own reply could not be reached.
    router_.add(http::Verb::post, "/api/unregistered", [this](http::Request& request) -> asio::awaitable<http::Response> {
      Context context = make_context(request);
      co_return co_await server_functions::dispatch(request, context);
    });
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen number
    // can be read back once the socket is bound.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Routes are in place and the socket is listening before the thread starts, so a client can
    // connect at once. One thread runs io_, so handlers do not run in parallel with each other.
    asio::co_spawn(io_, http::serve(acceptor_, [this](http::Request& r) { return router_(r); }), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    // Drops what was logged before, by earlier tests or by the setup, as the tests compare the
    // complete list of lines.
    capture->clear();
  }

  void TearDown() override {
    asio::post(io_, [this] { acceptor_.close(); });
    io_.stop();
    // run() returns once io_ is stopped. The join has to come before the members are destroyed:
    // the thread uses them, and destroying a joinable std::thread ends the process.
    thread_.join();
  }

  // A fresh context for each request, so headers or a status set by one call cannot show up in the
  // next. The services are provided twice, on their own and inside AppState.
  Context make_context(http::Request& request) {
    Context context;
    context.request = server_functions::request_head(request);
    context.provide(services_);
    context.provide(app_state::AppState{"pk_test", services_, 30});
    return context;
  }

  // What the UI listener does around a call: the context in, the response options out.
  asio::awaitable<http::Response> call(const server_functions::Entry& entry, http::Request& request) {
    Context context = make_context(request);
    // The handler writes its response options into the context while it runs, so they are read
    // after the await. A status set there replaces the one the handler's response carried.
    http::Response response = co_await entry.handler(request, context);
    if (context.response.status) response.result(*context.response.status);
    for (const auto& [name, value] : context.response.headers) response.insert(name, value);
    co_return response;
  }

  // One client connection; calls on it reuse the connection when the server keeps it open.
  struct Connection {
    // Kept separate from the server's io_, since this client just makes blocking calls and never
    // runs it. It is declared before the stream that is built on it.
    asio::io_context io;
    beast::tcp_stream stream{io};
    // Lives as long as the connection because a read may take in more bytes than one response
    // needs; the next read has to start with them.
    beast::flat_buffer buffer;

    Reply post(std::string_view path, std::string body, const Headers& headers = {}) {
      // 11 is HTTP/1.1, where a connection stays open unless one side says otherwise. That is what
      // allows several posts on one Connection.
      beast::http::request<beast::http::string_body> request{http::Verb::post, std::string(path), 11};
      request.set(http::Field::host, "127.0.0.1");
      for (const auto& [name, value] : headers) request.set(name, value);
      request.body() = std::move(body);
      // Sets Content-Length from the body, so it has to follow the assignment of the body.
      request.prepare_payload();
      beast::http::write(stream, request);
      beast::http::response<beast::http::string_body> response;
      beast::http::read(stream, buffer, response);
      Reply reply;
      reply.status = response.result_int();
      for (const auto& field : response) {
        std::string name(field.name_string());
        // The cast to unsigned char matters because std::tolower is undefined for negative values,
        // which a plain char may hold.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A header that occurs more than once keeps its last value here.
        reply.headers[name] = std::string(field.value());
      }
      reply.body = response.body();
      return reply;
    }
  };

  // Returned by pointer because the stream is tied to the io_context inside the same object, which
  // therefore must not move.
  std::unique_ptr<Connection> connect() {
    auto c = std::make_unique<Connection>();
    c->stream.connect({asio::ip::make_address("127.0.0.1"), port_});
    return c;
  }

  Reply post(std::string_view path, std::string body, const Headers& headers = {}) {
    // Opens a new connection for this call and closes it when the expression ends, so calls
    // through here do not depend on the state of an earlier one.
    return connect()->post(path, std::move(body), headers);
  }

  // Builds a body from (name, content type, data) parts. A part without a type gets no
  // Content-Type line at all, which is its own error case. Names and data are inserted unescaped,
  // and the boundary has to match the one in multipart_type.
  static std::string multipart(const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& parts) {
    std::string body;
    for (const auto& [name, type, data] : parts) {
      body += "--B0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"f\"\r\n";
      if (type) body += "Content-Type: " + *type + "\r\n";
      body += "\r\n" + data + "\r\n";
    }
    return body + "--B0undary--\r\n";
  }
  static inline const Headers multipart_type = {{"Content-Type", "multipart/form-data; boundary=B0undary"}};

  std::vector<std::string> logs() { return capture->lines(); }

  // Declared before the fakes, which hold a reference to it, so that it is destroyed after them.
  Calls calls_;
  std::shared_ptr<FakeAuth> auth_ = std::make_shared<FakeAuth>(calls_);
  std::shared_ptr<FakeGeo> geo_ = std::make_shared<FakeGeo>(calls_);
  std::shared_ptr<FakeHobby> hobby_ = std::make_shared<FakeHobby>(calls_);
  std::shared_ptr<FakeSession> session_ = std::make_shared<FakeSession>(calls_);
  Services services_;
  http::Router router_;
  // Declared after the router and services: destroying it also destroys the coroutines still
  // suspended on it, and those may refer to them. The acceptor in turn follows io_ and goes first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
};

// Spelled out here instead of being read from the registry, so a path that changes by accident
// makes the registry test fail rather than moving along with it.
constexpr const char* get_user_path = "/api/get_user6526288490712066336";
constexpr const char* get_hobby_path = "/api/get_hobby1350196003967051412";
constexpr const char* search_hobbies_path = "/api/search_hobbies1350196003967051412";
constexpr const char* search_geo_path = "/api/search_geo11094648861852567472";
constexpr const char* reverse_geo_path = "/api/reverse_geo11094648861852567472";
constexpr const char* get_session_path = "/api/get_add_offer_session5594170419499925623";
constexpr const char* accept_path = "/api/accept5594170419499925623";
constexpr const char* submit_path = "/api/submit5594170419499925623";
constexpr const char* submit_without_image_path = "/api/submit_without_image5594170419499925623";

}  // namespace

TEST_F(ServerFunctions, RegistryHoldsTheNineEntries) {
  std::vector<std::string> paths;
  for (const auto& e : server_functions::registry()) {
    EXPECT_EQ(e.method, http::Verb::post);
    paths.emplace_back(e.path);
  }
  // Comparing the whole vector fixes the order and the number of entries as well as their paths.
  EXPECT_EQ(paths, (std::vector<std::string>{get_user_path, get_hobby_path, search_hobbies_path, search_geo_path,
                                             reverse_geo_path, get_session_path, accept_path, submit_path,
                                             submit_without_image_path}));
  // An entry is found by its full path together with its method; a known path with GET, or a path
  // without its digits, gives null.
  EXPECT_EQ(server_functions::find_entry(get_user_path, http::Verb::get), nullptr);
  EXPECT_EQ(server_functions::find_entry("/api/get_user", http::Verb::post), nullptr);
}

TEST_F(ServerFunctions, GetUserDisplayNames) {
  auto r = post(get_user_path, "");
  // Nobody being signed in is a normal result: status 200 with the body "null", not an error.
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(logs(), std::vector<std::string>{"common::server_functions::auth info get_user"});

  struct Case {
    User user;
    const char* body;
  };
  // The first two name fields are joined with a space, or one is used alone if the other is
  // missing. The fourth field is the fallback, and with none of them the result is an empty
  // string; "e@x" is never shown.
  const Case cases[] = {
      {{"u1", "F", "L", "U", "e@x"}, "\"F L\""},
      {{"u1", "F", std::nullopt, "U", std::nullopt}, "\"F\""},
      {{"u1", std::nullopt, "L", "U", std::nullopt}, "\"L\""},
      {{"u1", std::nullopt, std::nullopt, "U", "e@x"}, "\"U\""},
      {{"u1", std::nullopt, std::nullopt, std::nullopt, "e@x"}, "\"\""},
  };
  for (const auto& c : cases) {
    // The lambda refers to c, so it is good for the call in this iteration and is replaced in the
    // next.
    auth_->answer = [&] { return std::optional<User>{c.user}; };
    // The function takes no arguments, and unknown ones are ignored as long as the body itself is
    // well formed.
    auto reply = post(get_user_path, "x=1&y=2");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST_F(ServerFunctions, FailuresUseTheErrorEncoding) {
  auth_->answer = [] { return failing<std::optional<User>>("token expired"); };
  auto r = post(get_user_path, "");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.header("serverfnerror"), get_user_path);
  EXPECT_EQ(r.header("content-type"), "text/plain");
  // A failed call has the error kind, a bar and the text as its body, with the called path in the
  // serverfnerror header, so a client can tell it from a plain server failure.
  EXPECT_EQ(r.body, "ServerError|token expired");

  struct Case {
    std::string body;
    const char* reply;
  };
  // The body is checked in stages: first as UTF-8, giving a Deserialization error with the byte
  // index (2 for the cut-off byte after "a="), then as form pairs, giving an Args error. Both
  // apply even to a function without arguments.
  const Case cases[] = {
      {"\xFF", "Deserialization|invalid utf-8 sequence of 1 bytes from index 0"},
      {"a=\xC3", "Deserialization|incomplete utf-8 byte sequence from index 2"},
      {"x=1&x=2", "Args|Multiple values for one key: \"x\""},
      {"x[=1", "Args|unbalanced brackets in key `x[`"},
  };
  for (const auto& c : cases) {
    auto reply = post(get_user_path, c.body);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, c.reply);
  }
  // Only the one call that got past its arguments reached the service.
  EXPECT_EQ(calls_.take(), std::vector<std::string>{"auth.current_user"});
}

// An Accept header that names text/html marks a plain form post, so the answer is a redirect back
// to the Referer. The body still carries the result or the error, and the serverfnerror header
// stays on failures.
TEST_F(ServerFunctions, FormRedirectMode) {
  const std::string referer = "http://site.test/en/post.html?step=2&__path=/api/x&__err=abc";
  const Headers html = {{"Accept", "text/html,application/xhtml+xml;q=0.9"}, {"Referer", referer}};
  auto ok = post(get_user_path, "", html);
  EXPECT_EQ(ok.status, 302u);
  // On success the __path and __err pairs of an earlier failure are taken off, while the page's
  // own step=2 stays.
  EXPECT_EQ(ok.header("location"), "http://site.test/en/post.html?step=2");
  EXPECT_EQ(ok.body, "null");

  auth_->answer = [] { return failing<std::optional<User>>("T"); };
  auto failed = post(get_user_path, "", html);
  EXPECT_EQ(failed.status, 302u);
  // base64url of "ServerError|T" is U2VydmVyRXJyb3J8VA==
  EXPECT_EQ(failed.header("location"), referer + "&__path=%2Fapi%2Fget_user6526288490712066336&__err=U2VydmVyRXJyb3J8VA%3D%3D");
  EXPECT_EQ(failed.header("serverfnerror"), get_user_path);
  EXPECT_EQ(failed.body, "ServerError|T");

  // Without a Referer the base is "/", on failure as on success.
  auto no_referer = post(get_user_path, "", {{"Accept", "text/html"}});
  EXPECT_EQ(no_referer.status, 302u);
  // No error pairs are added in this case, even though the call failed; the body and the header
  // still tell of it.
  EXPECT_EQ(no_referer.header("location"), "/");
  auth_->answer = [] { return std::optional<User>{}; };
  EXPECT_EQ(post(get_user_path, "", {{"Accept", "text/html"}}).header("location"), "/");
  // A success whose Referer carries only the redirect pairs loses its query.
  EXPECT_EQ(post(get_user_path, "", {{"Accept", "text/html"}, {"Referer", "http://site.test/p?__err=x"}}).header("location"),
            "http://site.test/p");

  auto json = post(get_user_path, "", {{"Accept", "application/json"}, {"Referer", referer}});
  // The Referer alone does not cause a redirect; without text/html in Accept the reply is the
  // plain JSON one.
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.header("location"), "<none>");
}

TEST_F(ServerFunctions, FormRedirectModeTakesReferersAsBrowsersSendThem) {
  const std::string pairs = "__path=%2Fapi%2Fget_user6526288490712066336&__err=U2VydmVyRXJyb3J8VA%3D%3D";
  struct Case {
    std::string referer;
    std::string on_failure;
    std::string on_success;
  };
  // The Referer is normalised before it is used: characters such as | [ ] { } ^ and the backtick
  // are percent-encoded in the query, and an empty path becomes "/". The brackets of an IPv6 host
  // stay as they are. On failure the pairs start with "?" when there was no query and with "&"
  // otherwise, as the third row shows.
  const Case cases[] = {
      {"http://site.test/p?tags=a|b", "http://site.test/p?tags=a%7Cb&" + pairs, "http://site.test/p?tags=a%7Cb"},
      {"http://site.test/p?q=[1]{2}^`&__err=old", "http://site.test/p?q=%5B1%5D%7B2%7D%5E%60&__err=old&" + pairs,
       "http://site.test/p?q=%5B1%5D%7B2%7D%5E%60"},
      {"http://site.test", "http://site.test/?" + pairs, "http://site.test/"},
      {"http://[::1]:8080/p?a=|", "http://[::1]:8080/p?a=%7C&" + pairs, "http://[::1]:8080/p?a=%7C"},
  };
  const auto location = [&](const std::string& referer) {
    return post(get_user_path, "", {{"Accept", "text/html"}, {"Referer", referer}}).header("location");
  };
  // The fixture's default answer succeeds, so the success column is checked first and the failing
  // answer is installed afterwards for the same rows.
  for (const auto& c : cases) EXPECT_EQ(location(c.referer), c.on_success) << c.referer;
  auth_->answer = [] { return failing<std::optional<User>>("T"); };
  for (const auto& c : cases) EXPECT_EQ(location(c.referer), c.on_failure) << c.referer;
}

TEST_F(ServerFunctions, ResultsThatAreNotUtf8AreSerializationErrors) {
  // The byte E9 is Latin-1 and not valid UTF-8. The service call succeeds, but its result cannot
  // be written as JSON, so the error has its own kind and is not a ServerError.
  auth_->answer = [] { return std::optional<User>{User{"u1", "Ren\xE9", std::nullopt, std::nullopt, std::nullopt}}; };
  auto r = post(get_user_path, "");
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(r.body.starts_with("Serialization|")) << r.body;
}

TEST_F(ServerFunctions, UnknownPaths) {
  EXPECT_EQ(post("/api/get_user", "").status, 404u);  // not routed at all
  auto r = post("/api/unregistered", "");
  // The request was routed, but dispatch finds no entry for its path and answers 400. Just the
  // start of the body is compared, which leaves the rest of the wording free.
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(r.body.starts_with("Could not find a server function at the route /api/unregistered")) << r.body;
}

TEST_F(ServerFunctions, HobbyFunctions) {
  // Arguments are matched by name, so their order does not matter and the extra x is ignored.
  auto none = post(get_hobby_path, "id=0b1c&x=1&lang=en");
  EXPECT_EQ(none.status, 200u);
  EXPECT_EQ(none.body, "null");
  hobby_->hobby = Hobby{"0b1c", "Chess \"club\""};
  EXPECT_EQ(post(get_hobby_path, "lang=en&id=0b1c").body, R"({"id":"0b1c","name":"Chess \"club\""})");
  EXPECT_EQ(post(get_hobby_path, "lang=en").body, "Args|missing field `id`");
  // Brackets make lang a map of keys, which a plain string argument refuses with a type error
  // instead of taking the inner value.
  EXPECT_EQ(post(get_hobby_path, "lang[x]=en&id=1").body, "Args|invalid type: map, expected a string");

  // An empty query is answered with an empty list without asking the service, which is why no
  // search with empty text is among the calls below.
  EXPECT_EQ(post(search_hobbies_path, "lang=en&query=").body, "[]");
  // "+" decodes to a space. The query is not trimmed, so a single space counts as text and reaches
  // the service.
  EXPECT_EQ(post(search_hobbies_path, "lang=en&query=+").body, R"([{"id":"1","name":" ing"},{"id":"2","name":"Chess"}])");
  hobby_->error = "database unavailable";
  EXPECT_EQ(post(get_hobby_path, "lang=en&id=not-a-uuid").body, "ServerError|database unavailable");
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"hobby.get(en|0b1c)", "hobby.get(en|0b1c)", "hobby.search(en| )",
                                                      "hobby.get(en|not-a-uuid)"}));
  // Five lines for seven calls: the two with bad arguments are refused before the function logs,
  // while the empty search is logged although it never reaches the service.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "common::server_functions::hobby info get_hobby (en) 0b1c",
                        "common::server_functions::hobby info get_hobby (en) 0b1c",
                        "common::server_functions::hobby info search_hobbies (en) \"\"",
                        "common::server_functions::hobby info search_hobbies (en) \" \"",
                        "common::server_functions::hobby info get_hobby (en) not-a-uuid",
                    }));
}

TEST_F(ServerFunctions, LocationFunctions) {
  geo_->found = [] { return std::vector<ResolvedLocation>{{{52.52, 13.405}, "Berlin"}}; };
  EXPECT_EQ(post(search_geo_path, "query=Berlin&lang=en").body, R"([{"point":{"lat":52.52,"lng":13.405},"address":"Berlin"}])");
  EXPECT_EQ(post(search_geo_path, "lang=en&query=").body, "[]");
  EXPECT_EQ(post(search_geo_path, "lang=en&lang=fr&query=Berlin").body, "Args|Multiple values for one key: \"lang\"");

  EXPECT_EQ(post(reverse_geo_path, "lang=de&lat=52.52&lng=13.405").body,
            R"({"point":{"lat":52.52,"lng":13.405},"address":"Unter den Linden, Berlin"})");
  EXPECT_EQ(post(reverse_geo_path, "lang=de&lat=1e-7&lng=13").status, 200u);
  // "NaN" is accepted as a float argument and reaches the service, but JSON has no such value, so
  // the reply has null in its place. Such a reply no longer reads back as a GeoPoint.
  EXPECT_EQ(post(reverse_geo_path, "lang=de&lat=NaN&lng=1").body,
            R"({"point":{"lat":null,"lng":1.0},"address":"Unter den Linden, Berlin"})");
  struct Case {
    const char* body;
    const char* reply;
  };
  // An empty value and an unreadable one have different messages, and both come before any log
  // line or service call.
  const Case failures[] = {
      {"lang=de&lat=abc&lng=1", "Args|invalid float literal"},
      {"lang=de&lat=&lng=1", "Args|cannot parse float from empty string"},
      {"lang=de&lat=1", "Args|missing field `lng`"},
      {"lang=de&lat[0]=1&lng=1", "Args|invalid type: map, expected f64"},
  };
  for (const auto& c : failures) EXPECT_EQ(post(reverse_geo_path, c.body).body, c.reply) << c.body;
  geo_->reverse_error = "RequestFailed";
  EXPECT_EQ(post(reverse_geo_path, "lang=de&lat=1&lng=2").body, "ServerError|RequestFailed");

  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"geo.search(en|Berlin)", "geo.reverse(de|52.52|13.405)",
                                                      "geo.reverse(de|1e-07|13)", "geo.reverse(de|nan|1)",
                                                      "geo.reverse(de|1|2)"}));
  auto lines = logs();
  // The log uses the display form of numbers: 1e-7 is written out as 0.0000001 and 13 has no ".0",
  // while the reply body writes 13.0 style numbers. The four refused argument lists and the
  // repeated lang leave no line.
  const std::vector<std::string> expected = {
      "common::server_functions::location info search_geo (en) \"Berlin\"",
      "common::server_functions::location info search_geo (en) \"\"",
      "common::server_functions::location info reverse_geo (de): 52.52, 13.405",
      "common::server_functions::location info reverse_geo (de): 0.0000001, 13",
      "common::server_functions::location info reverse_geo (de): NaN, 1",
      "common::server_functions::location info reverse_geo (de): 1, 2",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(ServerFunctions, SessionAndAccept) {
  EXPECT_EQ(post(get_session_path, "").body, "null");
  session_->draft = StepSession{HobbyId{"h1"}, DescribeStep{"Title", "Offer"}, std::nullopt};
  auto draft = post(get_session_path, "");
  // The reply has the keys in record order, as to_json writes them, and not in the sorted form.
  EXPECT_EQ(draft.body, to_json(*session_->draft).value());
  EXPECT_EQ(post(get_session_path, "a=1&a=2").body, "Args|Multiple values for one key: \"a\"");

  // The nested command travels as bracketed keys: the first bracket names the variant, the second
  // its field. The numbers arrive as text and are turned into doubles for the Location variant.
  EXPECT_EQ(post(accept_path, "command[Location][latitude]=52.52&command[Location][longitude]=13.405").body, "null");
  EXPECT_EQ(post(accept_path, "command[Describe][title]=T").body, "Args|missing field `offer`");
  session_->error = "TitleTooShort";
  auto failed = post(accept_path, "command[Describe][title]=Hi&command[Describe][offer]=Long+enough+text");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, "ServerError|TitleTooShort");

  // Four service calls for six posts. The repeated key and the missing offer are refused while the
  // arguments are decoded, so they appear neither here nor in the log.
  EXPECT_EQ(calls_.take(),
            (std::vector<std::string>{
                "session.get", "session.get",
                "session.update(Location(Coordinates { latitude: Latitude(52.52), longitude: Longitude(13.405) }))",
                "session.update(Describe(Describe { title: \"Hi\", offer: \"Long enough text\" }))"}));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "common::server_functions::add_offer info get_add_offer_session",
                        "common::server_functions::add_offer info get_add_offer_session",
                        "common::server_functions::add_offer info accept: Location(Coordinates { latitude: "
                        "Latitude(52.52), longitude: Longitude(13.405) })",
                        "common::server_functions::add_offer info accept: Describe(Describe { title: \"Hi\", offer: "
                        "\"Long enough text\" })",
                    }));
}

TEST_F(ServerFunctions, SubmitWithImage) {
  auto ok = post(submit_path, multipart({{"image", "image/webp", "RIFFwebp"}}), multipart_type);
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(ok.header("set-cookie"), "aos=s1; Max-Age=1800");  // response options of the call
  // The content type is lower-cased and its parameters dropped before it is compared and handed
  // on, so the service sees "image/webp".
  EXPECT_EQ(post(submit_path, multipart({{"image", "IMAGE/WEBP; q=0.5", "x"}}), multipart_type).body, "null");
  // What a browser's canvas makes when it makes no WebP; the bytes are the service's to check.
  EXPECT_EQ(post(submit_path, multipart({{"image", "image/png", "png"}}), multipart_type).body, "null");
  EXPECT_EQ(post(submit_path, multipart({{"image", "Image/JPEG", "jpeg"}}), multipart_type).body, "null");
  // A part of another name is skipped; a second image part is never read.
  EXPECT_EQ(post(submit_path, multipart({{"other", "text/plain", "skip me"}, {"image", "image/webp", "second"},
                                    {"image", "image/webp", "third"}}),
                 multipart_type)
                .body,
            "null");

  struct Case {
    std::string body;
    Headers headers;
    const char* reply;
  };
  // Two stages again. Without a usable boundary the request is refused before the function runs,
  // as a Deserialization error; what goes wrong while reading the parts is a ServerError.
  // "image/jpg" is not taken for "image/jpeg", the field name is case-sensitive, and a type
  // without a slash counts as missing.
  const Case failures[] = {
      {multipart({{"image", "image/gif", "gif"}}), multipart_type, "ServerError|Unsupported image content type: image/gif"},
      {multipart({{"image", "image/jpg", "jpg"}}), multipart_type, "ServerError|Unsupported image content type: image/jpg"},
      {multipart({{"Image", "image/webp", "x"}}), multipart_type, "ServerError|Multipart field `image` is missing"},
      {multipart({{"image", std::nullopt, "x"}}), multipart_type,
       "ServerError|Multipart field `image` is missing content type"},
      {multipart({{"image", "webp", "x"}}), multipart_type, "ServerError|Multipart field `image` is missing content type"},
      {"--B0undary\r\nContent-Disposition: form-data; name=\"image\"\r\nContent-Type: image/webp\r\n\r\ncut", multipart_type,
       "ServerError|multipart body ended before its closing boundary"},
      {multipart({{"image", "image/webp", "x"}}), {}, "Deserialization|expected a multipart/form-data body with a boundary"},
      {multipart({{"image", "image/webp", "x"}}), {{"Content-Type", "multipart/form-data"}},
       "Deserialization|expected a multipart/form-data body with a boundary"},
  };
  for (const auto& c : failures) {
    auto reply = post(submit_path, c.body, c.headers);
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, c.reply);
  }
  session_->error = "Unauthorized";
  EXPECT_EQ(post(submit_path, multipart({{"image", "image/webp", "x"}}), multipart_type).body, "ServerError|Unauthorized");
  // Six entries: the five accepted uploads and the last one, which the service itself refuses. A
  // rejected part never gets this far.
  EXPECT_EQ(calls_.take(),
            (std::vector<std::string>{"session.submit(image/webp 8 bytes: RIFFwebp)", "session.submit(image/webp 1 bytes: x)",
                                      "session.submit(image/png 3 bytes: png)", "session.submit(image/jpeg 4 bytes: jpeg)",
                                      "session.submit(image/webp 6 bytes: second)",
                                      "session.submit(image/webp 1 bytes: x)"}));
  // "submit" is logged once the body runs, before its parts are read; not for a refused content type.
  auto lines = logs();
  // Five accepted uploads, six of the eight failures and the final refused call make 12; the two
  // failures without a boundary are not counted.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "common::server_functions::add_offer info submit"), 12);
}

TEST_F(ServerFunctions, SubmitBodyIsBounded) {
  // The image alone is one byte over the limit, so the request is too large whatever the multipart
  // framing adds.
  std::string big(server_functions::max_call_body_bytes + 1, 'x');
  auto too_big = post(submit_path, multipart({{"image", "image/webp", big}}), multipart_type);
  EXPECT_EQ(too_big.status, 500u);
  EXPECT_EQ(too_big.body, "ServerError|request body exceeds the limit of 2097152 bytes");
  auto form = post(accept_path, "command[Describe][title]=" + big);
  // The same limit gives another error kind here, because a form body is read while the arguments
  // are decoded, before the function runs. The multipart body is read inside it.
  EXPECT_EQ(form.body, "Deserialization|request body exceeds the limit of 2097152 bytes");
  EXPECT_TRUE(calls_.take().empty());
  // Within the limit the same call goes through.
  EXPECT_EQ(post(submit_path, multipart({{"image", "image/webp", "small"}}), multipart_type).body, "null");
}

// The limit the bundle's image step keeps its files under (the shared table) is the one a call
// is held to.
TEST_F(ServerFunctions, CallBodyLimitIsTheSharedTables) {
  const auto limit =
      test_support::read_source_table("common/request-limits.json").at("max_body_bytes").to_number<std::uint64_t>();
  const std::string field = "command[Describe][title]=";
  // The field name counts towards the limit, so the filler is shortened by its length and the body
  // is exactly limit + 1 bytes, the smallest size that must be refused. With 2097152 that is 25
  // bytes of name and 2097128 of filler. If the table's limit were different from the server's,
  // the number in the message would not match.
  EXPECT_EQ(post(accept_path, field + std::string(limit + 1 - field.size(), 'x')).body,
            fmt::format("Deserialization|request body exceeds the limit of {} bytes", limit));
  EXPECT_TRUE(calls_.take().empty());
}

TEST_F(ServerFunctions, ConnectionIsKeptAcrossCalls) {
  auto connection = connect();
  // The multipart epilogue after the image is dropped, so the connection serves the next call.
  EXPECT_EQ(connection->post(submit_path, multipart({{"image", "image/webp", "x"}, {"later", "text/plain", "y"}}) + "epilogue",
                             multipart_type)
                .body,
            "null");
  // Goes out on the same socket. Bytes left over from the multipart body would be taken for the
  // start of this request and spoil it.
  EXPECT_EQ(connection->post(get_user_path, "").body, "null");
  EXPECT_EQ(connection->post(search_hobbies_path, "lang=en&query=").body, "[]");
}

TEST_F(ServerFunctions, SubmitWithoutImage) {
  EXPECT_EQ(post(submit_without_image_path, "").body, "null");
  session_->error = "Unauthorized";
  EXPECT_EQ(post(submit_without_image_path, "").body, "ServerError|Unauthorized");
  // The service is asked in both cases, with no image; the second reply is the service's error and
  // not a check made before it.
  EXPECT_EQ(calls_.take(), (std::vector<std::string>{"session.submit(none)", "session.submit(none)"}));
  EXPECT_EQ(logs(), (std::vector<std::string>{"common::server_functions::add_offer info submit_without_image",
                                              "common::server_functions::add_offer info submit_without_image"}));
}

TEST(ServicesContext, CopiesShareTheImplementations) {
  // Needed because the fakes take a reference; none of them is called in this test.
  Calls calls;
  Services built{std::make_shared<FakeAuth>(calls), std::make_shared<FakeGeo>(calls), std::make_shared<FakeHobby>(calls),
                 std::make_shared<FakeSession>(calls)};
  Context context;
  context.provide(built);
  context.provide(app_state::AppState{"pk", built, 30});
  Services copy = context.expect<Services>();
  // Comparing raw pointers shows that a copy of Services points at the same objects and does not
  // clone them, so state in a service is seen through each copy.
  EXPECT_EQ(copy.auth.get(), built.auth.get());
  EXPECT_EQ(copy.geo.get(), built.geo.get());
  EXPECT_EQ(copy.hobby.get(), built.hobby.get());
  EXPECT_EQ(copy.add_offer_session.get(), built.add_offer_session.get());
  EXPECT_EQ(context.expect<app_state::AppState>().services.auth.get(), built.auth.get());
  EXPECT_EQ(built.auth.use_count(), 4);  // built, the context's two copies, this copy
}

TEST(ServicesContextDeathTest, MissingServicesEndsTheProcess) {
  Context context;
  // EXPECT_DEATH runs the expression in a child process and matches its stderr, so the test
  // program itself goes on. A suite name ending in DeathTest makes GoogleTest run it before the
  // other suites.
  EXPECT_DEATH(context.expect<Services>(), "expected context of type common::contracts::services::Services to be present");
}
