#pragma once
// Decides what a hobby name typed by the user is: a name already in the catalogue, a synonym of a
// similar one (recorded as a further name of it), a new hobby (left to the duplicate detection),
// or no hobby at all (the offer is rejected).
#include <memory>

#include "add_offer/hobbies/hobby_validation.hpp"
#include "add_offer/tasks/frame.hpp"

namespace server {

class AddHobbyTask final : public taskgraph::Task {
 public:
  AddHobbyTask(std::shared_ptr<pg::Pool> pool, std::shared_ptr<const HobbyValidationService> validation)
      : pool_(std::move(pool)), validation_(std::move(validation)) {}

  std::string_view id() const override { return "add_hobby"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<const HobbyValidationService> validation_;
};

// "HOBBY_NAME_MAPPING_CONFLICT name={} language_code={} intended_hobby_id={} existing_hobby_id={}"
std::string hobby_name_mapping_conflict(std::string_view name, std::string_view language,
                                        const boost::uuids::uuid& intended, const std::optional<boost::uuids::uuid>& existing);

}  // namespace server
