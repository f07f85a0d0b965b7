/*
 * Builds the four screening tasks and stores each in its slot of the graph's task set. They all
 * share one database pool, and the moderation and relevance tasks also hold a service built on the
 * common HTTP client.
 */
#include "add_offer/screening/screening_tasks.hpp"

#include "add_offer/screening/lakera_detection.hpp"
#include "add_offer/screening/language_detection.hpp"
#include "add_offer/screening/offer_hobby_relevance.hpp"
#include "add_offer/screening/prohibited_content.hpp"

namespace server {

void add_screening_tasks(AddOfferGraphTasks& tasks, const AppConfig& config, std::shared_ptr<pg::Pool> pool,
                         const OfferWorkerClients& clients) {
  tasks.language_detection = std::make_shared<LanguageDetectionTask>(config.languagelayer_config, pool);
  tasks.lakera_detection = std::make_shared<LakeraDetectionTask>(config.lakera_config, pool);
  auto moderation = std::make_shared<const ModerationService>(clients.http, clients.store, config);
  tasks.prohibited_content = std::make_shared<ProhibitedContentTask>(std::move(moderation), pool);
  auto relevance = std::make_shared<const GeminiRelevanceService>(clients.http, config.offer_hobby_relevance_config);
  // The pool is copied above and moved only here, so a task built after this line would get an
  // empty pointer.
  tasks.offer_hobby_relevance = std::make_shared<OfferHobbyRelevanceTask>(std::move(relevance), std::move(pool));
}

}  // namespace server
