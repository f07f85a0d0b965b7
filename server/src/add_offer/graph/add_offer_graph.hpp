#pragma once
// The graph every submitted offer runs through: eleven tasks, their edges and three predicates.
#include <chrono>
#include <memory>

#include "lib/taskgraph/taskgraph.hpp"

namespace server {

inline constexpr std::chrono::seconds add_offer_task_time_limit{300};

// The working tasks, all made at start-up; the routers and the fan-out are made here.
struct AddOfferGraphTasks {
  taskgraph::TaskPtr language_detection;
  taskgraph::TaskPtr lakera_detection;
  taskgraph::TaskPtr prohibited_content;
  taskgraph::TaskPtr offer_hobby_relevance;
  taskgraph::TaskPtr add_hobby;
  taskgraph::TaskPtr advanced_duplicate_detection;
  taskgraph::TaskPtr hobby_translation;
  taskgraph::TaskPtr add_offer;
};

std::shared_ptr<const taskgraph::Graph> build_add_offer_graph(const AddOfferGraphTasks& tasks,
                                                              std::chrono::milliseconds task_time_limit =
                                                                  add_offer_task_time_limit);

bool local_dev_predicate(const taskgraph::Context& context);
bool custom_route_predicate(const taskgraph::Context& context);
bool new_hobby_predicate(const taskgraph::Context& context);

}  // namespace server
