/*
 * Declares the wizard draft service of the UI, which keeps no data of a request itself: the
 * context brings the request and takes the response headers, and the wizard state is shared by
 * pointer.
 */
#pragma once
#include "common/contracts/services.hpp"
#include "next/add_offer/handlers/collaborators.hpp"

#include <memory>

namespace server::next::ssr_context {

// The UI's wizard draft: read, update one step, submit; over the wizard's step operations.
class AddOfferSessionService final : public common::contracts::services::AddOfferSessionService {
 public:
  explicit AddOfferSessionService(std::shared_ptr<const add_offer::WizardState> state) : state_(std::move(state)) {}

  // The calls are coroutines: the context is held by reference and must outlive the returned
  // future, while image and command are taken by value.
  common::contracts::services::ServiceFuture<void> submit(
      common::contracts::Context& context,
      std::optional<common::contracts::services::Image> image) const override;
  common::contracts::services::ServiceFuture<void> update(common::contracts::Context& context,
                                                          common::StepCommand command) const override;
  common::contracts::services::ServiceFuture<std::optional<common::StepSession>> get(
      common::contracts::Context& context) const override;

 private:
  std::shared_ptr<const add_offer::WizardState> state_;
};

}  // namespace server::next::ssr_context
