// A connection of nats::connect across an outage of its server: the reconnect waits, a call that
// waits on the server ending at the disconnection, the calls that fail at once while it is known to
// be down, the log lines of the disconnection and the reconnection, and the calls working again.
#include "lib/nats/connection.hpp"
#include "lib/nats/jetstream.hpp"
#include "lib/runtime/runtime.hpp"
#include "tests/nats/support.hpp"
#include "tests/support/captured_log.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(ReconnectDelay, DoublesFromTheFirstWaitToTheCapAndMovesByTheJitter) {
  const nats::ReconnectPolicy policy{50ms, 500ms, 0.25};
  struct Case {
    int round;
    double random;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {1, 0.5, 50ms},     {2, 0.5, 100ms},   {3, 0.5, 200ms},    {4, 0.5, 400ms},
      {5, 0.5, 500ms},    {1000, 0.5, 500ms},                     // capped, however many rounds
      {1, 0.0, 37ms},     {4, 0.0, 300ms},   {5, 0.0, 375ms},    // a quarter shorter at most
      {5, 0.999999, 624ms}, {0, 0.5, 50ms},  {-3, 0.5, 50ms},    // a quarter longer at most; no round 0
  };
  for (const auto& c : cases) EXPECT_EQ(nats::reconnect_delay(policy, c.round, c.random), c.want) << c.round << " " << c.random;
  EXPECT_EQ(nats::reconnect_delay({50ms, 500ms, 0.0}, 3, 0.9), 200ms);
}

// Polls until the connection's known state is `down`, for at most `limit`.
bool wait_known_down(const std::shared_ptr<natsConnection>& conn, bool down, std::chrono::milliseconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (nats::known_down(conn) == down) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A private server, a connection to it, one blocking thread and a bucket on the server. With one
// thread, a call that needed it while a test holds it could not end.
struct OneThreadBucket {
  explicit OneThreadBucket(const std::string& prefix)
      : bucket(nats_test::unique_name(prefix)),
        kv(rt.run(js->create_key_value({bucket, 0s, nats::Storage::file, 1, 1})).value()) {}
  nats_test::PrivateServer server;
  std::shared_ptr<natsConnection> conn = nats_test::connect(server.url());
  std::shared_ptr<nats::BlockingPool> pool = std::make_shared<nats::BlockingPool>(1);
  std::shared_ptr<nats::JetStream> js = nats::JetStream::make(conn, pool, 2s).value();
  nats_test::Runtime rt{2};
  const std::string bucket;
  std::shared_ptr<nats::KeyValue> kv;
};

// Listens on a port a server left, accepts and never speaks: a client's reconnect attempt to it
// waits for the server's greeting until the listener lets go.
class SilentListener {
 public:
  explicit SilentListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int peer = ::accept(fd_, nullptr, nullptr);
        std::lock_guard lock(mutex_);
        if (peer >= 0) peers_.push_back(peer);
      }
    });
  }
  ~SilentListener() { close(); }

  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }
  // Lets go of every connection and of the port.
  void close() {
    if (stop_.exchange(true)) return;
    thread_.join();
    for (int peer : peers_) ::close(peer);
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> peers_;
  std::thread thread_;
};

