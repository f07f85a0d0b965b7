/*
 * Answers hobby queries from two shared, read-only repositories, one with the hobbies and one with
 * their translations. The three methods are const and hand their result back as a ServiceFuture.
 */
#pragma once
#include "common/contracts/services.hpp"
#include "repositories/sql_repositories.hpp"

#include <memory>

namespace server::next::ssr_context {

// Hobby search, existence and lookup for the UI, over the repositories.
class HobbyService final : public common::contracts::services::HobbyService {
 public:
  HobbyService(std::shared_ptr<const HobbyRepository> hobbies,
               std::shared_ptr<const HobbyTranslationRepository> translations)
      : hobbies_(std::move(hobbies)), translations_(std::move(translations)) {}

  // The arguments are views that own no text, so the caller's strings must stay alive for as long
  // as the call may read them.
  common::contracts::services::ServiceFuture<std::vector<common::Hobby>> search(std::string_view lang,
                                                                                std::string_view query) const override;
  common::contracts::services::ServiceFuture<bool> exists(std::string_view id) const override;
  common::contracts::services::ServiceFuture<std::optional<common::Hobby>> get(std::string_view lang,
                                                                               std::string_view id) const override;

 private:
  std::shared_ptr<const HobbyRepository> hobbies_;
  std::shared_ptr<const HobbyTranslationRepository> translations_;
};

}  // namespace server::next::ssr_context
