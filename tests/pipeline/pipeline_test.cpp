// The offer pipeline against real servers: the add-offer task on PostgreSQL, and the worker
// taking published jobs from a private nats-server through the graph into listings.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cmath>
#include <fmt/format.h>
#include <thread>

#include "add_offer/flow/flow.hpp"
#include "add_offer/graph/add_offer_graph.hpp"
#include "add_offer/tasks/add_offer_task.hpp"
#include "common/json.hpp"
#include "lib/h3/h3.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/private_cluster.hpp"
#include "tests/pg/scratch_database.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using namespace server;
using namespace std::chrono_literals;

namespace {

const std::string hobby_a = "aaaaaaaa-0000-4000-8000-000000000001";

using pgtest::Rows;
Rows query(const pg::ConnectOptions& o, const std::string& sql) { return pgtest::query_rows(o, sql); }

common::FinalAddOfferMsg job(std::string id, common::HobbyStep hobby = common::HobbyId{hobby_a}, double lat = 40.4168,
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

std::string cells_text(double lat, double lng) {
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
  static void TearDownTestSuite() {
    delete conn_;
    delete server_;
    delete db;
  }
  void SetUp() override {
    db->exec("TRUNCATE noncommercial_listing, moderation_failed_offers, graph_flow_sessions");
    pool = pg::Pool::create(rt.io().get_executor(), db->options());
    js = nats::JetStream::make(*conn_, *bpool_, 2s).value();
    rt.run([this]() -> awaitable<void> {
      co_await js->delete_stream("jobs");
      EXPECT_TRUE(co_await ensure_jobs_stream(*js));
    }());
  }
  void TearDown() override { pool->close(); }

  AddOfferFlowContext flow(bool local_dev) { return make_add_offer_flow_context(pool, local_dev); }

  std::shared_ptr<OfferWorker> spawn(bool local_dev, std::chrono::milliseconds retry_unit = 2ms,
                                     NatsConsumerConfig cc = {10, 30, 1, 5}) {
    return add_offer_flow_spawn_worker(rt.io().get_executor(), js, "jobs", cc, shutdown.subscribe(), flow(local_dev),
                                       {retry_unit});
  }

  void publish(const std::string& payload, const std::string& msg_id) {
    auto r = rt.run(js->publish(std::string(add_offer_job_subject()), payload, msg_id));
    ASSERT_TRUE(r) << r.error().error.text;
  }

  // Polls a count query until it reaches `want` (or at least `want`), for at most `limit`.
  bool wait_for_count(const std::string& sql, int want, std::chrono::milliseconds limit = 20s, bool at_least = false) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      const long n = std::stol(query(db->options(), sql)[0][0].value_or("-1"));
      if (n == want || (at_least && n >= want)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  nats::ConsumerInfo consumer() { return rt.run(js->consumer_info("jobs", std::string(add_offer_consumer_name))).value(); }

  void stop(OfferWorker& w) {
    (void)shutdown.send();
    EXPECT_TRUE(rt.run(w.stop_within(5s)));
  }

  TaskOutcome run_add_offer(json::object data) {
    auto task = std::make_shared<AddOfferTask>(pool, std::make_shared<const NonCommercialListingRepository>(),
                                               std::make_shared<const ModerationFailedRepository>());
    auto context = std::make_shared<taskgraph::Context>(taskgraph::ContextSnapshot{std::move(data), {}});
    auto r = rt.run(task->run(context));
    last_context = context->snapshot().data;
    return r;
  }

  static inline pgtest::ScratchDatabase* db = nullptr;
  static inline nats_test::PrivateServer* server_ = nullptr;
  static inline std::shared_ptr<natsConnection>* conn_ = nullptr;
  static inline std::shared_ptr<nats::BlockingPool>* bpool_ = nullptr;
  nats_test::Runtime rt{4};
  std::shared_ptr<pg::Pool> pool;
  std::shared_ptr<nats::JetStream> js;
  runtime::BroadcastSender shutdown{1};
  json::object last_context;
};

json::object add_offer_context(const common::FinalAddOfferMsg& m) {
  return {{"final_add_offer_msg", job_message_json(m)}, {"hobby_id", hobby_a}, {"detected_language", "es"}};
}

TEST(AddOfferTaskIds, OfferIdIsTheNameBasedUuidOfTheJobIdText) {
  EXPECT_EQ(boost::uuids::to_string(offer_id_for_job("00000000-0000-4000-8000-000000000000")),
            "255e4166-a2c1-5420-b533-84de93680818");
  EXPECT_NE(offer_id_for_job("0000000A-0000-4000-8000-000000000000"),
            offer_id_for_job("0000000a-0000-4000-8000-000000000000"));
}

TEST_F(Pipeline, AddOfferStoresTheListingOnceWithItsCells) {
  const auto m = job("11111111-0000-4000-8000-000000000001");
  auto first = run_add_offer(add_offer_context(m));
  ASSERT_TRUE(first) << first.error().display();
  const std::string offer_id = boost::uuids::to_string(offer_id_for_job(m.job_id));
  EXPECT_EQ(first->response, "Offer " + offer_id + " created successfully");
  EXPECT_EQ(first->next_action, taskgraph::NextAction::end());
  EXPECT_EQ(last_context.at("offer_id"), offer_id.c_str());
  auto rows = query(db->options(),
                    "SELECT id, hobby_id, user_id, country_code, title, offer_text, offer_image, language_code, "
                    "latitude, longitude, h3_indexes, region, city FROM noncommercial_listing");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{
                         offer_id, hobby_a, "user_1", "ES", "Chess in the park", "Looking for a partner on Sundays",
                         "offer.webp", "es", "40.4168", "-3.7038", cells_text(40.4168, -3.7038), "Madrid", "Madrid"}));

  // The same job again meets its own row.
  auto second = run_add_offer(add_offer_context(m));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->response, "Offer " + offer_id + " already exists");
  EXPECT_FALSE(last_context.contains("offer_id"));
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM noncommercial_listing")[0][0], "1");
  EXPECT_EQ(pool->status().idle, pool->status().size);  // no transaction left open
}

