// The offer worker through outages of the stores it needs: it waits out a closed connection until
// shutdown, pauses while PostgreSQL is down instead of taking jobs it cannot run, sends a failed
// job back with a delay, and holds a job on its last delivery until the database answers again.
#include "tests/pipeline/fixture.hpp"
#include "tests/pipeline/private_stores.hpp"
#include "tests/support/captured_log.hpp"

using namespace pipeline_test;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Pipeline, WorkerWaitsOutAClosedConnectionUntilShutdown) {
  // A connection of its own, closed under the worker: no fetch can work from then on. The worker
  // neither spins nor ends; it waits for the connection and stops on the shutdown.
  auto own = nats_test::connect(server_->url());
  auto own_js = nats::JetStream::make(own, *bpool_, 2s).value();
  test_support::CapturedLog log;
  auto worker = add_offer_flow_spawn_worker(rt.io().get_executor(), own_js, "jobs", {10, 30, 1, 5},
                                            shutdown.subscribe(), flow(true), {2ms});
  std::this_thread::sleep_for(500ms);  // the consumer exists and its first fetch waits
  natsConnection_Close(own.get());
  for (int i = 0; i < 200 && log.text().find("CONSUMER_PAUSED") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(7s);  // past what five fetch retries would have taken (3.1 s)
  EXPECT_FALSE(worker->finished());
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "CONSUMER_PAUSED consumer=jobs-add-offer-flow store=nats"), 1u) << text;
  EXPECT_EQ(text.find("Graph-flow consumer error"), std::string::npos) << text;
  stop(*worker);
  EXPECT_EQ(text.find("CONSUMER_RESUMED"), std::string::npos);
}

// PostgreSQL of its own, down for longer than max_deliver × ack_wait while jobs wait: every job
// ends as a listing. A job whose delivery failed goes back with a delay, the worker takes no other
// job meanwhile, and a job on its last delivery is held until the database answers.
TEST(PipelineOutage, AnOutageLongerThanEveryDeliveryLosesNoJob) {
  PrivateStores stores;
  auto& rt = stores.rt;
  auto& js = stores.js;
  auto count = [&](const char* sql) { return stores.count(sql); };

  struct Case {
    std::int64_t max_deliver;
    const char* shows;  // what the worker did with the job that met the outage
  };
  int round = 0;
  for (const Case& c : {Case{1, "JOB_HELD consumer=jobs-add-offer-flow job_id="},
                        Case{3, "JOB_DEFERRED consumer=jobs-add-offer-flow job_id="}}) {
    SCOPED_TRACE(c.max_deliver);
    test_support::CapturedLog log;
    rt.run([&]() -> awaitable<void> {
      co_await js->delete_stream("jobs");
      EXPECT_TRUE(co_await ensure_jobs_stream(*js));
    }());
    runtime::BroadcastSender shutdown(1);
    // Acknowledgement wait 2 s, in progress every second.
    auto worker = add_offer_flow_spawn_worker(
        rt.io().get_executor(), js, "jobs", {100, 2, 1, c.max_deliver}, shutdown.subscribe(),
        make_add_offer_flow_context(stores.pool, true, languages, tests::with_failing_tasks()), {10ms});
    stores.cluster.stop();
    constexpr int jobs = 5;
    for (int i = 0; i < jobs; ++i) stores.publish(job(fmt::format("99999999-0000-4000-800{}-{:012}", round, i)));
    for (int i = 0; i < 200 && log.text().find("CONSUMER_PAUSED") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(8s);  // every delivery's acknowledgement wait runs out meanwhile
    stores.cluster.start();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && count("SELECT count(*) FROM noncommercial_listing") < jobs)
      std::this_thread::sleep_for(100ms);
    EXPECT_EQ(count("SELECT count(DISTINCT id) FROM noncommercial_listing"), jobs);
    EXPECT_EQ(count("SELECT count(*) FROM noncommercial_listing"), jobs);
    EXPECT_EQ(count("SELECT count(*) FROM moderation_failed_offers"), 0);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, c.shows), 1u) << text;  // only the first job met the outage
    EXPECT_NE(text.find("CONSUMER_PAUSED consumer=jobs-add-offer-flow store=postgres"), std::string::npos) << text;
    EXPECT_NE(text.find("CONSUMER_RESUMED consumer=jobs-add-offer-flow"), std::string::npos) << text;
    (void)shutdown.send();
    EXPECT_TRUE(rt.run(worker->stop_within(5s)));
    pgtest::exec_blocking(stores.options, "TRUNCATE noncommercial_listing, moderation_failed_offers, graph_flow_sessions");
    ++round;
  }
}

TEST(FailedJobDelay, DoublesFromOneSecondToThirtySeconds) {
  const std::pair<std::uint64_t, std::chrono::milliseconds> cases[] = {
      {0, 1s}, {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {1000000, 30s}};
  for (const auto& [delivered, want] : cases) EXPECT_EQ(failed_job_delay(delivered), want) << delivered;
}

}  // namespace