// A message taken from a consumer, then its server killed and a silent listener on its port: the
// client's reconnect attempt holds the connection lock until the listener lets go.
struct StuckReconnect {
  void start(const std::string& prefix, std::chrono::seconds ack_wait) {
    nats::ConnectOptions options;
    options.servers = {server.url()};
    options.reconnect = {10ms, 50ms, 0.0};
    options.connect_timeout = 120s;  // the attempt ends when the listener lets go
    conn = nats::connect(options).value();
    js = nats::JetStream::make(conn, std::make_shared<nats::BlockingPool>(2), 5s).value();
    const std::string name = nats_test::unique_name(prefix);
    ASSERT_TRUE(rt.run(js->add_stream({name, {name + ".>"}, nats::Retention::work_queue, nats::Storage::file, 0s, 1})));
    ASSERT_TRUE(rt.run(js->add_consumer(name, {"worker", "", ack_wait, -1, 10})));
    sub = rt.run(js->pull_subscribe(name, "worker")).value();
    ASSERT_TRUE(rt.run(js->publish(name + ".job", "{}")));
    auto batch = rt.run(sub->fetch(nats::FetchRequest{1, 5s, false})).value();
    ASSERT_EQ(batch.size(), 1u);
    message = std::make_shared<nats::Message>(std::move(batch.front()));

    // A stop, not a kill: the server writes the consumer's state as it goes, so the message's
    // first delivery still counts after the restart (killed, it may come back as never delivered).
    server.stop();
    silent.emplace(server.port());
    for (int i = 0; i < 1000 && silent->accepted() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(silent->accepted(), 0u) << "the client never tried to reconnect";
  }

  nats_test::PrivateServer server;
  std::shared_ptr<natsConnection> conn;
  std::shared_ptr<nats::JetStream> js;
  nats_test::Runtime rt{1};
  std::shared_ptr<nats::PullSubscription> sub;
  std::shared_ptr<nats::Message> message;
  std::optional<SilentListener> silent;
};

// The client holds its connection lock through a reconnect attempt. In-progress acknowledgements
// asked for on both I/O threads of a page server meanwhile leave the threads free: the page is
// answered before the acknowledgements go out, once the attempt ends.
TEST(NatsOutage, PagesAreAnsweredWhileInProgressAcknowledgementsWaitOutAReconnectAttempt) {
  StuckReconnect stuck;
  ASSERT_NO_FATAL_FAILURE(stuck.start("stuck", 60s));
  auto& [server, conn, js, rt, sub, message, silent] = stuck;

  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](const char* what) {
    std::lock_guard lock(mutex);
    events.emplace_back(what);
  };
  test_support::TestServer pages;
  pages.start([&](http::Request&) -> boost::asio::awaitable<http::Response> {
    record("page");
    co_return http::text_response(http::Status::ok, "page");
  });
  std::atomic<int> ticks{0};
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        pages.io(),
        [&, message = message]() -> boost::asio::awaitable<void> {
          auto sent = co_await message->in_progress();
          EXPECT_TRUE(sent) << sent.error().text;
          record("tick");
          ++ticks;
        },
        boost::asio::detached);
  }
  auto page = std::async(std::launch::async, [&] { return test_support::http_request(pages.port(), "GET", "/", {}, {}, 60000); });
  page.wait_for(30s);  // a hang check: a stuck page is released below and shows in the order
  silent->close();
  server.start();
  for (int i = 0; i < 3000 && ticks < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(page.get().status, 200);
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<std::string>{"page", "tick", "tick"}));
}

// A stop while an in-progress acknowledgement waits out a reconnect attempt that lasts through
// the whole stop: the stop cancels the wait, the runtime goes at once, and the acknowledgement that
// goes out once the attempt ends finds nothing of the runtime to post to. The message comes again.
TEST(NatsOutage, AStopCancelsAnAcknowledgementThatWaitsOutAReconnectAttempt) {
  StuckReconnect stuck;
  ASSERT_NO_FATAL_FAILURE(stuck.start("stop", 2s));
  auto& [server, conn, js, setup, sub, message, silent] = stuck;

  std::optional<runtime::Runtime> rt(std::in_place, 2, 1);
  boost::asio::cancellation_signal stop;
  std::promise<nats::Result<void>> answered;
  boost::asio::co_spawn(
      rt->executor(),
      [message = message]() -> awaitable<nats::Result<void>> { co_return co_await message->in_progress(); },
      boost::asio::bind_cancellation_slot(
          stop.slot(), [&](std::exception_ptr, nats::Result<void> r) { answered.set_value(std::move(r)); }));
  std::this_thread::sleep_for(300ms);  // most likely on the ack thread by now; queued is a case too
  boost::asio::post(rt->executor(), [&] { stop.emit(boost::asio::cancellation_type::terminal); });
  auto answer = answered.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the stop did not end the acknowledgement's wait";
  auto sent = answer.get();
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().cancelled) << sent.error().text;
  const auto stopping = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s);  // far below the attempt's 120 s

  // The attempt ends; the acknowledgement goes out without anyone to tell.
  silent->close();
  server.start();
  ASSERT_TRUE(wait_known_down(conn, false));
  auto again = setup.run(sub->fetch(nats::FetchRequest{1, 30s, false})).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(nats_test::delivery_of(again.front()).stream_sequence, nats_test::delivery_of(*message).stream_sequence);
  EXPECT_GT(nats_test::delivery_of(again.front()).consumer_sequence, nats_test::delivery_of(*message).consumer_sequence);
  EXPECT_TRUE(setup.run(again.front().ack()));
  EXPECT_TRUE(setup.run(sub->fetch(nats::FetchRequest{1, 3s, false})).value().empty());
}

