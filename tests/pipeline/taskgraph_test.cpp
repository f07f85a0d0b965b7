// The runner and the add-offer graph's routes, with scripted tasks and sessions kept in memory.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "add_offer/graph/add_offer_graph.hpp"
#include "add_offer/tasks/frame.hpp"
#include "add_offer/tasks/routers.hpp"
#include "repositories/errors.hpp"
#include "tests/pg/scratch_database.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using namespace server;
using taskgraph::StepStatus;

namespace {

// Keeps sessions by value in a map, so what get returns is a copy: changing it leaves the stored
// session alone until it is saved again. Saving under an id already present replaces the whole
// session.
class MemoryStorage final : public taskgraph::SessionStorage {
 public:
  awaitable<std::expected<void, taskgraph::StorageError>> save(taskgraph::Session s) const override {
    // The lock is taken in a coroutine, which works because no co_await follows it in the body:
    // the mutex is never held across a suspension.
    std::lock_guard l(m_);
    sessions_[s.id] = s;
    co_return std::expected<void, taskgraph::StorageError>{};
  }
  awaitable<std::expected<std::optional<taskgraph::Session>, taskgraph::StorageError>> get(
      std::string_view id) const override {
    std::lock_guard l(m_);
    auto it = sessions_.find(std::string(id));
    // An unknown id is a successful result holding nullopt, not a StorageError. The runner turns
    // that into session_not_found, as the step for "nobody" further down expects.
    co_return it == sessions_.end() ? std::nullopt : std::optional(it->second);
  }
  awaitable<std::expected<void, taskgraph::StorageError>> remove(std::string_view id) const override {
    std::lock_guard l(m_);
    // Erasing an id that is not there does nothing and still counts as success.
    sessions_.erase(std::string(id));
    co_return std::expected<void, taskgraph::StorageError>{};
  }

 private:
  // The interface's methods are const, so the mutex and the map have to be mutable to be changed
  // by them.
  mutable std::mutex m_;
  mutable std::map<std::string, taskgraph::Session> sessions_;
};

// Writes its values, records that it ran, and continues (or fails, or sleeps first).
struct Scripted final : taskgraph::Task {
  // The log is borrowed, not owned, and must outlive the task. Several tasks share one log, which
  // is how a test sees the order in which they ran.
  Scripted(std::string id, std::vector<std::string>* log, json::object writes = {},
           taskgraph::NextAction next = taskgraph::NextAction::continue_on())
      : id_(std::move(id)), log_(log), writes_(std::move(writes)), next_(std::move(next)) {}
  std::string_view id() const override { return id_; }
  awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> c) const override {
    // With the default delay of zero no timer is made and the task runs through without
    // suspending.
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    // Logged after the delay but before the failure check: a task that fails still appears in the
    // log, while one stopped during its delay does not. The time limit test and the fan-out test
    // depend on this order.
    log_->push_back(id_);
    // A failing task leaves before its writes, so it adds nothing to the context.
    if (fail) co_return std::unexpected(taskgraph::Error{taskgraph::Error::Kind::task_execution, id_ + " broke", permanent});
    for (const auto& [k, v] : writes_) c->set(k, v);
    // The text is predictable, for example "add_offer done", so a test can find it again in what
    // the fan-out stores.
    co_return taskgraph::TaskResult{id_ + " done", std::nullopt, next_};
  }
  std::string id_;
  std::vector<std::string>* log_;
  json::object writes_;
  taskgraph::NextAction next_;
  // May be changed between steps: the graph holds the same object through a shared pointer, so the
  // next step sees the new value.
  bool fail = false;
  bool permanent = false;  // of the failure
  std::chrono::milliseconds delay{0};
};

// Holds the tasks of one graph together with the log and the storage they use. The tasks keep the
// address of log, so a fixture must stay where it was built: in a copy they would still write to
// the first one's log.
struct Fixture {
  std::vector<std::string> log;
  AddOfferGraphTasks tasks;
  // The same objects as in tasks, kept under their concrete type so that a test can switch fail on
  // or off by id.
  std::map<std::string, std::shared_ptr<Scripted>> by_id;
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();

