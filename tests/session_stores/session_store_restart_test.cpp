// The session stores across a restart of nats-server (file store): calls fail with the stores'
// errors while it is down (the client's status texts, each failed call logged once), succeed again
// afterwards, and no write reported as done is lost.
#include "repositories/add_offer_session_repository.hpp"
#include "admin/session_store.hpp"
#include "tests/nats/support.hpp"
#include "lib/log/repeats.hpp"
#include "tests/support/captured_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;


// A failed call is not tried again at once: calls fail without waiting while the server is down.
awaitable<void> pause_after_failure() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
  co_await t.async_wait(boost::asio::use_awaitable);
}

struct Outcomes {
  std::mutex mutex;
  std::set<std::string> confirmed_sessions;  // admin sessions reported as created
  std::vector<std::string> failures;         // display texts
  std::atomic<int> ok_after_restart{0};
  std::atomic<int> draft_ok_after_restart{0};
  std::atomic<bool> restarted{false};
  std::atomic<bool> stop{false};
};

awaitable<void> writer(std::shared_ptr<server::AdminSessionRepository> admin,
                       std::shared_ptr<server::AddOfferSessionRepository> drafts, Outcomes& out) {
  boost::uuids::random_generator gen;
  const std::string draft_id = boost::uuids::to_string(gen());
  int n = 0;
  while (!out.stop) {
    const std::string id = boost::uuids::to_string(gen());
    auto created = co_await server::admin_session_create(*admin, id);
    if (created) {
      std::lock_guard lock(out.mutex);
      out.confirmed_sessions.insert(id);
      if (out.restarted) ++out.ok_after_restart;
    } else {
      EXPECT_EQ(created.error().kind, server::AdminSessionStoreError::Kind::PutError);
      {
        std::lock_guard lock(out.mutex);
        out.failures.push_back(created.error().display());
      }
      co_await pause_after_failure();
    }
    const server::StepSessionPart part = common::DescribeStep{"Title " + std::to_string(n++), "Offer"};
    auto updated = co_await server::add_offer_session_update_step(*drafts, draft_id, part);
    if (updated) {
      if (out.restarted) ++out.draft_ok_after_restart;
    } else {
      auto kind = updated.error().kind;
      EXPECT_TRUE(kind == server::AddOfferSessionStoreError::Kind::GetError ||
                  kind == server::AddOfferSessionStoreError::Kind::PutError)
          << updated.error().debug();
      {
        std::lock_guard lock(out.mutex);
        out.failures.push_back(updated.error().display());
      }
      co_await pause_after_failure();
    }
  }
}

TEST(SessionStoresRestart, WritesFailWhileTheServerIsDownAndNoneReportedDoneIsLost) {
  test_support::CapturedLog log;
  logging::set_repeat_interval(200ms);  // the failed calls' summaries come within the test
  nats_test::PrivateServer nats;
  auto conn = nats_test::connect(nats.url());
  auto pool = std::make_shared<nats::BlockingPool>(8);
  auto js = nats::JetStream::make(conn, pool, 1s).value();
  nats_test::Runtime rt(2);

  auto admin = rt.run(server::AdminSessionRepository::create(js, 30, 1));
  ASSERT_TRUE(admin) << admin.error().display();
  auto drafts = rt.run(server::AddOfferSessionRepository::create(js, 30, 1));
  ASSERT_TRUE(drafts) << drafts.error().display();

  Outcomes out;
  std::vector<std::future<void>> writers;
  for (int i = 0; i < 4; ++i) {
    writers.push_back(boost::asio::co_spawn(rt.io(), writer(*admin, *drafts, out), boost::asio::use_future));
  }
  // Stopped once writes are going through, however long the first ones take.
  std::size_t before_stop = 0;
  for (int i = 0; i < 300 && before_stop < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(out.mutex);
    before_stop = out.confirmed_sessions.size();
  }
  nats.stop();
  std::this_thread::sleep_for(3s);
  nats.start();
  out.restarted = true;
  // Give the client time to reconnect and JetStream time to recover its streams.
  for (int i = 0; i < 600 && (out.ok_after_restart < 20 || out.draft_ok_after_restart < 20); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  out.stop = true;
  for (auto& w : writers) w.get();

  EXPECT_GT(before_stop, 0u);
  EXPECT_FALSE(out.failures.empty());
  EXPECT_GE(out.ok_after_restart, 20) << "admin sessions are stored again after the restart";
  EXPECT_GE(out.draft_ok_after_restart, 20) << "drafts are stored again after the restart";
  // The visitor's text is the store's, with no socket details of the client ("send error: 32").
  for (const auto& f : out.failures) {
    EXPECT_TRUE(f.starts_with("Put error: ") || f.starts_with("Get error: ")) << f;
    EXPECT_EQ(f.find(" error: ", 4), std::string::npos) << f;
  }
  EXPECT_NE(std::find(out.failures.begin(), out.failures.end(), "Put error: Connection Disconnected"), out.failures.end());
  // Each failed call is logged once: as its run's first line or in a summary's count.
  std::this_thread::sleep_for(1s);
  logging::set_repeat_interval(10s);
  std::istringstream logged(log.text());
  std::size_t failed_calls = 0;
  for (std::string line; std::getline(logged, line);) {
    if (line.find("STORE_CALL_FAILED op=") == std::string::npos) continue;
    const auto count = line.find(" count=");
    failed_calls += count == std::string::npos ? 1 : std::stoul(line.substr(count + 7));
  }
  EXPECT_EQ(failed_calls, out.failures.size());

  // Every admin session reported as created is still there (file storage).
  rt.run([&]() -> awaitable<void> {
    std::size_t missing = 0;
    for (const auto& id : out.confirmed_sessions) {
      auto got = co_await server::admin_session_get(**admin, id);
      EXPECT_TRUE(got) << got.error().display();
      if (!got || !*got) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << out.confirmed_sessions.size();
    // The memory bucket did not survive the restart; it was made again with its settings.
    auto info = co_await js->stream_info("KV_add_offer_sessions");
    EXPECT_TRUE(info);
    if (info) {
      EXPECT_EQ(info->storage, nats::Storage::memory);
      EXPECT_EQ(info->max_age, 1800s);
    }
  }());
}

}  // namespace