// The same wait with no cancellation: the runtime is destroyed under it. The runtime goes at once;
// the acknowledgement's coroutine goes with it, unanswered, and the acknowledgement that goes out
// once the attempt ends posts nothing to the context that is gone (under ASan a post there is a
// use after free). Before and after, calls on the same ack thread work; the message comes again.
TEST(NatsOutage, ARuntimeDestroyedUnderAnAcknowledgementThatWaitsOutAReconnectAttemptIsLeftAlone) {
  StuckReconnect stuck;
  ASSERT_NO_FATAL_FAILURE(stuck.start("gone", 2s));
  auto& [server, conn, js, setup, sub, message, silent] = stuck;

  std::optional<runtime::Runtime> rt(std::in_place, 2, 1);
  std::atomic<bool> answered{false};
  boost::asio::co_spawn(
      rt->executor(),
      [message = message]() -> awaitable<nats::Result<void>> { co_return co_await message->in_progress(); },
      [&](std::exception_ptr, nats::Result<void>) { answered = true; });
  std::this_thread::sleep_for(300ms);  // most likely on the ack thread by now; queued is a case too
  const auto stopping = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s);  // far below the attempt's 120 s
  EXPECT_FALSE(answered);

  silent->close();
  server.start();
  ASSERT_TRUE(wait_known_down(conn, false));
  // One ack thread, first come first served: this one is through only after the abandoned one.
  EXPECT_TRUE(setup.run(message->in_progress()));
  EXPECT_FALSE(answered);
  auto again = setup.run(sub->fetch(nats::FetchRequest{1, 30s, false})).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(nats_test::delivery_of(again.front()).stream_sequence, nats_test::delivery_of(*message).stream_sequence);
  EXPECT_GT(nats_test::delivery_of(again.front()).consumer_sequence, nats_test::delivery_of(*message).consumer_sequence);
  EXPECT_TRUE(setup.run(again.front().ack()));
  EXPECT_TRUE(setup.run(sub->fetch(nats::FetchRequest{1, 3s, false})).value().empty());
}

TEST(NatsOutage, CallsFailAtOnceWithoutABlockingThreadWhileDownAndWorkAgainAfterTheReconnection) {
  test_support::CapturedLog log;
  OneThreadBucket fixture("outage");
  auto& [server, conn, pool, js, rt, bucket, kv] = fixture;
  ASSERT_TRUE(rt.run(kv->put("k", "before")));
  nats::StreamConfig stream{bucket + "_jobs", {bucket + ".>"}, nats::Retention::work_queue, nats::Storage::file, 0s, 1};
  ASSERT_TRUE(rt.run(js->add_stream(stream)));
  ASSERT_TRUE(rt.run(js->add_consumer(stream.name, {"worker", "", 30s, -1, 10})));
  auto sub = rt.run(js->pull_subscribe(stream.name, "worker")).value();
  EXPECT_FALSE(nats::known_down(conn));

  // A call that waits on the server when it dies: it ends with the disconnection. (Left to the
  // client it would end at its expiry, with an empty batch.)
  auto waiting = boost::asio::co_spawn(rt.io(), sub->fetch(nats::FetchRequest{1, 8s, false}), boost::asio::use_future);
  std::this_thread::sleep_for(300ms);
  server.kill();
  ASSERT_TRUE(wait_known_down(conn, true));
  const auto abandoned = waiting.get();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().status, NATS_CONNECTION_DISCONNECTED);
  std::promise<void> release;
  bool released = false;
  auto release_pool = [&] {
    if (!released) release.set_value();
    released = true;
  };
  struct AtExit {
    std::function<void()> f;
    ~AtExit() { f(); }
  } at_exit{release_pool};
  boost::asio::post(pool->executor(), [taken = release.get_future().share()] { taken.wait(); });

  auto expect_down = [](const nats::Error& e, const char* call) {
    EXPECT_EQ(e.status, NATS_CONNECTION_DISCONNECTED) << call;
    EXPECT_EQ(e.text, "Connection Disconnected") << call;
  };
  rt.run([&]() -> awaitable<void> {
    auto got = co_await kv->get("k");
    EXPECT_FALSE(got);
    if (!got) expect_down(got.error(), "get");
    auto put = co_await kv->put("k", "during");
    if (!put) expect_down(put.error(), "put");
    auto erased = co_await kv->erase("k");
    if (!erased) expect_down(erased.error(), "erase");
    auto updated = co_await kv->update("k", [](const auto&) { return std::expected<std::string, nats::ChangeError>("x"); });
    if (!updated) expect_down(updated.error().error, "update");
    auto published = co_await js->publish(bucket + ".job", "{}");
    if (!published) {
      EXPECT_EQ(published.error().stage, nats::PublishStage::publish);
      expect_down(published.error().error, "publish");
    }
    auto fetched = co_await sub->fetch(nats::FetchRequest{1, 15s, false});
    if (!fetched) expect_down(fetched.error(), "fetch");
    EXPECT_FALSE(put || erased || updated || published || fetched);
    auto info = co_await js->stream_info(stream.name);
    if (!info) expect_down(info.error(), "stream_info");
    EXPECT_FALSE(info);
  }());
  release_pool();
  EXPECT_EQ(count(log.text(), "NATS_DISCONNECTED"), 1u) << log.text();

  server.start();
  ASSERT_TRUE(wait_known_down(conn, false));
  rt.run([&]() -> awaitable<void> {
    auto got = co_await kv->get("k");
    EXPECT_TRUE(got && *got && (*got)->value == "before") << (got ? "" : got.error().text);
    auto put = co_await kv->put("k", "after");
    EXPECT_TRUE(put) << put.error().text;
    auto published = co_await js->publish(bucket + ".job", "{}");
    EXPECT_TRUE(published) << published.error().error.text;
    auto fetched = co_await sub->fetch(nats::FetchRequest{1, 5s, false});
    EXPECT_TRUE(fetched && fetched->size() == 1u) << (fetched ? "" : fetched.error().text);
    if (fetched && !fetched->empty()) {
      EXPECT_TRUE(co_await fetched->front().ack());
    }
  }());
  const std::string text = log.text();
  EXPECT_EQ(count(text, "NATS_DISCONNECTED"), 1u) << text;
  EXPECT_EQ(count(text, "NATS_RECONNECTED"), 1u) << text;
  rt.run(js->delete_stream(stream.name));
  rt.run(js->delete_key_value(bucket));
}