TEST_F(Pipeline, AddOfferOptionalPartsAndTheEdgesOfTheMap) {
  auto m = job("11111111-0000-4000-8000-000000000002", common::HobbyId{hobby_a}, 90.0, -180.0);
  m.image_file_name.reset();
  m.step_session.step3_data.region.reset();
  m.step_session.step3_data.city.reset();
  ASSERT_TRUE(run_add_offer(add_offer_context(m)));
  auto rows = query(db->options(), "SELECT offer_image, region IS NULL, city IS NULL, h3_indexes FROM noncommercial_listing");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"", "t", "t", cells_text(90.0, -180.0)}));

  // Just past the pole: rejected into moderation_failed_offers in the task's transaction.
  auto bad = job("11111111-0000-4000-8000-000000000003", common::HobbyId{hobby_a}, 90.000001, 0);
  auto r = run_add_offer(add_offer_context(bad));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "H3 index generation failed");
  EXPECT_EQ(r->next_action, taskgraph::NextAction::end());
  auto failed = query(db->options(), "SELECT job_id, reason, payload = '" + common::to_json(bad).value() +
                                         "'::jsonb FROM moderation_failed_offers");
  EXPECT_EQ(failed, (Rows{{bad.job_id, "H3 index generation failed", "t"}}));
}

