/*
 * Two graph tasks that never read their context: each finishes at once with a fixed text, no
 * second value and the action to continue.
 */
#include "add_offer/tasks/routers.hpp"

namespace server {
using taskgraph::NextAction;
using taskgraph::TaskResult;

boost::asio::awaitable<TaskOutcome> EntryRouterTask::run(std::shared_ptr<taskgraph::Context>) const {
  co_return TaskResult{"Entry router", std::nullopt, NextAction::continue_on()};
}

boost::asio::awaitable<TaskOutcome> LocalDevRouterTask::run(std::shared_ptr<taskgraph::Context>) const {
  co_return TaskResult{"Local dev router", std::nullopt, NextAction::continue_on()};
}

}  // namespace server
