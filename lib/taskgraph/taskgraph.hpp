#pragma once
// A task-graph runner: tasks with fixed ids that run asynchronously over a shared JSON context,
// plain and conditional edges tried in declaration order, a fan-out task that runs children side
// by side, a time limit per task run, and one task per step for a session kept in a pluggable
// store.
//
//   GraphBuilder b("my_graph", std::chrono::seconds(300));
//   b.add_task(first); b.add_task(second);
//   b.add_conditional_edge("first", [](const Context& c) { return c.get_bool("flag") == true; }, "second", "third");
//   auto graph = b.build();
//   Runner runner(graph, storage);
//   auto status = co_await runner.step("session-id");
#include "lib/taskgraph/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taskgraph {

// A runner error: a kind and one text.
struct Error {
  enum class Kind {
    context,         // a value the task needs is missing or unusable
    task_execution,  // a step of the task failed
    timeout,         // the task run passed the graph's time limit
    graph_not_found,
    invalid_edge,
    task_not_found,
    storage,  // the session store failed
    session_not_found,
  };
  Kind kind = Kind::task_execution;
  std::string text;
  // No retry can change the outcome (the data itself is refused): the caller gives up at once.
  bool permanent = false;

  static Error context(std::string text) { return {Kind::context, std::move(text)}; }
  static Error task_execution(std::string text) { return {Kind::task_execution, std::move(text)}; }

  std::string display() const;     // "{kind text}: {text}"
  std::string diagnostic() const;  // Kind("text")
};

std::string_view kind_name(Error::Kind kind);

struct NextAction {
  enum class Kind { continue_on, continue_and_execute, go_to, go_back, end, wait_for_input };
  Kind kind = Kind::continue_on;
  std::string target;  // for go_to

  static NextAction continue_on() { return {}; }
  static NextAction end() { return {Kind::end, {}}; }
  static NextAction go_to(std::string id) { return {Kind::go_to, std::move(id)}; }

  boost::json::value to_json() const;  // "Continue", "End", {"GoTo": "id"}, ...
  bool operator==(const NextAction&) const = default;
};

struct TaskResult {
  std::optional<std::string> response;
  std::optional<std::string> status_message;
  NextAction next_action;
};

template <class T>
using Result = std::expected<T, Error>;

// The JSON values of one session, shared by its tasks and safe to use from several at once.
class Context {
 public:
  Context() = default;
  explicit Context(ContextSnapshot snapshot);

  // Copies of the stored value. A missing key, or a value of another JSON type, reads as absent.
  std::optional<boost::json::value> get(std::string_view key) const;
  std::optional<bool> get_bool(std::string_view key) const;
  std::optional<std::string> get_string(std::string_view key) const;
  // Writing a key replaces its value.
  void set(std::string_view key, boost::json::value value);
  bool contains(std::string_view key) const;

  ContextSnapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  ContextSnapshot state_;
};

class Task {
 public:
  virtual ~Task() = default;
  virtual std::string_view id() const = 0;
  virtual boost::asio::awaitable<Result<TaskResult>> run(std::shared_ptr<Context> context) const = 0;
};

using TaskPtr = std::shared_ptr<const Task>;
using Predicate = std::function<bool(const Context&)>;

// Runs its children at the same time on one context, waits for all of them, writes what each
// reported under "fanout.{child}.response|status|next_action", and then reports its own next
// action. One failed child fails the whole task (the others still run to their end), permanently
// when a child's failure was permanent.
class FanOutTask final : public Task {
 public:
  FanOutTask(std::string id, std::vector<TaskPtr> children, NextAction next = NextAction::continue_on());
  void set_next_action(NextAction next) { next_ = std::move(next); }
  std::string_view id() const override { return id_; }
  const std::vector<TaskPtr>& children() const { return children_; }
  boost::asio::awaitable<Result<TaskResult>> run(std::shared_ptr<Context> context) const override;

 private:
  std::string id_;
  std::vector<TaskPtr> children_;
  NextAction next_;
};

struct Edge {
  std::string from;
  std::string to;
  Predicate predicate;  // none: always holds
};

class Graph {
 public:
  const std::string& id() const { return id_; }
  const std::string& start_task() const { return start_; }
  std::chrono::milliseconds task_timeout() const { return timeout_; }
  const std::vector<TaskPtr>& tasks() const { return order_; }
  const std::vector<Edge>& edges() const { return edges_; }
  TaskPtr task(std::string_view id) const;
  // The first edge leaving the task that holds on the context; none when no edge leaves it.
  std::optional<std::string> next_task(std::string_view from, const Context& context) const;

 private:
  friend class GraphBuilder;
  std::string id_;
  std::string start_;
  std::chrono::milliseconds timeout_{0};
  std::vector<TaskPtr> order_;
  std::map<std::string, TaskPtr, std::less<>> by_id_;
  std::vector<Edge> edges_;
};

class GraphBuilder {
 public:
  GraphBuilder(std::string id, std::chrono::milliseconds task_timeout);
  // The first task added is the start task unless set_start_task names another.
  GraphBuilder& add_task(TaskPtr task);
  GraphBuilder& set_start_task(std::string id);
  GraphBuilder& add_edge(std::string from, std::string to);
  // Appends the edge to `when` with the predicate, then the plain edge to `otherwise`.
  GraphBuilder& add_conditional_edge(std::string from, Predicate predicate, std::string when, std::string otherwise);
  // Fails with invalid_edge when an edge names an unknown task, or task_not_found for the start.
  Result<std::shared_ptr<const Graph>> build();

 private:
  std::shared_ptr<Graph> graph_;
  std::vector<std::string> duplicate_ids_;
};

// Where sessions are kept between steps.
struct StorageError {
  std::string message;
  bool permanent = false;  // the store refuses the session itself, not only for now
};

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  virtual boost::asio::awaitable<std::expected<void, StorageError>> save(Session session) const = 0;
  virtual boost::asio::awaitable<std::expected<std::optional<Session>, StorageError>> get(std::string_view id) const = 0;
  virtual boost::asio::awaitable<std::expected<void, StorageError>> remove(std::string_view id) const = 0;
};

struct StepStatus {
  enum class Kind { paused, completed, waiting_for_input, failed };
  Kind kind = Kind::paused;
  std::string next_task_id;  // paused: the task the next step runs
  std::string reason;        // paused: why; failed: the failure text
  std::optional<std::string> response;  // of the task that ran
};

class Runner {
 public:
  Runner(std::shared_ptr<const Graph> graph, std::shared_ptr<const SessionStorage> storage);

  // Loads the session, runs its current task once under the time limit, applies the result and
  // stores the session again. A failed load, run or store is an error, and nothing is stored; it
  // keeps the permanent mark of the task's or the store's failure.
  boost::asio::awaitable<Result<StepStatus>> step(std::string session_id) const;
  // The same for a session its caller holds (loaded or saved before): not read again. `session`
  // becomes what was stored; after an error it is left as it was.
  boost::asio::awaitable<Result<StepStatus>> step(Session& session) const;

  const Graph& graph() const { return *graph_; }

 private:
  boost::asio::awaitable<Result<TaskResult>> run_limited(const TaskPtr& task, std::shared_ptr<Context> context) const;
  std::shared_ptr<const Graph> graph_;
  std::shared_ptr<const SessionStorage> storage_;
};

}  // namespace taskgraph
