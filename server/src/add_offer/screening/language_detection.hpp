#pragma once
// First screen of a submitted offer: the language of its text, from the language-detection
// service, or inferred from the job message in mock mode.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "add_offer/tasks/frame.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"

namespace server {

inline constexpr std::string_view language_mock_mode_variable = "VORLAN__LANGUAGELAYER_CONFIG__MOCK_MODE";

struct LanguagelayerDetectionResult {
  std::string language_code;
  double probability = 0;
};

struct LanguagelayerResponse {
  std::optional<bool> success;
  std::optional<std::vector<LanguagelayerDetectionResult>> results;
};

std::expected<LanguagelayerResponse, std::string> read_languagelayer_response(std::string_view body);
std::string debug_text(const LanguagelayerResponse& response);

// Either the service may answer better on a later attempt, or no language can be had.
struct LanguageDetectionFailure {
  bool permanent = false;
  std::string message;
};

// The code with the highest probability (the later of equals); no results is permanent.
std::expected<std::string, LanguageDetectionFailure> judge_languagelayer_response(const LanguagelayerResponse& r);
// Mock mode: the own hobby's language, "en" for a catalogue hobby; only en and uk are accepted.
std::expected<std::string, LanguageDetectionFailure> mock_language(const common::FinalAddOfferMsg& message);
bool language_mock_mode();

// "{base}/detect?access_key={key}&query={title. offer, percent-encoded}"
std::string languagelayer_detect_url(const LanguagelayerConfig& config, const common::DescribeStep& text);

class LanguageDetectionTask final : public taskgraph::Task {
 public:
  LanguageDetectionTask(LanguagelayerConfig config, std::shared_ptr<pg::Pool> pool)
      : config_(std::move(config)),
        pool_(std::move(pool)),
        timeout_(std::chrono::seconds(config_.timeout_secs.value_or(default_timeout_secs))) {}

  std::string_view id() const override { return "language_detection"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

  boost::asio::awaitable<std::expected<std::string, LanguageDetectionFailure>> detect(
      const common::DescribeStep& text) const;

 private:
  LanguagelayerConfig config_;
  std::shared_ptr<pg::Pool> pool_;
  std::chrono::milliseconds timeout_;
};

}  // namespace server
