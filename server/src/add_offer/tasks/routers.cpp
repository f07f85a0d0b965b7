#include "add_offer/tasks/routers.hpp"

#include <fmt/format.h>

namespace server {
using taskgraph::NextAction;
using taskgraph::TaskResult;

boost::asio::awaitable<TaskOutcome> EntryRouterTask::run(std::shared_ptr<taskgraph::Context>) const {
  co_return TaskResult{"Entry router", std::nullopt, NextAction::continue_on()};
}

boost::asio::awaitable<TaskOutcome> LocalDevRouterTask::run(std::shared_ptr<taskgraph::Context>) const {
  co_return TaskResult{"Local dev router", std::nullopt, NextAction::continue_on()};
}

boost::asio::awaitable<TaskOutcome> NotBuiltTask::run(std::shared_ptr<taskgraph::Context>) const {
  co_return std::unexpected(
      taskgraph::Error::task_execution(fmt::format("Task {} is not built in this server yet", id_)));
}

}  // namespace server