TEST_F(Pipeline, AddOfferRefusesAMissingOrBrokenContext) {
  const auto m = job("11111111-0000-4000-8000-000000000004");
  json::value broken_job = job_message_json(m);
  broken_job.as_object().erase("user_id");
  struct Case {
    json::object context;
    taskgraph::Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {{{"hobby_id", hobby_a}, {"detected_language", "es"}}, taskgraph::Error::Kind::context, "Missing final_add_offer_msg"},
      {{{"final_add_offer_msg", broken_job}, {"hobby_id", hobby_a}, {"detected_language", "es"}},
       taskgraph::Error::Kind::context, "Missing final_add_offer_msg"},
      {{{"final_add_offer_msg", job_message_json(m)}, {"hobby_id", 7}, {"detected_language", "es"}},
       taskgraph::Error::Kind::context, "Missing hobby_id"},
      {{{"final_add_offer_msg", job_message_json(m)}, {"hobby_id", hobby_a}}, taskgraph::Error::Kind::context,
       "Missing detected_language"},
      {{{"final_add_offer_msg", job_message_json(m)}, {"hobby_id", "chess"}, {"detected_language", "es"}},
       taskgraph::Error::Kind::context, "Invalid hobby ID: chess"},
  };
  for (const auto& c : cases) {
    auto r = run_add_offer(c.context);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(pool->status().size, 0u);  // none of them took a connection
}

TEST_F(Pipeline, RejectionOfAJobIdThatIsNotAUuidWritesNothing) {
  auto r = rt.run(task_persist_moderation_failure(pool, "not-a-uuid", "Some reason", nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Failed to persist moderation_failed offer: ")) << r.error().text;
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
}

TEST_F(Pipeline, PublishedJobEndsAsAListingInLocalDevMode) {
  auto worker = spawn(true);
  const auto m = job("22222222-0000-4000-8000-000000000001");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", 1));
  auto rows = query(db->options(), "SELECT language_code, h3_indexes FROM noncommercial_listing");
  EXPECT_EQ(rows, (Rows{{"en", cells_text(40.4168, -3.7038)}}));
  EXPECT_TRUE(wait_for_count("SELECT count(*) FROM graph_flow_sessions", 0));
  // Acknowledged: the work queue gives it back to nobody.
  for (int i = 0; i < 50 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(rt.run(js->stream_info("jobs")).value().messages, 0u);

  // Delivered again (a new publication of the same job): recognised by its offer id, acknowledged.
  publish(common::to_json(m).value(), m.job_id + "-again");
  for (int i = 0; i < 100 && rt.run(js->stream_info("jobs")).value().messages != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt.run(js->stream_info("jobs")).value().messages, 0u);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM noncommercial_listing")[0][0], "1");
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
  stop(*worker);
}

TEST_F(Pipeline, UndecodableMessageIsRecordedAndTerminated) {
  auto worker = spawn(true);
  publish(R"({"job_id":"33333333-0000-4000-8000-000000000001","user_id":"u"})", "undecodable-1");
  publish("not json at all", "undecodable-2");
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM moderation_failed_offers", 2));
  auto rows = query(db->options(),
                    "SELECT job_id, payload::text, reason LIKE 'Undecodable job message: %' FROM moderation_failed_offers "
                    "ORDER BY created_at");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "33333333-0000-4000-8000-000000000001");
  EXPECT_EQ(rows[0][1], R"({"job_id": "33333333-0000-4000-8000-000000000001", "user_id": "u"})");
  EXPECT_EQ(rows[1][1], R"("not json at all")");
  EXPECT_EQ(rows[0][2], "t");
  for (int i = 0; i < 50 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(consumer().num_redelivered, 0u);
  stop(*worker);
}

TEST_F(Pipeline, FailingStepIsRetriedThenRecordedAsAPermanentFailure) {
  // Without local development the screening tasks run, and they are not built: every step fails.
  auto worker = spawn(false);
  const auto m = job("44444444-0000-4000-8000-000000000001");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM moderation_failed_offers", 1));
  auto rows = query(db->options(), "SELECT reason, payload = '" + common::to_json(m).value() +
                                       "'::jsonb FROM moderation_failed_offers");
  EXPECT_EQ(rows, (Rows{{"Flow exhausted retries: Unexpected error", "t"}}));
  // The session stays where it failed; the message is acknowledged.
  EXPECT_EQ(query(db->options(), "SELECT current_task_id FROM graph_flow_sessions"), (Rows{{"language_detection"}}));
  for (int i = 0; i < 50 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM noncommercial_listing")[0][0], "0");
  stop(*worker);
}

TEST_F(Pipeline, WorkerStopsWithinTheBoundWhileAJobWaitsInARetry) {
  // The first retry waits 2 x 10 s: far past the bound.
  auto worker = spawn(false, 10s);
  const auto m = job("55555555-0000-4000-8000-000000000001");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM graph_flow_sessions", 1));
  std::this_thread::sleep_for(200ms);  // into the wait
  (void)shutdown.send();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.run(worker->stop_within(1s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  for (int i = 0; i < 50 && !worker->finished(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(worker->finished());
  // Left unacknowledged: JetStream delivers it again after the acknowledgement wait.
  EXPECT_EQ(consumer().num_ack_pending, 1);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
}

TEST_F(Pipeline, IdleWorkerStopsAtOnce) {
  auto worker = spawn(true);
  std::this_thread::sleep_for(300ms);
  (void)shutdown.send();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt.run(worker->stop_within(5s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(Pipeline, JobsSurviveARestartOfTheNatsServer) {
  // A short acknowledgement wait so that acknowledgements lost in the outage come back soon.
  auto worker = spawn(true, 2ms, {100, 3, 1, 20});
  constexpr int jobs = 150;
  for (int i = 0; i < jobs; ++i) {
    auto m = job(fmt::format("66666666-0000-4000-8000-{:012}", i));
    publish(common::to_json(m).value(), m.job_id);
  }
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", 5, 20s, true));
  server_->stop();
  std::this_thread::sleep_for(1s);  // within the worker's fetch retries (3.1 s in all)
  server_->start();
  EXPECT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", jobs, 60s));
  EXPECT_EQ(query(db->options(), "SELECT count(DISTINCT id) FROM noncommercial_listing")[0][0], std::to_string(jobs));
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
  stop(*worker);
}

// PostgreSQL of its own, stopped for 10 seconds while jobs run: the retries carry them through.
TEST(PipelineOutage, JobsSurviveTenSecondsWithoutPostgres) {
  pgtest::PrivateCluster cluster;
  const auto options = cluster.options("postgres");
  pgtest::apply_migrations(options);
  nats_test::PrivateServer nats_server;
  auto conn = nats_test::connect(nats_server.url());
  static auto* bpool = new std::shared_ptr<nats::BlockingPool>(std::make_shared<nats::BlockingPool>(4));
  nats_test::Runtime rt(4);
  auto js = nats::JetStream::make(conn, *bpool, 2s).value();
  ASSERT_TRUE(rt.run(ensure_jobs_stream(*js)));
  auto connect = options;
  connect.connect_timeout = 1s;
  auto pool = pg::Pool::create(rt.io().get_executor(), connect);
  auto ctx = make_add_offer_flow_context(pool, true);
  runtime::BroadcastSender shutdown(1);
  // Waits of 1, 2, 4, 8 and 16 s: the fourth retry comes 15 s after the first failure.
  auto worker = add_offer_flow_spawn_worker(rt.io().get_executor(), js, "jobs", {100, 60, 1, 5}, shutdown.subscribe(),
                                            ctx, {500ms});
  constexpr int jobs = 40;
  for (int i = 0; i < jobs; ++i) {
    auto m = job(fmt::format("77777777-0000-4000-8000-{:012}", i));
    ASSERT_TRUE(rt.run(js->publish(std::string(add_offer_job_subject()), common::to_json(m).value(), m.job_id)));
  }
  auto count = [&](const char* sql) { return std::stol(query(options, sql)[0][0].value_or("-1")); };
  for (int i = 0; i < 400 && count("SELECT count(*) FROM noncommercial_listing") < 3; ++i) std::this_thread::sleep_for(25ms);
  cluster.stop();
  std::this_thread::sleep_for(10s);
  cluster.start();
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until && count("SELECT count(*) FROM noncommercial_listing") < jobs)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("SELECT count(DISTINCT id) FROM noncommercial_listing"), jobs);
  EXPECT_EQ(count("SELECT count(*) FROM noncommercial_listing"), jobs);
  EXPECT_EQ(count("SELECT count(*) FROM moderation_failed_offers"), 0);
  (void)shutdown.send();
  EXPECT_TRUE(rt.run(worker->stop_within(5s)));
  pool->close();
}

}  // namespace
