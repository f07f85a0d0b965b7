#pragma once
// The two routers decide nothing: the edges leaving them carry the predicates.
#include "add_offer/tasks/frame.hpp"

namespace server {

class EntryRouterTask final : public taskgraph::Task {
 public:
  std::string_view id() const override { return "entry_router"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;
};

class LocalDevRouterTask final : public taskgraph::Task {
 public:
  std::string_view id() const override { return "local_dev_router"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;
};

}  // namespace server
