/*
 * Checks against a PostgreSQL scratch database that a graph session survives being saved, read
 * back, replaced and deleted, and that malformed stored JSON or an unreachable server comes back
 * as an error result. The database tests drive the repository's coroutines to completion on the
 * fixture's own io_context. One database serves the whole suite, so the table is emptied before
 * each test. The last two tests need no database: they pin the exact text of the stored context
 * document and of its timestamps.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <limits>

#include "repositories/graph_flow_session_repository.hpp"
#include "tests/pg/scratch_database.hpp"

namespace asio = boost::asio;
using boost::asio::awaitable;
using namespace server;
using namespace std::chrono;

namespace {

sys_time<nanoseconds> at(std::int64_t ns) { return sys_time<nanoseconds>(nanoseconds(ns)); }

class GraphSessions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new pgtest::ScratchDatabase("graphs"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    db->exec("TRUNCATE graph_flow_sessions");
    // The pool is bound to this test's io_context, so its connections make progress only while
    // run() drives that context. The repository is declared after io and is therefore destroyed
    // before it.
    repo = std::make_unique<GraphFlowSessionRepository>(pg::Pool::create(io.get_executor(), db->options()));
  }
  template <class T>
  T run(awaitable<T> t) {
    return pgtest::run(io, std::move(t));
  }
  static inline pgtest::ScratchDatabase* db = nullptr;
  asio::io_context io;
  std::unique_ptr<GraphFlowSessionRepository> repo;
};

// Covers null, bool, a negative integer, a fraction, non-ASCII text and nested containers, so a
// round trip that loses one of them fails the equality checks.
GraphSession sample() {
  GraphSession s{"job-1", "add_offer_graph", "entry_router", std::nullopt, {}};
  s.context.data = boost::json::parse(R"({"null":null,"bool":true,"int":-3,"float":1.25,"text":"héllo",
    "array":[1,"two",[3]],"object":{"z":1,"a":{"y":[]}}})").as_object();
  s.context.chat_history.max_messages = 1000;
  // The three times carry whole seconds, milliseconds (.123) and full nanoseconds (.123456789), so
  // rounding on the way through storage shows up as an inequality.
  s.context.chat_history.messages = {{ChatRole::User, "hi", at(1'700'000'000'000'000'000)},
                                     {ChatRole::Assistant, "hello", at(1'700'000'000'123'000'000)},
                                     {ChatRole::System, "s", at(1'700'000'000'123'456'789)}};
  return s;
}

TEST_F(GraphSessions, SaveGetDelete) {
  EXPECT_FALSE(run(repo->graph_flow_session_get("job-1")).value());
  auto s = sample();
  ASSERT_TRUE(run(repo->graph_flow_session_save(s)));
  auto got = run(repo->graph_flow_session_get("job-1")).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "job-1");
  EXPECT_EQ(got->graph_id, "add_offer_graph");
  EXPECT_EQ(got->current_task_id, "entry_router");
  EXPECT_FALSE(got->status_message);
  EXPECT_EQ(got->context.data, s.context.data);
  EXPECT_EQ(got->context.chat_history, s.context.chat_history);
  EXPECT_EQ(got->context.data.at("object").as_object().at("a").as_object().at("y"), boost::json::array());

  // a second save replaces the whole row
  auto second = sample();
  second.current_task_id = "add_offer";
  second.status_message = "waiting";
  // The data keys of the first save are all absent here, so a save that merged into the stored
  // document would fail the exact comparison below. The history also goes from three messages to
  // none, and its limit from 1000 to unset.
  second.context.data = {{"k", 2}};
  second.context.chat_history = {{}, std::nullopt};
  ASSERT_TRUE(run(repo->graph_flow_session_save(second)));
  got = run(repo->graph_flow_session_get("job-1")).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->current_task_id, "add_offer");
  EXPECT_EQ(got->status_message, "waiting");
  EXPECT_EQ(got->context.data, (boost::json::object{{"k", 2}}));
  EXPECT_EQ(got->context.chat_history, (ChatHistory{{}, std::nullopt}));

  ASSERT_TRUE(run(repo->graph_flow_session_delete("job-1")));
  EXPECT_FALSE(run(repo->graph_flow_session_get("job-1")).value());
  // Deleting an id that is already gone counts as success.
  EXPECT_TRUE(run(repo->graph_flow_session_delete("job-1")));
}

TEST_F(GraphSessions, NumbersKeepTheirKindThroughTheStoredDocument) {
  namespace json = boost::json;
  auto s = sample();
  // Whole-valued doubles are the delicate cases: 48.0 written as 48 would be read back as an
  // integer. 1e19 exceeds the int64 maximum of about 9.22e18 but fits in uint64, and 5e-324 is the
  // smallest positive double.
  s.context.data = json::object{{"whole", 48.0},
                                {"negative", -3.0},
                                {"zero", 0.0},
                                {"large", 1e300},
                                {"past_int64", 1e19},
                                {"tiny", 5e-324},
                                {"fraction", 0.1},
                                {"int", 48},
                                {"int_min", std::numeric_limits<std::int64_t>::min()},
                                {"uint_max", std::numeric_limits<std::uint64_t>::max()},
                                {"nested", json::array{2.0, 2, json::object{{"d", 1e21}}}}};
  ASSERT_TRUE(run(repo->graph_flow_session_save(s)));
  auto got = run(repo->graph_flow_session_get("job-1")).value();
  ASSERT_TRUE(got);
  const auto& data = got->context.data;
  for (const auto& [key, value] : s.context.data) {
    ASSERT_TRUE(data.contains(key)) << key;
    // Boost.JSON treats an int64 and a uint64 of the same value as equal, so the kind needs a
    // check of its own.
    EXPECT_EQ(data.at(key).kind(), value.kind()) << key << ": " << json::serialize(data.at(key));
    EXPECT_EQ(data.at(key), value) << key;
  }
}

TEST_F(GraphSessions, StoredContextOfTheWrongShapeFailsTheGet) {
  const std::pair<const char*, const char*> cases[] = {
      {"string", R"("just text")"},
      {"no data", R"({"chat_history":{"messages":[],"max_messages":null}})"},
      {"data not an object", R"({"data":[],"chat_history":{"messages":[],"max_messages":null}})"},
      {"no chat history", R"({"data":{}})"},
      {"unknown role", R"({"data":{},"chat_history":{"messages":[{"role":"Robot","content":"x","timestamp":"2024-01-01T00:00:00Z"}],"max_messages":null}})"},
      {"bad timestamp", R"({"data":{},"chat_history":{"messages":[{"role":"User","content":"x","timestamp":"yesterday"}],"max_messages":null}})"},
      {"negative max", R"({"data":{},"chat_history":{"messages":[],"max_messages":-1}})"},
  };
  for (const auto& [name, json] : cases) {
    // Plain SQL puts documents in the table that bypass the repository's own writer. The cases
    // share the id 'bad': the first inserts the row, and later ones replace only its context. A
    // single quote in a case would end the SQL literal early.
    db->exec(std::string("INSERT INTO graph_flow_sessions VALUES ('bad', 'g', 't', NULL, '") + json +
             "') ON CONFLICT (id) DO UPDATE SET context = EXCLUDED.context");
    auto r = run(repo->graph_flow_session_get("bad"));
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message.starts_with("Failed to deserialize context: ")) << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string_view("Failed to deserialize context: ").size()) << name;
  }
}

TEST_F(GraphSessions, PoolFailureIsReported) {
  auto options = db->options();
  // Relies on nothing accepting PostgreSQL connections on port 1, so obtaining a connection fails
  // before a statement can run.
  options.port = 1;
  GraphFlowSessionRepository dead(pg::Pool::create(io.get_executor(), options));
  for (auto r : {run(dead.graph_flow_session_save(sample())), run(dead.graph_flow_session_delete("x"))})
    EXPECT_TRUE(!r && r.error().message.starts_with("Failed to get pool connection: could not connect"));
  auto g = run(dead.graph_flow_session_get("x"));
  EXPECT_TRUE(!g && g.error().message.starts_with("Failed to get pool connection: "));
}

TEST(GraphContextDocument, WrittenCompactWithSortedMembers) {
  GraphContextSnapshot fresh;
  fresh.data = boost::json::parse(R"({"user_id":"u","job_id":"j","b":{"z":1,"a":2}})").as_object();
  fresh.chat_history.max_messages = 1000;
  EXPECT_EQ(boost::json::serialize(context_to_json(fresh).value()),
            R"({"chat_history":{"max_messages":1000,"messages":[]},"data":{"b":{"a":2,"z":1},"job_id":"j","user_id":"u"}})");
  fresh.data["bad"] = std::nan("");
  EXPECT_FALSE(context_to_json(fresh));
}

TEST(GraphContextDocument, TimestampsInRfc3339) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1'700'000'000'000'000'000, "2023-11-14T22:13:20Z"},
      {1'700'000'000'120'000'000, "2023-11-14T22:13:20.120Z"},
      {1'700'000'000'000'001'000, "2023-11-14T22:13:20.000001Z"},
      {1'700'000'000'000'000'001, "2023-11-14T22:13:20.000000001Z"},
      {0, "1970-01-01T00:00:00Z"},
  };
  for (auto [ns, text] : cases) {
    // The fraction is left out when zero and otherwise padded to 3, 6 or 9 digits: 120 ms gives
    // .120, 1 µs gives .000001 and 1 ns gives .000000001. Each text must also parse back to the
    // same instant.
    EXPECT_EQ(format_rfc3339(at(ns)), text);
    EXPECT_EQ(parse_rfc3339(text), at(ns)) << text;
  }
  // Parsing takes more than formatting writes: a one-digit fraction and a zone offset. 00:13:20.5
  // at +02:00 is 22:13:20.5 UTC on the day before.
  EXPECT_EQ(parse_rfc3339("2023-11-15T00:13:20.5+02:00"), at(1'700'000'000'500'000'000));
  for (const char* bad : {"2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

}  // namespace