  // The relevance check and add_hobby write what a case says; everything else just continues.
  Fixture(json::object relevance_writes, json::object add_hobby_writes) {
    // Registers the task under its id as well as returning it. With end set, the task asks for the
    // flow to end instead of going on to the next edge.
    auto make = [&](const char* id, json::object writes = {}, bool end = false) {
      auto t = std::make_shared<Scripted>(id, &log, std::move(writes),
                                          end ? taskgraph::NextAction::end() : taskgraph::NextAction::continue_on());
      by_id[id] = t;
      return t;
    };
    tasks.language_detection = make("language_detection");
    tasks.lakera_detection = make("lakera_detection");
    tasks.prohibited_content = make("prohibited_content");
    tasks.offer_hobby_relevance = make("offer_hobby_relevance", std::move(relevance_writes));
    tasks.add_hobby = make("add_hobby", std::move(add_hobby_writes));
    tasks.advanced_duplicate_detection = make("advanced_duplicate_detection");
    // This task and add_offer are the two children of the fan-out. add_offer is also reached
    // directly on the shorter routes, where its end is what completes the session.
    tasks.hobby_translation = make("hobby_translation", {}, true);
    tasks.add_offer = make("add_offer", {}, true);
  }

  // Steps a new session with the given context until it completes (at most 20 steps).
  std::vector<std::string> route(json::object context, asio::io_context& io, StepStatus::Kind* last = nullptr) {
    auto graph = build_add_offer_graph(tasks);
    taskgraph::Runner runner(graph, storage);
    taskgraph::Session s{"job", "default", graph->start_task(), std::nullopt, {std::move(context), {}}};
    // The closure is a temporary, but it lives until run returns, so the references the coroutine
    // uses through it stay valid.
    pgtest::run(io, [&]() -> awaitable<void> {
      co_await storage->save(s);
      // The limit keeps a graph that loops from hanging the test: after twenty steps the last
      // status is still paused, and the check for completed fails.
      for (int i = 0; i < 20; ++i) {
        auto st = co_await runner.step("job");
        if (!st) {
          // An error becomes a log entry, so a broken route shows its message in the comparison
          // with the expected route.
          log.push_back("error: " + st.error().display());
          break;
        }
        if (last) *last = st->kind;
        // Paused means that the session was stored with another task to run, so the loop goes on.
        // Other statuses end it.
        if (st->kind != StepStatus::Kind::paused) break;
      }
    }());
    return log;
  }
};

using V = std::vector<std::string>;
// The checks that run, in this order, before the hobby's route is chosen. Local development skips
// all four.
const V screening{"language_detection", "lakera_detection", "prohibited_content", "offer_hobby_relevance"};
// Takes the first list by value, so the shared screening list is not changed.
V cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(AddOfferGraph, RoutesFollowThePredicates) {
  struct Case {
    const char* name;
    json::object context, relevance, add_hobby;
    V expected;
  };
  // The routers are not scripted and leave no trace in the log. Only a boolean true in
  // local_dev_mode skips screening, only the exact text "custom" leads to add_hobby, and only
  // "new" leads on to duplicate detection and the fan-out. So "Custom" falls through to add_offer,
  // and a "duplicate" or absent hobby_result goes from add_hobby straight to add_offer.
  const Case cases[] = {
      {"local dev, catalogue hobby", {{"local_dev_mode", true}, {"hobby_route", "existing"}}, {}, {}, {"add_offer"}},
      {"local dev, own new hobby",
       {{"local_dev_mode", true}, {"hobby_route", "custom"}},
       {},
       {{"hobby_result", "new"}},
       {"add_hobby", "advanced_duplicate_detection", "hobby_translation", "add_offer"}},
      {"local_dev_mode as text is not local dev", {{"local_dev_mode", "true"}}, {{"hobby_route", "existing"}}, {},
       cat(screening, {"add_offer"})},
      {"no local_dev_mode at all", {}, {}, {}, cat(screening, {"add_offer"})},
      {"route in other case", {{"local_dev_mode", false}}, {{"hobby_route", "Custom"}}, {}, cat(screening, {"add_offer"})},
      {"own hobby, duplicate", {}, {{"hobby_route", "custom"}}, {{"hobby_result", "duplicate"}},
       cat(screening, {"add_hobby", "add_offer"})},
      {"own hobby, no result", {}, {{"hobby_route", "custom"}}, {}, cat(screening, {"add_hobby", "add_offer"})},
      {"own hobby, new", {}, {{"hobby_route", "custom"}}, {{"hobby_result", "new"}},
       cat(screening, {"add_hobby", "advanced_duplicate_detection", "hobby_translation", "add_offer"})},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // A new fixture for each case, since the log and the stored session would otherwise carry over
    // from the case before.
    Fixture f(c.relevance, c.add_hobby);
    StepStatus::Kind last{};
    auto log = f.route(c.context, io, &last);
    // The fan-out's children may finish in either order.
    if (log.size() >= 2 && log[log.size() - 2] == "add_offer") std::swap(log[log.size() - 2], log.back());
    // If add_offer finished first, the log ended in add_offer, hobby_translation and has just been
    // swapped into the table's order. Routes ending in add_offer alone have another task before it
    // and were left as they were.
    EXPECT_EQ(log, c.expected) << c.name;
    EXPECT_EQ(last, StepStatus::Kind::completed) << c.name;
  }
}

