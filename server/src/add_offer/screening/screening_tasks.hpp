#pragma once
// The screens of the add-offer graph, made once at start-up over the process's shared clients.
#include <memory>

#include "add_offer/graph/add_offer_graph.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/pg/pool.hpp"
#include "lib/s3/client.hpp"

namespace server {

// What the pipeline's tasks call out through: one HTTP client and the object store of the process.
struct OfferWorkerClients {
  std::shared_ptr<const httpclient::Client> http;
  std::shared_ptr<const s3::Client> store;
};

// Language detection, prompt-injection screening, moderation and hobby relevance.
void add_screening_tasks(AddOfferGraphTasks& tasks, const AppConfig& config, std::shared_ptr<pg::Pool> pool,
                         const OfferWorkerClients& clients);

}  // namespace server
