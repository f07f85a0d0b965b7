/*
 * Runs a session through a graph of tasks, one step at a time. GraphBuilder collects tasks and
 * edges and checks them in build, after which the graph is shared as const. Runner::step works on
 * a copy of the session, puts its context into a shared Context, runs the current task under a
 * time limit, and lets the returned NextAction decide whether to move, stop or run on at once. The
 * session is saved once at the end, so a step that fails halfway stores nothing. FanOutTask is a
 * task that runs its children concurrently on that same Context.
 */
#include "lib/taskgraph/taskgraph.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <exception>

namespace taskgraph {
namespace asio = boost::asio;
namespace json = boost::json;

// The identifier form used by diagnostic; kind_text has the wording display uses. Neither switch
// has a default, so compilers that check enum switches can point out a kind that was added but not
// handled.
std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::context: return "ContextError";
    case Error::Kind::task_execution: return "TaskExecutionFailed";
    case Error::Kind::timeout: return "TaskTimeout";
    case Error::Kind::graph_not_found: return "GraphNotFound";
    case Error::Kind::invalid_edge: return "InvalidEdge";
    case Error::Kind::task_not_found: return "TaskNotFound";
    case Error::Kind::storage: return "StorageError";
    case Error::Kind::session_not_found: return "SessionNotFound";
  }
  return "Unknown";
}

namespace {
std::string_view kind_text(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::context: return "Context error";
    case Error::Kind::task_execution: return "Task execution failed";
    case Error::Kind::timeout: return "Task timed out";
    case Error::Kind::graph_not_found: return "Graph not found";
    case Error::Kind::invalid_edge: return "Invalid edge";
    case Error::Kind::task_not_found: return "Task not found";
    case Error::Kind::storage: return "Storage error";
    case Error::Kind::session_not_found: return "Session not found";
  }
  return "Error";
}
}  // namespace

std::string Error::display() const { return fmt::format("{}: {}", kind_text(kind), text); }
// Serializing the text as JSON quotes it and escapes quotes and line breaks, so the diagnostic
// stays on one line: TaskTimeout("a\nb").
std::string Error::diagnostic() const { return fmt::format("{}({})", kind_name(kind), json::serialize(json::string(text))); }

// Only go_to carries data and becomes an object, such as {"GoTo":"t2"}; the other kinds are plain
// strings.
json::value NextAction::to_json() const {
  switch (kind) {
    case Kind::continue_on: return "Continue";
    case Kind::continue_and_execute: return "ContinueAndExecute";
    case Kind::go_to: return json::object{{"GoTo", target}};
    case Kind::go_back: return "GoBack";
    case Kind::end: return "End";
    case Kind::wait_for_input: return "WaitForInput";
  }
  return nullptr;
}

// ---- Context

Context::Context(ContextSnapshot snapshot) : state_(std::move(snapshot)) {}

// Returns a copy made under the lock, so it stays valid when another task later sets the same key.
std::optional<json::value> Context::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = state_.data.find(key);
  if (it == state_.data.end()) return std::nullopt;
  return it->value();
}

