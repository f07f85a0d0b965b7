#pragma once
// The three tasks that take an offer's own hobby into the catalogue, made once at start-up.
#include <memory>

#include "add_offer/graph/add_offer_graph.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/pg/pool.hpp"

namespace server {

// Fills add_hobby, advanced_duplicate_detection and hobby_translation; their clients share `http`.
void add_new_hobby_tasks(AddOfferGraphTasks& tasks, const AppConfig& config, std::shared_ptr<pg::Pool> pool,
                         std::shared_ptr<const httpclient::Client> http);

}  // namespace server