// Counts the steps that a log cannot show. For this context only add_offer is logged, so the two
// paused steps belong to routers, and the third runs add_offer and completes.
TEST(AddOfferGraph, LocalDevCatalogueHobbyTakesThreeSteps) {
  asio::io_context io;
  Fixture f({}, {});
  auto graph = build_add_offer_graph(f.tasks);
  EXPECT_EQ(graph->start_task(), "entry_router");
  // Must be an ASSERT, because the next line indexes the list and would read past its end if there
  // were fewer than nine tasks.
  ASSERT_EQ(graph->tasks().size(), 11u);
  EXPECT_EQ(graph->tasks()[8]->id(), "hobby_translation_and_add_offer");
  taskgraph::Runner runner(graph, f.storage);
  taskgraph::Session s{"job", "default", "entry_router", std::nullopt,
                       {{{"local_dev_mode", true}, {"hobby_route", "existing"}}, {}}};
  std::vector<StepStatus::Kind> kinds;
  pgtest::run(io, [&]() -> awaitable<void> {
    co_await f.storage->save(s);
    // value() throws if a step failed, so an error ends the test here instead of being recorded as
    // a status.
    for (int i = 0; i < 3; ++i) kinds.push_back((co_await runner.step("job")).value().kind);
    auto stored = (co_await f.storage->get("job")).value();
    // The routers never touch the context.
    EXPECT_EQ(stored->context.data.size(), 2u);
  }());
  EXPECT_EQ(kinds, (std::vector{StepStatus::Kind::paused, StepStatus::Kind::paused, StepStatus::Kind::completed}));
}

TEST(AddOfferGraph, FanOutFailsAsAWholeAndKeepsItsPlace) {
  asio::io_context io;
  Fixture f({{"hobby_route", "custom"}}, {{"hobby_result", "new"}});
  f.by_id["hobby_translation"]->fail = true;
  auto graph = build_add_offer_graph(f.tasks);
  taskgraph::Runner runner(graph, f.storage);
  // Starts on the fan-out itself, so the tasks leading up to it do not run and the log holds its
  // two children alone.
  taskgraph::Session s{"job", "default", "hobby_translation_and_add_offer", std::nullopt, {}};
  pgtest::run(io, [&]() -> awaitable<void> {
    co_await f.storage->save(s);
    auto st = co_await runner.step("job");
    EXPECT_FALSE(st);
    // EXPECT lets the test go on, and error() needs a failed result. ASSERT is no way out here, as
    // it uses a plain return, which a coroutine does not allow.
    if (st) co_return;
    EXPECT_EQ(st.error().kind, taskgraph::Error::Kind::task_execution);
    EXPECT_NE(st.error().text.find("hobby_translation"), std::string::npos) << st.error().text;
    // Both children ran; nothing of the failed step was stored.
    EXPECT_EQ(f.log.size(), 2u);
    auto stored = (co_await f.storage->get("job")).value();
    EXPECT_EQ(stored->current_task_id, "hobby_translation_and_add_offer");
    EXPECT_TRUE(stored->context.data.empty());

    // The session still points at the fan-out, so stepping it again runs both children once more,
    // including add_offer, which had already succeeded.
    f.by_id["hobby_translation"]->fail = false;
    auto again = co_await runner.step("job");
    EXPECT_TRUE(again);
    if (!again) co_return;
    EXPECT_EQ(again->kind, StepStatus::Kind::completed);
    stored = (co_await f.storage->get("job")).value();
    // The fan-out stores a child's result under keys of the form fanout.<task id>.<field>. A
    // child's End is recorded as text, and a field the child left empty gets no key, hence no
    // status.
    EXPECT_EQ(stored->context.data.at("fanout.add_offer.response"), "add_offer done");
    EXPECT_EQ(stored->context.data.at("fanout.hobby_translation.next_action"), "End");
    EXPECT_FALSE(stored->context.data.contains("fanout.add_offer.status"));
  }());
}