// A value of another type counts as absent; nothing is converted, so the string "true" gives no
// bool.
std::optional<bool> Context::get_bool(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = state_.data.find(key);
  if (it == state_.data.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::optional<std::string> Context::get_string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = state_.data.find(key);
  if (it == state_.data.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// Replaces an existing value. The lock covers this one call only: tasks that get a value, change
// it and set it again can overwrite each other's updates.
void Context::set(std::string_view key, json::value value) {
  std::lock_guard lock(mutex_);
  state_.data[key] = std::move(value);
}

bool Context::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return state_.data.contains(key);
}

// Copies data and chat history under a single lock, so the two belong to the same moment.
ContextSnapshot Context::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// ---- Fan-out

FanOutTask::FanOutTask(std::string id, std::vector<TaskPtr> children, NextAction next)
    : id_(std::move(id)), children_(std::move(children)), next_(std::move(next)) {}

namespace {
// A child's run that reports an exception as a failure instead of ending the group abnormally.
asio::awaitable<Result<TaskResult>> guarded(TaskPtr task, std::shared_ptr<Context> context) {
  try {
    co_return co_await task->run(std::move(context));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::task_execution(fmt::format("ended abnormally: {}", e.what())));
  }
}
}  // namespace

asio::awaitable<Result<TaskResult>> FanOutTask::run(std::shared_ptr<Context> context) const {
  // Runs the children side by side and waits for all of them, even after one has failed. Their
  // outcomes go into the context under keys holding the child's id, so children sharing an id
  // overwrite each other and the last to finish wins.
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, guarded(nullptr, nullptr), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(children_.size());
  // A deferred operation starts nothing yet; the children are launched together when the group
  // below is awaited.
  for (const auto& child : children_) ops.push_back(asio::co_spawn(ex, guarded(child, context), asio::deferred));
  auto [order, exceptions, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::optional<Error> failed;
  bool permanent = false;
  for (std::size_t i : order) {  // in the order the children finished
    const std::string_view child = children_[i]->id();
    if (exceptions[i] || !results[i]) {
      // After an exception the result is only a default one that counts as success and has no
      // error to show, hence the fixed wording.
      std::string why = results[i] ? std::string("ended abnormally") : results[i].error().display();
      failed = Error::task_execution(fmt::format("Child task '{}' failed: {}", child, why));
      // The message names the last child to fail, but permanent is collected over all: if A fails
      // for good and B later fails for a passing reason, the error names B and is still permanent.
      permanent = permanent || (!exceptions[i] && !results[i] && results[i].error().permanent);
      continue;
    }
    const TaskResult& r = *results[i];
    if (r.response) context->set(fmt::format("fanout.{}.response", child), json::string(*r.response));
    if (r.status_message) context->set(fmt::format("fanout.{}.status", child), json::string(*r.status_message));
    // A child's next action is only recorded for later tasks to read; the graph follows next_,
    // given to the fan-out itself.
    context->set(fmt::format("fanout.{}.next_action", child), r.next_action.to_json());
  }
  if (failed) {
    failed->permanent = permanent;
    co_return std::unexpected(*failed);
  }
  co_return TaskResult{fmt::format("Fan-out '{}' ran {} tasks", id_, children_.size()), std::nullopt, next_};
}

// ---- Graph

TaskPtr Graph::task(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

// Edges are tried in the order they were added and the first that applies wins, so an
// unconditional edge hides all later ones from the same task.
std::optional<std::string> Graph::next_task(std::string_view from, const Context& context) const {
  for (const auto& e : edges_) {
    if (e.from != from) continue;
    if (!e.predicate || e.predicate(context)) return e.to;
  }
  return std::nullopt;
}

GraphBuilder::GraphBuilder(std::string id, std::chrono::milliseconds task_timeout) : graph_(std::make_shared<Graph>()) {
  graph_->id_ = std::move(id);
  graph_->timeout_ = task_timeout;
}

// The first task added becomes the start unless one was set before. A repeated id is only noted
// here, because the chained calls return the builder and leave errors to build. The task must not
// be null, as its id is read at once.
GraphBuilder& GraphBuilder::add_task(TaskPtr task) {
  std::string id(task->id());
  if (graph_->start_.empty()) graph_->start_ = id;
  if (!graph_->by_id_.emplace(id, task).second) duplicate_ids_.push_back(id);
  graph_->order_.push_back(std::move(task));
  return *this;
}

// The id is not checked until build, so the start may be named before its task is added.
GraphBuilder& GraphBuilder::set_start_task(std::string id) {
  graph_->start_ = std::move(id);
  return *this;
}

GraphBuilder& GraphBuilder::add_edge(std::string from, std::string to) {
  graph_->edges_.push_back({std::move(from), std::move(to), nullptr});
  return *this;
}

GraphBuilder& GraphBuilder::add_conditional_edge(std::string from, Predicate predicate, std::string when,
                                                 std::string otherwise) {
  // The conditional edge must come first: next_task would otherwise take the unconditional one and
  // never ask the predicate. This call copies from, since the second edge still needs it.
  graph_->edges_.push_back({from, std::move(when), std::move(predicate)});
  graph_->edges_.push_back({std::move(from), std::move(otherwise), nullptr});
  return *this;
}

// Checks repeated ids, then the start, then both ends of every edge, and reports the first problem
// found. A graph without tasks fails at the start check.
Result<std::shared_ptr<const Graph>> GraphBuilder::build() {
  if (!duplicate_ids_.empty())
    return std::unexpected(Error{Error::Kind::invalid_edge, fmt::format("Task id '{}' added twice", duplicate_ids_[0])});
  if (!graph_->task(graph_->start_))
    return std::unexpected(Error{Error::Kind::task_not_found, fmt::format("Start task '{}' not found", graph_->start_)});
  for (const auto& e : graph_->edges_) {
    for (const auto* end : {&e.from, &e.to}) {
      if (!graph_->task(*end))
        return std::unexpected(
            Error{Error::Kind::invalid_edge, fmt::format("Edge {} -> {} names unknown task '{}'", e.from, e.to, *end)});
    }
  }
  // Gives the graph away, leaving the builder without one, so the builder must not be used after a
  // successful build.
  return std::shared_ptr<const Graph>(std::move(graph_));
}

// ---- Runner

Runner::Runner(std::shared_ptr<const Graph> graph, std::shared_ptr<const SessionStorage> storage)
    : graph_(std::move(graph)), storage_(std::move(storage)) {}

// Races the task against a timer. The side that loses is cancelled and waited for, so the task no
// longer uses the context when this returns, but a task that ignores cancellation also delays the
// timeout report.
asio::awaitable<Result<TaskResult>> Runner::run_limited(const TaskPtr& task, std::shared_ptr<Context> context) const {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, graph_->task_timeout());
  std::variant<Result<TaskResult>, std::monostate> outcome;
  try {
    // The race ends at the first side to complete without an exception. guarded turns most
    // exceptions into a failed Result, which counts as completing, so a failing task ends the race
    // at once instead of waiting for the timer.
    outcome = co_await (guarded(task, std::move(context)) || limit.async_wait(asio::use_awaitable));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error::task_execution(fmt::format("Task '{}' ended abnormally: {}", task->id(), e.what())));
  }
  // Index 1 is the timer's side. The limit is shown in seconds with fractions, 1500 ms as 1.5.
  if (outcome.index() == 1) {
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(graph_->task_timeout()).count();
    co_return std::unexpected(
        Error{Error::Kind::timeout, fmt::format("Task '{}' exceeded its time limit of {}s", task->id(), secs)});
  }
  auto& r = std::get<0>(outcome);
  // Kind and permanent are passed on unchanged; only the task's id is put before the text.
  if (!r)
    co_return std::unexpected(
        Error{r.error().kind, fmt::format("Task '{}': {}", task->id(), r.error().text), r.error().permanent});
  co_return std::move(*r);
}

asio::awaitable<Result<StepStatus>> Runner::step(std::string session_id) const {
  auto loaded = co_await storage_->get(session_id);
  if (!loaded) co_return std::unexpected(Error{Error::Kind::storage, loaded.error().message, loaded.error().permanent});
  // Loading has two layers: the outer one tells whether storage worked, the inner one whether the
  // session exists, and they give different error kinds.
  if (!*loaded)
    co_return std::unexpected(Error{Error::Kind::session_not_found, fmt::format("Session '{}' not found", session_id)});
  co_return co_await step(**loaded);
}

// Takes the session by reference across suspensions, so the caller must keep it alive and leave it
// alone until the step has ended.
asio::awaitable<Result<StepStatus>> Runner::step(Session& held) const {
  Session session = held;  // a failed step leaves the caller's copy untouched
  // This empties session.context; it is filled again from the snapshot before saving, so nothing
  // in between may read it.
  auto context = std::make_shared<Context>(std::move(session.context));

  StepStatus status;
  for (;;) {
    TaskPtr task = graph_->task(session.current_task_id);
    // The id comes from a stored session, which may name a task this graph does not have.
    if (!task)
      co_return std::unexpected(
          Error{Error::Kind::task_not_found, fmt::format("Task '{}' not found", session.current_task_id)});
    // The time limit applies to each task anew, not to the step as a whole, which may run several.
    auto result = co_await run_limited(task, context);
    if (!result) co_return std::unexpected(std::move(result.error()));
    session.status_message = result->status_message;
    status.response = result->response;
    const NextAction& next = result->next_action;
    bool run_on = false;
    switch (next.kind) {
      case NextAction::Kind::continue_on:
      case NextAction::Kind::continue_and_execute:
        // Predicates see what the task has just written to the context. If t1 returns
        // continue_and_execute and its edge leads to t2, the loop runs t2 in the same step; with
        // continue_on the step ends here and the next one starts at t2.
        if (auto to = graph_->next_task(session.current_task_id, *context)) {
          session.current_task_id = *to;
          status = {StepStatus::Kind::paused, *to, "Task completed, next task chosen", status.response};
          run_on = next.kind == NextAction::Kind::continue_and_execute;
        } else {
          // The current task stays and run_on remains false, even for continue_and_execute, so the
          // next step runs this same task again.
          status = {StepStatus::Kind::paused, session.current_task_id, "No outgoing edge", status.response};
        }
        break;
      case NextAction::Kind::go_to:
        // Targets are chosen by tasks at run time, so build cannot have checked them. Stopping
        // here keeps an unknown id from being saved.
        if (!graph_->task(next.target))
          co_return std::unexpected(
              Error{Error::Kind::task_not_found, fmt::format("Task '{}' not found", next.target)});
        session.current_task_id = next.target;
        status = {StepStatus::Kind::paused, next.target, "Jumped to task", status.response};
        break;
      case NextAction::Kind::go_back:
      // Both leave the current task in place, so the next step runs it again, by then perhaps with
      // new input in the context.
      case NextAction::Kind::wait_for_input:
        status.kind = StepStatus::Kind::waiting_for_input;
        break;
      case NextAction::Kind::end:
        status.kind = StepStatus::Kind::completed;
        break;
    }
    if (!run_on) break;
  }
  session.context = context->snapshot();
  auto saved = co_await storage_->save(session);
  if (!saved) co_return std::unexpected(Error{Error::Kind::storage, saved.error().message, saved.error().permanent});
  // Only after a successful save does the caller's session change, so the two do not drift apart
  // when saving fails.
  held = std::move(session);
  co_return status;
}

}  // namespace taskgraph
