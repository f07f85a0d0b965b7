// The offer pipeline against real servers: the add-offer task on PostgreSQL, and the worker
// taking published jobs from a private nats-server through the graph into listings.
#include <boost/asio/steady_timer.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "add_offer/graph/add_offer_graph.hpp"
#include "tests/pipeline/fixture.hpp"
#include "tests/pipeline/private_stores.hpp"
#include "tests/support/captured_log.hpp"

using namespace pipeline_test;

namespace {

// Builds the values the add-offer task reads from the context, as the steps before it would have
// left them. The language is "es" so that a test can tell it from the "en" that jobs run through
// the whole graph end with.
json::object add_offer_context(const common::FinalAddOfferMsg& m) {
  return {{"final_add_offer_msg", job_message_json(m)}, {"hobby_id", hobby_a}, {"detected_language", "es"}};
}

// The literal pins the derivation itself. A redelivered job is recognised only because the same
// job id gives the same offer id, so a change in how the id is derived would let jobs already
// stored be stored a second time.
TEST(AddOfferTaskIds, OfferIdIsTheNameBasedUuidOfTheJobIdText) {
  EXPECT_EQ(boost::uuids::to_string(offer_id_for_job("00000000-0000-4000-8000-000000000000")),
            "255e4166-a2c1-5420-b533-84de93680818");
  // Both texts name the same UUID value and differ only in the case of one digit. The ids must
  // differ because the text is hashed as it stands, without being parsed or normalised first.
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
  // The task reports the new id through the context as well as in its response. The second run
  // below must leave the key out, which shows that it took the road of the existing row.
  EXPECT_EQ(last_context.at("offer_id"), offer_id.c_str());
  auto rows = query(db->options(),
                    "SELECT id, hobby_id, user_id, country_code, title, offer_text, offer_image, language_code, "
                    "latitude, longitude, h3_indexes, region, city FROM noncommercial_listing");
  ASSERT_EQ(rows.size(), 1u);
  // Values are compared as PostgreSQL's text output, so the coordinates are strings here and must
  // come back with the digits they were given.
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
  // The extreme values that are still valid: latitude 90 and longitude -180 must give cells like
  // any other point. The rejected job further down differs by a millionth of a degree of latitude.
  auto m = job("11111111-0000-4000-8000-000000000002", common::HobbyId{hobby_a}, 90.0, -180.0);
  m.image_file_name.reset();
  m.step_session.step3_data.region.reset();
  m.step_session.step3_data.city.reset();
  ASSERT_TRUE(run_add_offer(add_offer_context(m)));
  auto rows = query(db->options(), "SELECT offer_image, region IS NULL, city IS NULL, h3_indexes FROM noncommercial_listing");
  ASSERT_EQ(rows.size(), 1u);
  // The missing parts are stored in two ways: an absent image becomes an empty string, while an
  // absent region or city becomes NULL.
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"", "t", "t", cells_text(90.0, -180.0)}));

  // Just past the pole: rejected into moderation_failed_offers in the task's transaction.
  auto bad = job("11111111-0000-4000-8000-000000000003", common::HobbyId{hobby_a}, 90.000001, 0);
  // A rejection is a result, not an error: the task answers normally and ends the flow. An error
  // would instead send the step through the worker's retries.
  auto r = run_add_offer(add_offer_context(bad));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response, "H3 index generation failed");
  EXPECT_EQ(r->next_action, taskgraph::NextAction::end());
  // The comparison is made by PostgreSQL as jsonb, so key order and spacing do not matter; "t"
  // means that the stored payload equals the whole message.
  auto failed = query(db->options(), "SELECT job_id, reason, payload = '" + common::to_json(bad).value() +
                                         "'::jsonb FROM moderation_failed_offers");
  EXPECT_EQ(failed, (Rows{{bad.job_id, "H3 index generation failed", "t"}}));
}

TEST_F(Pipeline, AddOfferRefusesAMissingOrBrokenContext) {
  const auto m = job("11111111-0000-4000-8000-000000000004");
  // A message that is present but lacks a required member cannot be decoded, and the task reports
  // it with the same text as a message that is absent.
  json::value broken_job = job_message_json(m);
  broken_job.as_object().erase("user_id");
  struct Case {
    json::object context;
    taskgraph::Error::Kind kind;
    std::string text;
  };
  // Each case spoils one thing and leaves the rest valid, so the expected text can come only from
  // that check. A hobby_id of the wrong type, the number 7, counts as missing; a string that is no
  // UUID gets a message of its own.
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
  // A pool size of 0 means that no connection was ever opened, so the context is checked in full
  // before the task turns to the database.
  EXPECT_EQ(pool->status().size, 0u);  // none of them took a connection
}

