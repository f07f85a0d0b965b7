// Jobs that no retry can carry: the database refuses what they hold, or their own hobby names a
// language that is not configured. Each is recorded at once and its message terminated.
#include <array>

#include "add_offer/tasks/frame.hpp"
#include "tests/pipeline/fixture.hpp"

using namespace pipeline_test;

namespace {

// A screen whose statement the database refuses on every run: division by zero.
class RefusedStatementTask final : public taskgraph::Task {
 public:
  explicit RefusedStatementTask(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  std::string_view id() const override { return "language_detection"; }
  awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context>) const override {
    ++runs;
    auto conn = co_await task_db_connection(*pool_);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    auto r = co_await conn->simple_query("SELECT 1/0");
    if (!r) co_return std::unexpected(task_failure_with_cause("Language detection error", r.error()));
    co_return taskgraph::TaskResult{"divided", std::nullopt, taskgraph::NextAction::continue_on()};
  }
  mutable std::atomic<int> runs{0};

 private:
  std::shared_ptr<pg::Pool> pool_;
};

// Every acknowledgement of the consumer's messages, as the server receives it.
class AckWatch {
 public:
  explicit AckWatch(natsConnection* conn) {
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, conn, "$JS.ACK.jobs.>"), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(conn), NATS_OK);
  }
  ~AckWatch() { natsSubscription_Destroy(sub_); }
  // The next `n` acknowledgements other than in-progress ones, waiting at most 30 s in all.
  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> out;
    for (auto until = std::chrono::steady_clock::now() + 30s; out.size() < n && std::chrono::steady_clock::now() < until;) {
      natsMsg* msg = nullptr;
      if (natsSubscription_NextMsg(&msg, sub_, 200) != NATS_OK) continue;
      std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
      natsMsg_Destroy(msg);
      if (data != "+WPI") out.push_back(std::move(data));
    }
    return out;
  }

 private:
  natsSubscription* sub_ = nullptr;
};

TEST_F(Pipeline, JobThatNoRetryCanCarryIsRecordedAtOnceAndTerminated) {
  AckWatch acks(conn_->get());
  AddOfferGraphTasks t;
  auto refused = std::make_shared<RefusedStatementTask>(pool);
  t.language_detection = refused;
  auto worker = spawn_graph(std::move(t));

  auto nul_title = job("12121212-0000-4000-8000-000000000001");
  nul_title.step_session.step2_data.title = std::string("Chess\0 club", 11);
  const auto nul_language = job("12121212-0000-4000-8000-000000000002", common::OwnHobby{"Chess", std::string("en\0", 3)});
  const auto unknown_language = job("12121212-0000-4000-8000-000000000003", common::OwnHobby{"Chess", "zz"});
  const auto refused_job = job("12121212-0000-4000-8000-000000000004");
  for (const auto* m : std::array<const common::FinalAddOfferMsg*, 4>{&nul_title, &nul_language, &unknown_language, &refused_job})
    publish(common::to_json(*m).value(), m->job_id);

  ASSERT_TRUE(wait_for_count("SELECT count(*) FROM moderation_failed_offers", 4));
  // U+0000 is kept as the six characters \u0000, which jsonb can hold.
  auto rows = query(db->options(),
                    "SELECT job_id, reason, payload #>> '{step_session,step2_data,title}', "
                    "payload #>> '{step_session,step1_data,OwnHobby,language_code}' FROM moderation_failed_offers "
                    "ORDER BY job_id");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][0], nul_title.job_id);
  EXPECT_TRUE(rows[0][1]->starts_with(R"(Flow cannot complete: StorageError("Database error: server error 22P05)"))
      << *rows[0][1];
  EXPECT_EQ(rows[0][2], "Chess\\u0000 club");
  EXPECT_EQ(rows[1], (std::vector<std::optional<std::string>>{nul_language.job_id, "Own hobby language is not configured",
                                                             "Chess in the park", "en\\u0000"}));
  EXPECT_EQ(rows[2], (std::vector<std::optional<std::string>>{unknown_language.job_id,
                                                             "Own hobby language is not configured",
                                                             "Chess in the park", "zz"}));
  EXPECT_EQ(rows[3][0], refused_job.job_id);
  EXPECT_TRUE(rows[3][1]->starts_with(
      R"(Flow cannot complete: TaskExecutionFailed("Task 'language_detection': Language detection error: )"
      R"(server error 22012)"))
      << *rows[3][1];
  EXPECT_EQ(refused->runs, 1);  // not retried

  // Each message terminated, none delivered again; only the refused step left its session behind.
  EXPECT_EQ(acks.take(4), (std::vector<std::string>(4, "+TERM")));
  EXPECT_EQ(consumer().num_ack_pending, 0);
  EXPECT_EQ(consumer().num_redelivered, 0u);
  EXPECT_EQ(query(db->options(), "SELECT id, current_task_id FROM graph_flow_sessions"),
            (Rows{{refused_job.job_id, "language_detection"}}));
  EXPECT_EQ(query(db->options(), "SELECT count(*) FROM noncommercial_listing"), (Rows{{"0"}}));
  stop(*worker);
}

}  // namespace
