#pragma once
// Names a newly created hobby in every other language of the site, translated by the
// translation provider, so that it can be found from every page language.
#include <memory>
#include <string>
#include <vector>

#include "add_offer/tasks/frame.hpp"
#include "apperror/app_error.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"

namespace server {

// {"text":…,"source":…,"target":…}
std::string translation_request_body(std::string_view text, std::string_view source, std::string_view target);
std::expected<std::string, std::string> read_translation_response(std::string_view body);

class TranslationService {
 public:
  TranslationService(std::shared_ptr<const httpclient::Client> http, const NlpCloudConfig& config);

  // "{base_url without trailing slashes}/v1/{model}/translation"
  std::string endpoint() const;
  // One request; failures are ExternalApiError "NLP Cloud".
  boost::asio::awaitable<std::expected<std::string, AppError>> translation_service_translate(std::string text,
                                                                                             std::string source,
                                                                                             std::string target) const;

 private:
  std::shared_ptr<const httpclient::Client> http_;
  std::string api_key_;
  std::string base_url_;
  std::string model_;
  std::chrono::milliseconds timeout_;
};

// The provider's code for a language; a missing mapping is logged and gives UnexpectedError.
boost::asio::awaitable<std::expected<std::string, AppError>> hobby_translation_provider_code(pg::Client& transaction,
                                                                                            std::string language_code);

class HobbyTranslationTask final : public taskgraph::Task {
 public:
  HobbyTranslationTask(std::shared_ptr<pg::Pool> pool, std::vector<std::string> languages,
                       std::shared_ptr<const TranslationService> translation)
      : pool_(std::move(pool)), languages_(std::move(languages)), translation_(std::move(translation)) {}

  std::string_view id() const override { return "hobby_translation"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::vector<std::string> languages_;  // available_languages_config, in its order
  std::shared_ptr<const TranslationService> translation_;
};

}  // namespace server