TEST_F(Pipeline, RejectionOfAJobIdThatIsNotAUuidWritesNothing) {
  auto r = rt.run(task_persist_moderation_failure(pool, "not-a-uuid", "Some reason", nullptr));
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest is the text of the underlying error, which is
  // printed if the check fails.
  EXPECT_TRUE(r.error().text.starts_with("Failed to persist moderation_failed offer: ")) << r.error().text;
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
}

TEST_F(Pipeline, PublishedJobEndsAsAListingInLocalDevMode) {
  auto worker = spawn(true);
  const auto m = job("22222222-0000-4000-8000-000000000001");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", 1));
  auto rows = query(db->options(), "SELECT language_code, h3_indexes FROM noncommercial_listing");
  // The language is "en" because the graph itself supplies it in this mode; add_offer_context
  // plays no part here.
  EXPECT_EQ(rows, (Rows{{"en", cells_text(40.4168, -3.7038)}}));
  // The listing can be seen before the session is removed and the message acknowledged, so both of
  // these need a wait of their own.
  EXPECT_TRUE(wait_for_count("SELECT count(*) FROM graph_flow_sessions", 0));
  // Acknowledged: the work queue gives it back to nobody.
  for (int i = 0; i < 400 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(rt.run(js->stream_info("jobs")).value().messages, 0u);

  // Delivered again (a new publication of the same job): recognised by its offer id, acknowledged.
  publish(common::to_json(m).value(), m.job_id + "-again");
  // The publication above has a message id of its own, because JetStream drops a repeated id
  // within its duplicate window and the worker would then see nothing. An empty stream shows that
  // the second message was taken and settled; the wait is at most 400 x 50 ms = 20 s.
  for (int i = 0; i < 400 && rt.run(js->stream_info("jobs")).value().messages != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rt.run(js->stream_info("jobs")).value().messages, 0u);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM noncommercial_listing")[0][0], "1");
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
  stop(*worker);
}

TEST_F(Pipeline, UndecodableMessageIsRecordedAndTerminated) {
  auto worker = spawn(true);
  // The length is given because the text holds a NUL, at which a plain C string would end: one
  // stray byte, the NUL and nine characters make 11.
  const std::string stray("\xff\0 not json", 11);
  // A message from which no job_id can be read is recorded under an id derived from its raw bytes,
  // by the same function that derives offer ids.
  auto id_of = [](std::string_view raw) { return boost::uuids::to_string(offer_id_for_job(raw)); };
  // Rows stand in the order of publication, which the query restores through created_at. The texts
  // are jsonb's own output: shorter keys come first, so "title" precedes "job_id" although it was
  // sent after it, and a literal backslash is shown doubled.
  const Rows expected{
      {"33333333-0000-4000-8000-000000000001", R"({"job_id": "33333333-0000-4000-8000-000000000001", "user_id": "u"})"},
      {id_of("not json at all"), R"("not json at all")"},
      // What jsonb cannot hold is kept as it can: U+0000 as the text \u0000, a stray byte as U+FFFD.
      {"33333333-0000-4000-8000-000000000002",
       R"({"title": "a\\u0000b", "job_id": "33333333-0000-4000-8000-000000000002"})"},
      {id_of(stray), "\"\xEF\xBF\xBD\\\\u0000 not json\""},
  };
  int n = 0;
  for (const std::string& payload : {std::string(R"({"job_id":"33333333-0000-4000-8000-000000000001","user_id":"u"})"),
                                     std::string("not json at all"),
                                     std::string(R"({"job_id":"33333333-0000-4000-8000-000000000002","title":"a\u0000b"})"),
                                     stray})
    publish(payload, fmt::format("undecodable-{}", ++n));
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM moderation_failed_offers", 4));
  EXPECT_EQ(query(db->options(), "SELECT job_id, payload::text FROM moderation_failed_offers ORDER BY created_at"),
            expected);
  EXPECT_EQ(query(db->options(),
                  "SELECT count(*) FROM moderation_failed_offers WHERE reason LIKE 'Undecodable job message: %'"),
            (Rows{{"4"}}));
  for (int i = 0; i < 400 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  // Zero redeliveries shows that the messages were settled at their first delivery, not left to
  // time out and come again.
  EXPECT_EQ(consumer().num_redelivered, 0u);
  stop(*worker);
}

TEST_F(Pipeline, FailingStepIsRetriedThenRecordedAsAPermanentFailure) {
  // Without local development the screening tasks run, and none is given: every step fails.
  auto worker = spawn(false);
  const auto m = job("44444444-0000-4000-8000-000000000001");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM moderation_failed_offers", 1));
  auto rows = query(db->options(), "SELECT reason, payload = '" + common::to_json(m).value() +
                                       "'::jsonb FROM moderation_failed_offers");
  // This prefix marks a job that used up its retries; one that no retry can help is recorded as
  // "Flow cannot complete" instead. The text after it is generic and does not name the failing
  // step.
  EXPECT_EQ(rows, (Rows{{"Flow exhausted retries: Unexpected error", "t"}}));
  // The session stays where it failed; the message is acknowledged.
  EXPECT_EQ(query(db->options(), "SELECT current_task_id FROM graph_flow_sessions"), (Rows{{"language_detection"}}));
  for (int i = 0; i < 400 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM noncommercial_listing")[0][0], "0");
  stop(*worker);
}

TEST_F(Pipeline, WorkerStopsWithinTheBoundWhileAJobWaitsInARetry) {
  // The first retry waits 2 x 10 s: far past the bound.
  auto worker = spawn(false, 10s);
  const auto m = job("55555555-0000-4000-8000-000000000001");
  publish(common::to_json(m).value(), m.job_id);
  // The session row is the first outside sign that the worker has taken the job and begun its
  // flow.
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM graph_flow_sessions", 1));
  std::this_thread::sleep_for(200ms);  // into the wait
  (void)shutdown.send();
  const auto started = std::chrono::steady_clock::now();
  // False means that the bound passed while the job was still in hand; an idle worker gives true.
  EXPECT_FALSE(rt.run(worker->stop_within(1s)));
  // A stop that waited for the job would take the whole retry wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // Allows 500 x 20 ms = 10 s, which together with the 1 s bound is still short of the 20 s retry
  // wait. The worker can finish in time only if the stop cuts that wait short.
  for (int i = 0; i < 500 && !worker->finished(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(worker->finished());
  // Left unacknowledged: JetStream delivers it again after the acknowledgement wait.
  EXPECT_EQ(consumer().num_ack_pending, 1);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
}

TEST_F(Pipeline, IdleWorkerStopsAtOnce) {
  auto worker = spawn(true);
  // Gives the worker time to start a fetch, so that the stop meets one under way.
  std::this_thread::sleep_for(300ms);
  (void)shutdown.send();
  // Within the bound, so before the fetch on its way expires (15 s).
  EXPECT_TRUE(rt.run(worker->stop_within(5s)));
}

TEST_F(Pipeline, JobsSurviveARestartOfTheNatsServer) {
  // A short acknowledgement wait so that acknowledgements lost in the outage come back soon.
  auto worker = spawn(true, 2ms, {100, 3, 1, 20});
  constexpr int jobs = 150;
  for (int i = 0; i < jobs; ++i) {
    // The number is padded to twelve digits to fill the last group of the UUID: job 7 ends in
    // 000000000007.
    auto m = job(fmt::format("66666666-0000-4000-8000-{:012}", i));
    publish(common::to_json(m).value(), m.job_id);
  }
  // Waits until some jobs are through, so that the outage falls in the middle of the work and not
  // before it.
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", 5, 20s, true));
  server_->stop();
  std::this_thread::sleep_for(8s);  // longer than five fetch retries would have lasted (3.1 s)
  server_->start();
  EXPECT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", jobs, 60s));
  // With the count above this shows 150 rows with 150 different ids: no job lost and none stored
  // twice, though a job whose acknowledgement was lost is delivered again.
  EXPECT_EQ(query(db->options(), "SELECT count(DISTINCT id) FROM noncommercial_listing")[0][0], std::to_string(jobs));
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers")[0][0], "0");
  stop(*worker);
}

// A screen of the test's own: fails its first `failures` runs, then writes `writes` and answers `then`.
class ScriptedTask final : public taskgraph::Task {
 public:
  ScriptedTask(std::string id, int failures, json::object writes = {},
               taskgraph::NextAction then = taskgraph::NextAction::continue_on())
      : id_(std::move(id)), failures_(failures), writes_(std::move(writes)), then_(std::move(then)) {}
  std::string_view id() const override { return id_; }
  awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override {
    // The counter is compared before it is raised: with 4 failures, runs 0 to 3 fail and the fifth
    // succeeds, leaving `runs` at 5. The writes below therefore happen only in a run that
    // succeeds.
    if (runs++ < failures_) co_return std::unexpected(taskgraph::Error::task_execution("scripted failure"));
    for (const auto& [key, value] : writes_) context->set(key, value);
    co_return taskgraph::TaskResult{"done", std::nullopt, then_};
  }
  // Atomic because the worker's threads raise it while the test reads it, and mutable because
  // run() is const.
  mutable std::atomic<int> runs{0};

 private:
  std::string id_;
  int failures_;
  json::object writes_;
  taskgraph::NextAction then_;
};

TEST_F(Pipeline, RetryCounterStartsAgainAfterASuccessfulStep) {
  // Four failures before each of two screens: eight in all, never more than five in a row.
  AddOfferGraphTasks t;
  auto language = std::make_shared<ScriptedTask>("language_detection", 4, json::object{{"detected_language", "en"}});
  auto lakera = std::make_shared<ScriptedTask>("lakera_detection", 4);
  t.language_detection = language;
  t.lakera_detection = lakera;
  t.prohibited_content = std::make_shared<ScriptedTask>("prohibited_content", 0);
  // The last screen must leave hobby_id, which the add-offer task requires, and the route
  // "existing", which stands for a known hobby; an own hobby would go on to its validation.
  t.offer_hobby_relevance = std::make_shared<ScriptedTask>(
      "offer_hobby_relevance", 0, json::object{{"hobby_id", hobby_a}, {"hobby_route", "existing"}});
  auto worker = spawn_graph(std::move(t));
  const auto m = job("44444444-0000-4000-8000-000000000002");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", 1));
  // Four failures and one success. Were the counter kept across steps, the second failure of the
  // next screen would be the sixth in all, one more than a first run and five retries allow, and
  // the job would be recorded as failed.
  EXPECT_EQ(language->runs, 5);
  EXPECT_EQ(lakera->runs, 5);
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers"), (Rows{{"0"}}));
  stop(*worker);
}

TEST_F(Pipeline, WaitingForInputEndsTheJobAsAFailure) {
  test_support::CapturedLog log;
  AddOfferGraphTasks t;
  auto asks = std::make_shared<ScriptedTask>("language_detection", 0, json::object{},
                                             taskgraph::NextAction{taskgraph::NextAction::Kind::wait_for_input, {}});
  // The other screens stay unset, since the flow does not get past this first step.
  t.language_detection = asks;
  auto worker = spawn_graph(std::move(t));
  const auto m = job("44444444-0000-4000-8000-000000000003");
  publish(common::to_json(m).value(), m.job_id);
  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM moderation_failed_offers", 1));
  EXPECT_EQ(query(db->options(), "SELECT reason FROM moderation_failed_offers"),
            (Rows{{"Flow ended in unexpected state (WaitingForInput or unknown)"}}));
  for (int i = 0; i < 400 && consumer().num_ack_pending != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(asks->runs, 1);  // not retried
  stop(*worker);
  // The log is read after the worker has stopped, so that what it wrote for this job is already
  // there.
  EXPECT_NE(log.text().find("Unexpected WaitingForInput status for job " + m.job_id + ". No tasks use WaitForInput."),
            std::string::npos)
      << log.text();
}

// A screen that holds its job until it is let go, then detects English and continues.
class HeldTask final : public taskgraph::Task {
 public:
  std::string_view id() const override { return "language_detection"; }
  awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override {
    // Waiting on a timer suspends only this coroutine. A blocking sleep would hold a thread of the
    // runtime, which the in-progress acknowledgements may need.
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (!released) {
      poll.expires_after(10ms);
      co_await poll.async_wait(asio::use_awaitable);
    }
    context->set("detected_language", "en");
    co_return taskgraph::TaskResult{"held", std::nullopt, taskgraph::NextAction::continue_on()};
  }
  // Set from the test's thread. The loop above has no time limit, so a test that leaves this false
  // keeps the job, and with it the worker, from finishing.
  std::atomic<bool> released{false};
};

TEST_F(Pipeline, LongJobIsKeptAliveOncePerInterval) {
  // Every acknowledgement of the consumer's messages, as the server receives it.
  natsSubscription* acks = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&acks, conn_->get(), "$JS.ACK.jobs.>"), NATS_OK);
  // The flush returns once the server has handled the subscription. Without it an early
  // acknowledgement could pass unseen.
  ASSERT_EQ(natsConnection_Flush(conn_->get()), NATS_OK);
  AddOfferGraphTasks t;
  auto held = std::make_shared<HeldTask>();
  t.language_detection = held;
  t.lakera_detection = std::make_shared<ScriptedTask>("lakera_detection", 0);
  t.prohibited_content = std::make_shared<ScriptedTask>("prohibited_content", 0);
  t.offer_hobby_relevance = std::make_shared<ScriptedTask>(
      "offer_hobby_relevance", 0, json::object{{"hobby_id", hobby_a}, {"hobby_route", "existing"}});
  // Must equal the worker's in-progress interval, the 1 in the settings below, since the bounds at
  // the end are computed from it.
  constexpr auto interval = 1s;
  auto worker = spawn_graph(std::move(t), 2ms, {10, 30, 1, 5});
  const auto m = job("44444444-0000-4000-8000-000000000004");
  // Taken before the publication, so the measured time can only be longer than the job's real
  // running time and a slow machine cannot make the lower bound fail.
  const auto published = std::chrono::steady_clock::now();
  publish(common::to_json(m).value(), m.job_id);
  // The job is held until three in-progress acknowledgements have come, and then let go; the next
  // acknowledgement must be the final one.
  std::vector<std::chrono::steady_clock::time_point> wpi;
  // Optional because the plain acknowledgement has an empty body: an empty string is a valid
  // answer and cannot also mean that none has come.
  std::optional<std::string> final_ack;
  std::chrono::steady_clock::time_point final_at;
  for (auto until = published + 120s; !final_ack && std::chrono::steady_clock::now() < until;) {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, acks, 200) != NATS_OK) continue;
    // Copied by length before the message is destroyed, since the data belongs to the message.
    std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    if (data != "+WPI") {
      final_ack = data;
      final_at = std::chrono::steady_clock::now();
    } else {
      wpi.push_back(std::chrono::steady_clock::now());
      if (wpi.size() == 3) held->released = true;
    }
  }
  // Released before the first assertion that can leave the test.
  natsSubscription_Destroy(acks);
  held->released = true;  // also when the acknowledgements did not come
  ASSERT_TRUE(final_ack.has_value()) << wpi.size() << " in-progress acknowledgements, then nothing";
  EXPECT_EQ(*final_ack, "");  // the plain acknowledgement: the job completed
  ASSERT_GE(wpi.size(), 3u);
  // None before the job had run one whole interval, and never more than one per interval: at most
  // one per interval that passed between the publication and the final acknowledgement.
  EXPECT_GE(wpi[0] - published, interval);
  // The division drops the remainder: with the final acknowledgement 3.4 s after publication, at
  // most 3 in-progress ones are allowed.
  EXPECT_LE(static_cast<long>(wpi.size()), (final_at - published) / interval);
  EXPECT_TRUE(wait_for_count("SELECT count(*) FROM noncommercial_listing", 1));
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM moderation_failed_offers"), (Rows{{"0"}}));
  stop(*worker);
}

// PostgreSQL of its own, stopped for 10 seconds while jobs run: the retries carry them through.
TEST(PipelineOutage, JobsSurviveTenSecondsWithoutPostgres) {
  PrivateStores stores;
  auto ctx = make_add_offer_flow_context(stores.pool, true, languages, tests::with_failing_tasks());
  runtime::BroadcastSender shutdown(1);
  // Waits of 1, 2, 4, 8 and 16 s: the fourth retry comes 15 s after the first failure.
  auto worker = add_offer_flow_spawn_worker(stores.rt.io().get_executor(), stores.js, "jobs", {100, 60, 1, 5},
                                            shutdown.subscribe(), ctx, {500ms});
  constexpr int jobs = 40;
  for (int i = 0; i < jobs; ++i) stores.publish(job(fmt::format("77777777-0000-4000-8000-{:012}", i)));
  // Waits up to 400 x 25 ms = 10 s for three listings, so that the stop strikes while other jobs
  // are still to be done.
  for (int i = 0; i < 400 && stores.count("SELECT count(*) FROM noncommercial_listing") < 3; ++i)
    std::this_thread::sleep_for(25ms);
  stores.cluster.stop();
  std::this_thread::sleep_for(10s);
  stores.cluster.start();
  const auto until = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < until && stores.count("SELECT count(*) FROM noncommercial_listing") < jobs)
    std::this_thread::sleep_for(100ms);
  // This and the next check belong together: equal counts of distinct ids and of rows mean that
  // each of the 40 jobs was stored exactly once.
  EXPECT_EQ(stores.count("SELECT count(DISTINCT id) FROM noncommercial_listing"), jobs);
  EXPECT_EQ(stores.count("SELECT count(*) FROM noncommercial_listing"), jobs);
  // No job used up its retries during the outage.
  EXPECT_EQ(stores.count("SELECT count(*) FROM moderation_failed_offers"), 0);
  (void)shutdown.send();
  EXPECT_TRUE(stores.rt.run(worker->stop_within(5s)));
}

}  // namespace