// A write still waiting for a blocking thread when the connection drops is answered with the
// disconnection and never made: made later, it would wait out its time limit on that thread while
// the client kept it, and the client would send it once it reconnects.
TEST(NatsOutage, ACallAbandonedBeforeItsThreadCameIsNeverMade) {
  OneThreadBucket fixture("abandoned");
  auto& [server, conn, pool, js, rt, bucket, kv] = fixture;
  ASSERT_TRUE(rt.run(kv->put("k", "before")));

  std::promise<void> release;
  std::promise<void> taken;
  boost::asio::post(pool->executor(), [&taken, held = release.get_future().share()] {
    taken.set_value();
    held.wait();
  });
  taken.get_future().wait();
  auto stale = boost::asio::co_spawn(rt.io(), kv->put("k", "stale"), boost::asio::use_future);
  std::this_thread::sleep_for(200ms);  // queued behind the held thread
  server.kill();
  ASSERT_TRUE(wait_known_down(conn, true));
  auto answered = stale.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().status, NATS_CONNECTION_DISCONNECTED);
  release.set_value();
  // Whatever the thread does with the queued put is over before the server is back.
  std::promise<void> drained;
  boost::asio::post(pool->executor(), [&drained] { drained.set_value(); });
  drained.get_future().wait();

  server.start();
  ASSERT_TRUE(wait_known_down(conn, false));
  auto got = rt.run(kv->get("k"));
  ASSERT_TRUE(got && *got) << (got ? "no entry" : got.error().text);
  EXPECT_EQ((*got)->value, "before");
  rt.run(js->delete_key_value(bucket));
}

TEST(NatsOutage, AClosedConnectionIsDownAndItsCloseIsNoOutage) {
  test_support::CapturedLog log;
  nats_test::PrivateServer server;
  auto conn = nats_test::connect(server.url());
  natsConnection_Close(conn.get());
  EXPECT_TRUE(wait_known_down(conn, true));
  conn.reset();
  EXPECT_EQ(log.text().find("NATS_DISCONNECTED"), std::string::npos) << log.text();
  // A connection that never came about.
  const std::string nowhere = "nats://127.0.0.1:" + std::to_string(test_support::free_port());
  auto none = nats::connect({{nowhere}, false, {}, 1000ms});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, NATS_NO_SERVER);
}

}  // namespace
