#pragma once
// Fourth screen: does the offer's text fit the hobby chosen for it? Asked of the generate-content
// service with a JSON-schema answer. Also picks the next road: a catalogue hobby goes straight to
// the offer, an own hobby to its validation first.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "add_offer/tasks/frame.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"

namespace server {

inline constexpr std::string_view gemini_relevance_api_name = "gemini_relevance";

struct GeminiRelevanceResponse {
  bool is_relevant = false;
  std::optional<std::string> reason;  // absent or null: none
  bool operator==(const GeminiRelevanceResponse&) const = default;
};

// The instruction, a blank line, then "Hobby: ...\nOffer Title: ...\nOffer Description: ...".
std::string gemini_relevance_prompt(std::string_view hobby, std::string_view title, std::string_view description);
// {"contents":[{"role":"user","parts":[{"text":...}]}],"generationConfig":{...schema...}}
std::string gemini_request_body(std::string_view prompt);
// A 2xx answer: its failures carry the message of the error ("Empty response from Gemini", ...).
std::expected<GeminiRelevanceResponse, std::string> read_gemini_answer(std::string_view body);

class GeminiRelevanceService {
 public:
  GeminiRelevanceService(std::shared_ptr<const httpclient::Client> http, const OfferHobbyRelevanceConfig& config);

  // "{base}/models/{model}:generateContent"; the key travels in a header, never in the address.
  std::string endpoint() const;
  // Failures are external-API errors named "gemini_relevance".
  boost::asio::awaitable<std::expected<GeminiRelevanceResponse, AppError>> check(std::string hobby, std::string title,
                                                                                std::string description) const;

 private:
  std::shared_ptr<const httpclient::Client> http_;
  std::string base_url_;
  std::string model_;
  std::string api_key_;
  std::chrono::milliseconds timeout_;
};

class OfferHobbyRelevanceTask final : public taskgraph::Task {
 public:
  OfferHobbyRelevanceTask(std::shared_ptr<const GeminiRelevanceService> service, std::shared_ptr<pg::Pool> pool)
      : service_(std::move(service)), pool_(std::move(pool)) {}

  std::string_view id() const override { return "offer_hobby_relevance"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

 private:
  std::shared_ptr<const GeminiRelevanceService> service_;
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace server
