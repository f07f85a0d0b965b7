// A storm of malformed requests against a listener of the HTTP layer that carries every server
// function (with stand-in services that echo their inputs) and the URL-encoded page forms. The
// listener runs in a child process, so that its heap is measured on its own and any sanitizer
// report or crash shows in its exit status.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "common/contracts/app_state.hpp"
#include "common/contracts/services.hpp"
#include "common/server_functions/mechanism.hpp"
#include "forms/page_forms.hpp"
#include "lib/http/router.hpp"
#include "lib/log/log.hpp"
#include "tests/storm/storm.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();  // the sanitizer's allocator
#endif

namespace asio = boost::asio;
using namespace common::contracts;
using namespace common::contracts::services;

namespace {

// Asks the allocator the build really uses: under AddressSanitizer, malloc is replaced and
// mallinfo2 would not see its blocks. Both figures count bytes in use, so freed memory that the
// allocator keeps for itself does not look like growth.
std::size_t live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Stand-ins that answer with what they were given, so that every accepted text goes back out
// through the JSON writer.
struct EchoAuth final : AuthService {
  // A request without a cookie is a success that holds no user, not an error. With one, the raw
  // cookie text becomes a field of the user.
  ServiceResult<std::optional<common::User>> current_user(const Context& context) const override {
    auto cookie = context.request.header("cookie");
    if (!cookie) return std::optional<common::User>{};
    return std::optional<common::User>{common::User{"u1", std::string(*cookie), std::nullopt, std::nullopt, std::nullopt}};
  }
};
struct EchoGeo final : GeoService {
  ServiceFuture<std::vector<common::ResolvedLocation>> search(const Context&, std::string_view,
                                                              std::string_view query) const override {
    co_return std::vector<common::ResolvedLocation>{{{1.5, 2.5}, std::string(query)}};
  }
  ServiceFuture<common::ResolvedLocation> reverse(const Context&, std::string_view lang, double lat,
                                                  double lng) const override {
    co_return common::ResolvedLocation{{lat, lng}, std::string(lang)};
  }
};
struct EchoHobby final : HobbyService {
  ServiceFuture<std::vector<common::Hobby>> search(std::string_view lang, std::string_view query) const override {
    co_return std::vector<common::Hobby>{{std::string(lang), std::string(query)}};
  }
  ServiceFuture<bool> exists(std::string_view id) const override { co_return !id.empty(); }
  ServiceFuture<std::optional<common::Hobby>> get(std::string_view lang, std::string_view id) const override {
    // An empty id is a success without a hobby, so callers meet both the found and the not-found
    // case.
    if (id.empty()) co_return std::optional<common::Hobby>{};
    co_return std::optional<common::Hobby>{common::Hobby{std::string(id), std::string(lang)}};
  }
};
struct EchoSession final : AddOfferSessionService {
  // Submit and update succeed whatever arrives and store nothing, and get hands out a default
  // session. No state builds up between requests that could be mistaken for a leak.
  ServiceFuture<void> submit(Context&, std::optional<Image>) const override { co_return ServiceResult<void>{}; }
  ServiceFuture<void> update(Context&, common::StepCommand) const override { co_return ServiceResult<void>{}; }
  ServiceFuture<std::optional<common::StepSession>> get(Context&) const override {
    co_return std::optional<common::StepSession>{common::StepSession{}};
  }
};

// Makes a handler that reads the body, checks the content type, parses the form R and validates
// it, in that order. The first step that fails decides the answer, and only a record that passes
// them all gets 200.
template <class R>
http::Handler page_form() {
  return [](http::Request& request) -> asio::awaitable<http::Response> {
    auto body = co_await request.read_all(64 * 1024);
    if (!body) {
      auto rejection = server::forms::FormRejection::body_read_failed(true, body.error().message);
      co_return http::text_response(static_cast<http::Status>(rejection.status), rejection.display());
    }
    auto type = request.header_value(http::Field::content_type);
    // A missing Content-Type header is checked as an empty string, so the form check decides that
    // case too.
    auto checked = server::forms::check_form_content_type(type.value_or(""));
    // The body is parsed only if the content type was accepted. Otherwise its error is carried
    // over into the same result type, so the single test below answers both kinds of failure.
    auto record = checked ? server::forms::parse_form<R>(*body) : std::unexpected(checked.error());
    if (!record)
      co_return http::text_response(static_cast<http::Status>(record.error().status), record.error().display());
    if (auto valid = server::forms::validate(*record); !valid)
      co_return http::text_response(http::Status::unprocessable_entity, valid.error().display());
    co_return http::text_response(http::Status::ok, "ok");
  };
}

// The child: serves until its control pipe closes; answers 'm' with its live heap bytes.
[[noreturn]] void serve_child(int control, int reply) {
  logging::set_sinks({});
  asio::io_context io;
  Services services{std::make_shared<EchoAuth>(), std::make_shared<EchoGeo>(), std::make_shared<EchoHobby>(),
                    std::make_shared<EchoSession>()};
  http::Router router;
  router.fallback([](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::text_response(http::Status::not_found, "no such page");
  });
  // Wraps a server function as a route handler. A null entry stands for a path outside the
  // registry and goes through dispatch instead.
  auto call = [services](const common::server_functions::Entry* entry) {
    return [services, entry](http::Request& request) -> asio::awaitable<http::Response> {
      // Built anew for each request, so a status or header set by one call cannot show up in
      // another's answer.
      Context context;
      context.request = common::server_functions::request_head(request);
      context.provide(services);
      context.provide(app_state::AppState{"pk_test", services, 30});
      // Two awaits in one conditional expression miscompile with g++ 12.
      http::Response response;
      if (entry)
        response = co_await entry->handler(request, context);
      else
        response = co_await common::server_functions::dispatch(request, context);
      // What the function left in the context is applied after it has run, so a status set there
      // replaces the one in its response.
      if (context.response.status) response.result(*context.response.status);
      for (const auto& [name, value] : context.response.headers) response.insert(name, value);
      co_return response;
    };
  };
  // The handler keeps the address of the entry, so the registry's entries must stay in place as
  // long as the listener serves.
  for (const auto& entry : common::server_functions::registry()) router.add(entry.method, std::string(entry.path), call(&entry));
  router.add(http::Verb::post, "/api/unregistered", call(nullptr));
  router.add(http::Verb::post, "/admin/login", page_form<server::forms::AdminLoginForm>());
  router.add(http::Verb::post, "/geosearch", page_form<server::forms::GeoSearchForm>());
  router.add(http::Verb::post, "/hobbysearch", page_form<server::forms::HobbySearchForm>());

  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  // Port 0 lets the kernel pick a free port, which is read back below. The socket already listens
  // before the parent learns the number, so an early connection waits in the backlog instead of
  // being refused.
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(1024);
  const std::uint16_t port = acceptor.local_endpoint().port();
  http::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(30);
  // The handler refers to the router on this stack frame. That holds because the function never
  // returns: std::exit ends the process without unwinding the frame.
  asio::co_spawn(io, http::serve(acceptor, [&router](http::Request& r) { return router(r); }, options), asio::detached);
  // Two threads run the same io_context, so requests are handled in parallel and handlers must not
  // rely on running one at a time.
  std::thread threads[2];
  for (auto& t : threads) t = std::thread([&io] { io.run(); });
  (void)!::write(reply, &port, sizeof port);
  // The read gives 0 once the parent's end is closed, which ends the loop. Bytes other than 'm'
  // are skipped without a reply.
  for (char c; ::read(control, &c, 1) == 1;) {
    if (c != 'm') continue;
    std::size_t bytes = live_heap_bytes();
    (void)!::write(reply, &bytes, sizeof bytes);
  }
  asio::post(io, [&] { acceptor.close(); });
  io.stop();
  for (auto& t : threads) t.join();
  // Leaves from here so that the child does not return into the constructor and carry on with the
  // parent's test. Unlike _exit, this runs the exit handlers.
  std::exit(0);
}

// Owns the child process and the parent's ends of two pipes, one for commands and one for replies.
// Construction waits for the port, so a finished object has a listener that can be connected to.
class Listener {
 public:
  Listener() {
    int control[2], reply[2];
    EXPECT_EQ(::pipe2(control, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(reply, O_CLOEXEC), 0);
    pid_ = ::fork();
    // Each process closes the ends it does not use. If the child kept its copy of the control
    // pipe's write end, its read would never see the end and stop would wait forever.
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(reply[0]);
      serve_child(control[0], reply[1]);
    }
    ::close(control[0]);
    ::close(reply[1]);
    control_ = control[1];
    reply_ = reply[0];
    // Blocks until the child reports its port. If the child dies first, no write end of the pipe
    // is left, so the read returns 0 and the check fails instead of hanging.
    EXPECT_EQ(::read(reply_, &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
  }
  ~Listener() {
    if (pid_ > 0 && control_ >= 0) stop();
  }
  int port() const { return port_; }
  // One command byte gives one reply of exactly sizeof(std::size_t) bytes. Calls must not overlap,
  // or the replies could go to the wrong caller.
  std::size_t heap_bytes() {
    std::size_t bytes = 0;
    EXPECT_EQ(::write(control_, "m", 1), 1);
    EXPECT_EQ(::read(reply_, &bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    return bytes;
  }
  // Ends the child; its exit status (a signal or a sanitizer's exit code counts as a failure).
  int stop() {
    ::close(control_);
    // Closing the pipe is the child's signal to end, so it has to come before the wait. The -1
    // keeps the destructor from stopping it a second time.
    control_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(reply_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int control_ = -1, reply_ = -1;
  std::uint16_t port_ = 0;
};

// Server functions answer every failure with 500 and their error header; nothing else may.
bool server_function_failure(const storm::Probe&, const storm::Answer& answer) {
  // Both parts are needed: a 500 without the header, or a 503 with it, still counts as a fault.
  return answer.status == 500 && answer.server_fn_error;
}

// The body is 9 + 1 + 6 = 16 bytes, so Content-Length must change along with the text.
const std::string normal_request =
    "POST /geosearch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
    "Content-Length: 16\r\n\r\ngeosearch=Berlin";

}  // namespace

TEST(BadRequestStorm, ListenerStaysUpAnswersAndGivesMemoryBack) {
  Listener listener;
  storm::Targets targets;
  targets.get_paths = {"/", "/en", "/api/get_user6526288490712066336", "/static/app.js", "/admin"};
  for (const auto& entry : common::server_functions::registry()) targets.post_paths.emplace_back(entry.path);
  // These paths are added by hand in serve_child, so the two lists must be kept in step.
  targets.post_paths.insert(targets.post_paths.end(), {"/api/unregistered", "/admin/login", "/geosearch", "/hobbysearch"});

  // A first small storm makes the allocations that happen once and stay, so the baseline taken
  // after it does not count them as growth.
  const auto warm = storm::fire(listener.port(), storm::generate(1, 500, targets), 16, server_function_failure);
  // The message is evaluated only when the check fails, and then there is a first fault to show.
  EXPECT_TRUE(warm.faults.empty()) << warm.faults.front();
  const std::size_t before = listener.heap_bytes();

  // The fixed seed lets a failing run be repeated with the same probes.
  const auto probes = storm::generate(20261216, 10000, targets);
  const auto outcome = storm::fire(listener.port(), probes, 16, server_function_failure);
  std::string counts;
  for (const auto& [status, n] : outcome.statuses) counts += " " + std::to_string(status) + ":" + std::to_string(n);
  std::string faults;
  // Prints at most 20 faults; the message gives the full number.
  for (std::size_t i = 0; i < outcome.faults.size() && i < 20; ++i) faults += "\n  " + outcome.faults[i];
  std::cout << "answers (status:count):" << counts << "\n";
  EXPECT_TRUE(outcome.faults.empty()) << outcome.faults.size() << " faults; answers" << counts << faults;

  // A request held up by what the storm left behind would wait for the idle limit (30 s) to clear it.
  const auto normal = storm::exchange(listener.port(), normal_request, std::chrono::seconds(20));
  EXPECT_EQ(normal.status, 200) << "a normal request waited";

  // Connections the client gave up on are closed; what they held must be freed by now.
  std::size_t after = listener.heap_bytes();
  // Polls up to 50 times, 100 ms apart, so about 5 s in all. Growth below 8 MiB (8388608 bytes) is
  // tolerated.
  for (int i = 0; i < 50 && after > before + 8 * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = listener.heap_bytes();
  }
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "live heap grew from " << before << " to " << after << " bytes";

  // Stopped explicitly because the destructor would discard the exit status.
  const int status = listener.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the listener ended badly (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ", exit "
      << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";
}
