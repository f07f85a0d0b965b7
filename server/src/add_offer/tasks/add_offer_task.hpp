#pragma once
// The last task of every route: stores the screened offer as a listing.
#include <memory>
#include <string>

#include "add_offer/tasks/frame.hpp"
#include "repositories/sql_repositories.hpp"

namespace server {

// The offer id of a job: the name-based (SHA-1) UUID of the job id text in the ISO OID namespace,
// so that a job run twice meets its own row.
boost::uuids::uuid offer_id_for_job(std::string_view job_id);

class AddOfferTask final : public taskgraph::Task {
 public:
  AddOfferTask(std::shared_ptr<pg::Pool> pool, std::shared_ptr<const NonCommercialListingRepository> listings,
               std::shared_ptr<const ModerationFailedRepository> failures)
      : pool_(std::move(pool)), listings_(std::move(listings)), failures_(std::move(failures)) {}

  std::string_view id() const override { return "add_offer"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<const NonCommercialListingRepository> listings_;
  std::shared_ptr<const ModerationFailedRepository> failures_;
};

}  // namespace server
