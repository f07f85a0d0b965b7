/*
 * Runs the offer flow end to end for tests: a job is published to the stream, a worker takes it,
 * and the test polls the database for the outcome. The database, the message server and its
 * connection are shared by the whole suite, while the pool, stream handle, runtime and shutdown
 * signal are new for each test. Setup therefore empties the tables and recreates the stream before
 * a worker is spawned, and a test that spawns one stops it before its pool is closed. The offer
 * task can also be run directly, without stream or worker.
 */
#pragma once
// What the pipeline tests share: reading rows, job messages, and a fixture with a scratch database,
// a private nats-server and the job stream.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <fmt/format.h>
#include <thread>

#include "add_offer/flow/flow.hpp"
#include "add_offer/tasks/add_offer_task.hpp"
#include "common/json.hpp"
#include "lib/h3/h3.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/scratch_database.hpp"
#include "tests/support/graph_tasks.hpp"

namespace pipeline_test {

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using namespace server;
using namespace std::chrono_literals;

inline const std::string hobby_a = "aaaaaaaa-0000-4000-8000-000000000001";
inline const std::vector<std::string> languages{"en", "es", "pt", "ru", "uk"};

using pgtest::Rows;
inline Rows query(const pg::ConnectOptions& o, const std::string& sql) { return pgtest::query_rows(o, sql); }

// A complete job that differs between tests only in id, hobby and position; the country and city
// stay the same when other coordinates are given.
inline common::FinalAddOfferMsg job(std::string id, common::HobbyStep hobby = common::HobbyId{hobby_a}, double lat = 40.4168,
                             double lng = -3.7038) {
  common::FinalAddOfferMsg m;
  m.job_id = std::move(id);
  m.image_file_name = "offer.webp";
  m.image_content_type = "image/webp";
  m.step_session.step1_data = std::move(hobby);
  m.step_session.step2_data = {"Chess in the park", "Looking for a partner on Sundays"};
  m.step_session.step3_data = {{{lat}, {lng}}, "ES", "Madrid", "Madrid"};
  m.user_id = "user_1";
  return m;
}

// The H3 cells around a point at resolutions 3 to 8, as a PostgreSQL array literal of six numbers,
// coarsest first. The library takes radians, hence the conversion from degrees. An H3 index leaves
// its top bit clear, so the signed form stays positive.
inline std::string cells_text(double lat, double lng) {
  std::string out = "{";
  for (int r = 3; r <= 8; ++r) {
    if (r > 3) out += ",";
    out += std::to_string(static_cast<std::int64_t>(*h3::lat_lng_to_cell(lat * M_PI / 180, lng * M_PI / 180, r)));
  }
  return out + "}";
}

class Pipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db = new pgtest::ScratchDatabase("pipeline");
    server_ = new nats_test::PrivateServer();
    conn_ = new std::shared_ptr<natsConnection>(nats_test::connect(server_->url()));
    // For the whole run: a fetch abandoned at a worker's stop may still hold the pool when a test ends.
    bpool_ = new std::shared_ptr<nats::BlockingPool>(std::make_shared<nats::BlockingPool>(4));
  }
  // The connection goes before the server it is connected to.
  static void TearDownTestSuite() {
    delete conn_;
    delete server_;
    delete db;
  }
  void SetUp() override {
    // The suite's tests share one database, so rows of the previous test would spoil the counts of
    // the next.
    db->exec("TRUNCATE noncommercial_listing, moderation_failed_offers, graph_flow_sessions");
    pool = pg::Pool::create(rt.io().get_executor(), db->options());
    js = nats::JetStream::make(*conn_, *bpool_, 2s).value();
    // The lambda is called at once and its closure is a temporary; that works because run blocks
    // until the coroutine ends, within the same expression.
    rt.run([this]() -> awaitable<void> {
      // The result is ignored, since the first test finds no stream to delete.
      co_await js->delete_stream("jobs");
      EXPECT_TRUE(co_await ensure_jobs_stream(*js));
    }());
  }
  void TearDown() override { pool->close(); }

  AddOfferFlowContext flow(bool local_dev) {
    return make_add_offer_flow_context(pool, local_dev, languages, tests::with_failing_tasks());
  }

  // Retries wait in units of 2 ms to keep tests short. The consumer settings include a 30 s
  // acknowledgement wait, a progress signal every second and at most 5 deliveries. The worker
  // subscribes to the shutdown signal here, so stop reaches every worker the test has spawned.
  std::shared_ptr<OfferWorker> spawn(bool local_dev, std::chrono::milliseconds retry_unit = 2ms,
                                     NatsConsumerConfig cc = {10, 30, 1, 5}) {
    return add_offer_flow_spawn_worker(rt.io().get_executor(), js, "jobs", cc, shutdown.subscribe(), flow(local_dev),
                                       {retry_unit});
  }

  // Outside local development, with the given screens (the others fail every run).
  std::shared_ptr<OfferWorker> spawn_graph(AddOfferGraphTasks tasks, std::chrono::milliseconds retry_unit = 2ms,
                                           NatsConsumerConfig cc = {10, 30, 1, 5}) {
    return add_offer_flow_spawn_worker(
        rt.io().get_executor(), js, "jobs", cc, shutdown.subscribe(),
        make_add_offer_flow_context(pool, false, languages, tests::with_failing_tasks(std::move(tasks))), {retry_unit});
  }

  // The fatal assertion ends only this helper; the test goes on after a failed publish.
  void publish(const std::string& payload, const std::string& msg_id) {
    auto r = rt.run(js->publish(std::string(add_offer_job_subject()), payload, msg_id));
    ASSERT_TRUE(r) << r.error().error.text;
  }

  // Polls a count query until it reaches `want` (or at least `want`), for at most `limit`.
  bool wait_for_count(const std::string& sql, int want, std::chrono::milliseconds limit = 20s, bool at_least = false) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The query must return one row with one number; NULL becomes -1, which matches no real
      // count.
      const long n = std::stol(query(db->options(), sql)[0][0].value_or("-1"));
      // An exact count can be missed: if it goes from 2 to 4 between two polls, waiting for 3 runs
      // to the limit. Where a count may overshoot, pass at_least.
      if (n == want || (at_least && n >= want)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  nats::ConsumerInfo consumer() { return rt.run(js->consumer_info("jobs", std::string(add_offer_consumer_name))).value(); }

  // The signal has to come first, because the worker runs until it is told to stop; it then has 5
  // seconds to finish.
  void stop(OfferWorker& w) {
    (void)shutdown.send();
    EXPECT_TRUE(rt.run(w.stop_within(5s)));
  }

  // Runs the one task on the given context data, and keeps the data it leaves behind in
  // last_context, so that a test can check both the outcome and what was written.
  TaskOutcome run_add_offer(json::object data) {
    auto task = std::make_shared<AddOfferTask>(pool, std::make_shared<const NonCommercialListingRepository>(),
                                               std::make_shared<const ModerationFailedRepository>());
    auto context = std::make_shared<taskgraph::Context>(taskgraph::ContextSnapshot{std::move(data), {}});
    auto r = rt.run(task->run(context));
    last_context = context->snapshot().data;
    return r;
  }

  // Pointers, because the suite's setup creates these objects and not static initialization, which
  // would start servers even in runs that use none of these tests.
  static inline pgtest::ScratchDatabase* db = nullptr;
  static inline nats_test::PrivateServer* server_ = nullptr;
  static inline std::shared_ptr<natsConnection>* conn_ = nullptr;
  static inline std::shared_ptr<nats::BlockingPool>* bpool_ = nullptr;
  // Declared before the pool and the stream handle, so it is destroyed after them; the pool runs
  // on its executor.
  nats_test::Runtime rt{4};
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<nats::JetStream> js;
  runtime::BroadcastSender shutdown{1};
  json::object last_context;
};

}  // namespace pipeline_test
