/*
 * Wires the add-offer tasks into one graph that decides, job by job, which checks and hobby steps
 * run before the offer is added. Three predicates read values from the job's context and choose
 * the branches. The builder first checks that every task was given, then adds the tasks and
 * finally the edges, which refer to tasks by id. A missing task or a failed build ends the
 * process, so callers always receive a usable graph.
 */
#include "add_offer/graph/add_offer_graph.hpp"

#include <cstdlib>
#include <utility>
#include <fmt/format.h>

#include "add_offer/tasks/routers.hpp"

namespace server {

// Only a true value takes the local branch; anything else sends the job through language detection
// and the checks after it.
bool local_dev_predicate(const taskgraph::Context& context) { return context.get_bool("local_dev_mode") == true; }
// Used at two branches, after the local router and after the relevance check. Any route other than
// "custom" skips add_hobby and goes straight to add_offer.
bool custom_route_predicate(const taskgraph::Context& context) { return context.get_string("hobby_route") == "custom"; }
bool new_hobby_predicate(const taskgraph::Context& context) { return context.get_string("hobby_result") == "new"; }

std::shared_ptr<const taskgraph::Graph> build_add_offer_graph(const AddOfferGraphTasks& t,
                                                              std::chrono::milliseconds task_time_limit) {
  // Start-up makes every task: one missing here is a programming error, found before any job runs.
  const std::pair<const char*, const taskgraph::TaskPtr*> slots[] = {
      {"language_detection", &t.language_detection},
      {"lakera_detection", &t.lakera_detection},
      {"prohibited_content", &t.prohibited_content},
      {"offer_hobby_relevance", &t.offer_hobby_relevance},
      {"add_hobby", &t.add_hobby},
      {"advanced_duplicate_detection", &t.advanced_duplicate_detection},
      {"hobby_translation", &t.hobby_translation},
      {"add_offer", &t.add_offer},
  };
  // Runs before the tasks are used below, so an empty pointer is reported by its id and never gets
  // into the fan-out or the graph.
  for (const auto& [id, slot] : slots) {
    if (!*slot) {
      fmt::print(stderr, "add_offer_graph: the task {} is missing\n", id);
      std::abort();
    }
  }
  // Groups translation and adding the offer into one step, after which the graph ends. The same
  // two task objects are also added singly below, as add_offer is reached directly from three
  // branches.
  auto fan_out = std::make_shared<taskgraph::FanOutTask>(
      "hobby_translation_and_add_offer", std::vector<taskgraph::TaskPtr>{t.hobby_translation, t.add_offer},
      taskgraph::NextAction::end());
  taskgraph::GraphBuilder b("add_offer_graph", task_time_limit);
  b.add_task(std::make_shared<EntryRouterTask>())
      .add_task(std::make_shared<LocalDevRouterTask>())
      .add_task(t.language_detection)
      .add_task(t.lakera_detection)
      .add_task(t.prohibited_content)
      .add_task(t.offer_hobby_relevance)
      .add_task(t.add_hobby)
      .add_task(t.advanced_duplicate_detection)
      .add_task(fan_out)
      .add_task(t.hobby_translation)
      .add_task(t.add_offer);
  // The first target is taken when the predicate holds, the second otherwise. A local job with an
  // existing hobby goes entry_router, local_dev_router, add_offer. A normal job whose custom hobby
  // turns out new passes the four checks, add_hobby and duplicate detection, and ends in the
  // fan-out.
  b.add_conditional_edge("entry_router", local_dev_predicate, "local_dev_router", "language_detection")
      .add_conditional_edge("local_dev_router", custom_route_predicate, "add_hobby", "add_offer")
      .add_edge("language_detection", "lakera_detection")
      .add_edge("lakera_detection", "prohibited_content")
      .add_edge("prohibited_content", "offer_hobby_relevance")
      .add_conditional_edge("offer_hobby_relevance", custom_route_predicate, "add_hobby", "add_offer")
      .add_conditional_edge("add_hobby", new_hobby_predicate, "advanced_duplicate_detection", "add_offer")
      .add_edge("advanced_duplicate_detection", std::string(fan_out->id()));
  auto graph = b.build();
  if (!graph) {
    // Every edge above names a task added above: a failure here is a programming error.
    fmt::print(stderr, "add_offer_graph: {}\n", graph.error().display());
    std::abort();
  }
  return std::move(*graph);
}

}  // namespace server