// The task would sleep for five seconds while the graph allows 50 milliseconds, so the step has to
// be cut short by the graph's limit.
TEST(TaskGraph, TaskPastItsTimeLimitFailsTheStep) {
  asio::io_context io;
  std::vector<std::string> log;
  auto slow = std::make_shared<Scripted>("slow", &log);
  slow->delay = std::chrono::seconds(5);
  taskgraph::GraphBuilder b("g", std::chrono::milliseconds(50));
  b.add_task(slow);
  auto graph = b.build().value();
  auto storage = std::make_shared<MemoryStorage>();
  taskgraph::Runner runner(graph, storage);
  // Named: g++ 12 mishandles braced temporaries inside co_await expressions.
  const taskgraph::Session session{"s", "default", "slow", std::nullopt, {}};
  pgtest::run(io, [&]() -> awaitable<void> {
    co_await storage->save(session);
    const auto started = std::chrono::steady_clock::now();
    auto st = co_await runner.step("s");
    // Without this check, a runner that waited out the five seconds and then reported a timeout
    // would pass as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, slow->delay);  // not waited for
    EXPECT_FALSE(st);
    if (st) co_return;
    EXPECT_EQ(st.error().kind, taskgraph::Error::Kind::timeout);
    EXPECT_NE(st.error().text.find("slow"), std::string::npos);
    auto missing = co_await runner.step("nobody");
    EXPECT_EQ(missing.error().kind, taskgraph::Error::Kind::session_not_found);
  }());
  // The task writes to the log only after its delay, so an empty log shows that it never got past
  // the timer.
  EXPECT_TRUE(log.empty());
}

// A store that refuses every session it is given, as the database refuses a context it cannot hold.
class RefusingStorage final : public taskgraph::SessionStorage {
 public:
  // The true marks the refusal as permanent. The last check of the next test expects to find that
  // mark on the runner's error.
  awaitable<std::expected<void, taskgraph::StorageError>> save(taskgraph::Session) const override {
    co_return std::unexpected(taskgraph::StorageError{"refused", true});
  }
  awaitable<std::expected<std::optional<taskgraph::Session>, taskgraph::StorageError>> get(std::string_view) const override {
    // This store never has a session to load, so it works only with the form of step that is
    // handed the session itself.
    co_return std::nullopt;
  }
  awaitable<std::expected<void, taskgraph::StorageError>> remove(std::string_view) const override {
    co_return std::expected<void, taskgraph::StorageError>{};
  }
};

TEST(TaskGraph, PermanentFailureKeepsItsMarkThroughTheRunner) {
  std::vector<std::string> log;
  auto ok = std::make_shared<Scripted>("ok", &log);
  auto broken = std::make_shared<Scripted>("broken", &log);
  broken->fail = true;
  auto fan = std::make_shared<taskgraph::FanOutTask>("fan", std::vector<taskgraph::TaskPtr>{ok, broken});
  taskgraph::GraphBuilder b("g", std::chrono::seconds(5));
  // The fan-out's children are also added as tasks of their own, so that the same broken task can
  // be stepped alone and inside the fan-out.
  b.add_task(broken).add_task(ok).add_task(fan);
  auto graph = b.build().value();
  // Runs one step on the given task with its own io_context and runner. The session is passed in
  // directly, so it need not be saved beforehand.
  auto step = [&](std::shared_ptr<const taskgraph::SessionStorage> storage, std::string task) {
    asio::io_context io;
    taskgraph::Runner runner(graph, std::move(storage));
    taskgraph::Session session{"s", "default", std::move(task), std::nullopt, {}};
    return pgtest::run(io, runner.step(session));
  };
  for (bool permanent : {false, true}) {
    // The graph shares this object, so setting the flag here changes what the steps below return,
    // without building the graph again.
    broken->permanent = permanent;
    auto alone = step(std::make_shared<MemoryStorage>(), "broken");
    ASSERT_FALSE(alone);
    // The runner puts the task's id in front of the task's own message, "broken broke".
    EXPECT_EQ(alone.error().text, "Task 'broken': broken broke");
    EXPECT_EQ(alone.error().permanent, permanent);
    auto fanned = step(std::make_shared<MemoryStorage>(), "fan");
    ASSERT_FALSE(fanned);
    // The mark has to pass from the child through the fan-out in both directions: a temporary
    // failure must not come out as permanent either.
    EXPECT_EQ(fanned.error().permanent, permanent) << fanned.error().text;
  }
  // The task itself succeeds here and the failure comes from saving afterwards, so the kind is
  // storage rather than task_execution.
  auto refused = step(std::make_shared<RefusingStorage>(), "ok");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, taskgraph::Error::Kind::storage);
  EXPECT_TRUE(refused.error().permanent);
}

