#pragma once
// The offer graph's tasks for tests that exercise only some of them: every task the test does not
// give fails each of its runs, so a job that reaches one fails its step.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "add_offer/graph/add_offer_graph.hpp"
#include "add_offer/tasks/frame.hpp"

namespace tests {

class FailingTask final : public taskgraph::Task {
 public:
  explicit FailingTask(std::string id) : id_(std::move(id)) {}
  std::string_view id() const override { return id_; }
  boost::asio::awaitable<server::TaskOutcome> run(std::shared_ptr<taskgraph::Context>) const override {
    co_return std::unexpected(taskgraph::Error::task_execution(fmt::format("Task {} is not given in this test", id_)));
  }

 private:
  std::string id_;
};

// The add-offer task is left as it is: the flow context builds the real one.
inline server::AddOfferGraphTasks with_failing_tasks(server::AddOfferGraphTasks t = {}) {
  auto fill = [](taskgraph::TaskPtr& slot, const char* id) {
    if (!slot) slot = std::make_shared<FailingTask>(id);
  };
  fill(t.language_detection, "language_detection");
  fill(t.lakera_detection, "lakera_detection");
  fill(t.prohibited_content, "prohibited_content");
  fill(t.offer_hobby_relevance, "offer_hobby_relevance");
  fill(t.add_hobby, "add_hobby");
  fill(t.advanced_duplicate_detection, "advanced_duplicate_detection");
  fill(t.hobby_translation, "hobby_translation");
  return t;
}

}  // namespace tests
