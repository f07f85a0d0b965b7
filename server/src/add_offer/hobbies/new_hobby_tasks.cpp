/*
 * Builds the hobby tasks of the add-offer graph at wiring time and puts them into their slots.
 */
#include "add_offer/hobbies/new_hobby_tasks.hpp"

#include "add_offer/hobbies/add_hobby_task.hpp"
#include "add_offer/hobbies/duplicate_detection.hpp"
#include "add_offer/hobbies/hobby_translation.hpp"

namespace server {

// The pool and the HTTP client are shared by copying the pointers, while each service is made for
// one task from its own config section. Whatever the three slots held before is replaced.
void add_new_hobby_tasks(AddOfferGraphTasks& tasks, const AppConfig& config, std::shared_ptr<pg::Pool> pool,
                         std::shared_ptr<const httpclient::Client> http) {
  tasks.add_hobby = std::make_shared<AddHobbyTask>(
      pool, std::make_shared<const HobbyValidationService>(http, config.hobby_validation_config));
  tasks.advanced_duplicate_detection = std::make_shared<AdvancedDuplicateDetectionTask>(
      pool, std::make_shared<const EmbeddingService>(http, config.together_ai_config),
      std::make_shared<const BorderlineDuplicateValidationService>(http, config.borderline_duplicate_config));
  tasks.hobby_translation = std::make_shared<HobbyTranslationTask>(
      pool, config.available_languages_config, std::make_shared<const TranslationService>(http, config.nlpcloud_config));
}

}  // namespace server