// A failure is permanent when PostgreSQL rejected the values, so that repeating the task with the
// same data would fail again. Lost connections, deadlocks and shutdowns may pass, and stay
// temporary.
TEST(PermanentTaskFailure, OnlyARefusalOfTheDataItself) {
  auto server = [](const char* code) { return task_failure_with_cause("Step", pg::Error::server(code, "refused")); };
  struct Case {
    const char* name;
    taskgraph::Error error;
    bool permanent;
  };
  // What decides is a full SQLSTATE of class 22 (data exception) or 23 (integrity constraint
  // violation): "22012" is permanent, "40001" is not, and the bare class "22" does not count. The
  // code must also be found when the server's error is wrapped, as in the application case, where
  // it sits inside a repository error inside an AppError.
  const Case cases[] = {
      {"division by zero", server("22012"), true},
      {"U+0000 in jsonb", server("22P05"), true},
      {"value too long", server("22001"), true},
      {"unique violation", server("23505"), true},
      {"foreign key violation", server("23503"), true},
      {"serialization failure", server("40001"), false},
      {"deadlock", server("40P01"), false},
      {"connection failure", server("08006"), false},
      {"administrator shutdown", server("57P01"), false},
      {"too many connections", server("53300"), false},
      {"undefined table", server("42P01"), false},
      {"class alone", server("22"), false},
      {"lost connection", task_failure_with_cause("Step", pg::Error::connection("server closed the connection")), false},
      {"parameter", task_failure_with_cause("Step", pg::Error::parameter("cannot write a text as uuid")), false},
      {"repository, refused",
       task_failure_with_cause("Step", *DbRepositoryError::database(pg::Error::server("23503", "no hobby"))), true},
      {"repository, no connection",
       task_failure_with_cause("Step", *DbRepositoryError::pool(pg::PoolError{pg::PoolError::Kind::timeout, ""})),
       false},
      {"listing, refused",
       task_failure_with_cause("Step", NonCommercialListingError::database(pg::Error::server("22003", "out of range"))),
       true},
      {"listing, off the map", task_failure_with_cause("Step", NonCommercialListingError::invalid_coordinate_range()),
       false},
      {"application, refused",
       task_failure_with_cause("Step", AppError::repository(DbRepositoryError::database(pg::Error::server("22021", "bad")))),
       true},
      {"application, unexpected", task_failure_with_cause("Step", AppError::unexpected()), false},
      {"text", task_failure_with_cause("Step", "timed out"), false},
  };
  for (const auto& c : cases) {
    // The kind is the same for all causes, so callers can tell the two sorts of failure apart only
    // by the permanent flag.
    EXPECT_EQ(c.error.kind, taskgraph::Error::Kind::task_execution) << c.name;
    EXPECT_EQ(c.error.permanent, c.permanent) << c.name << ": " << c.error.text;
  }
}

// add_edge accepts the unknown "b" and can still be chained. The error comes out of build, which
// can then know all the tasks.
TEST(TaskGraph, BuilderRefusesEdgesToUnknownTasks) {
  std::vector<std::string> log;
  taskgraph::GraphBuilder b("g", std::chrono::seconds(1));
  b.add_task(std::make_shared<Scripted>("a", &log)).add_edge("a", "b");
  EXPECT_EQ(b.build().error().kind, taskgraph::Error::Kind::invalid_edge);
}

// A null task has to stop the process while the graph is built, before a session can reach it. The
// check runs in a child process, so the abort does not end the test program, and the message is
// matched against that child's stderr.
TEST(TaskGraphDeathTest, AMissingTaskStopsTheStart) {
  Fixture f({}, {});
  f.tasks.hobby_translation = nullptr;
  EXPECT_DEATH(build_add_offer_graph(f.tasks), "add_offer_graph: the task hobby_translation is missing");
}

}  // namespace
