#pragma once
// Second screen: the offer text goes to the prompt-injection screening service; one detector at
// or above its configured level rejects the offer.
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "add_offer/tasks/frame.hpp"
#include "config/app_config.hpp"

namespace server {

struct LakeraResultsItem {
  std::string detector_type;
  LakeraConfidenceLevel result = LakeraConfidenceLevel::Unknown;
};

int lakera_rank(LakeraConfidenceLevel level);
std::string_view lakera_level_name(LakeraConfidenceLevel level);

std::expected<std::vector<LakeraResultsItem>, std::string> read_lakera_response(std::string_view body);
// {"messages":[{"role":"user","content":...}]}
std::string lakera_request_body(std::string_view content);

// The exact key, else the matching wildcard key ("prefix*") with the longest prefix.
std::optional<LakeraConfidenceLevel> lakera_threshold(const std::map<std::string, LakeraConfidenceLevel>& thresholds,
                                                      std::string_view detector_type);
// Highest level per detector, judged against its threshold.
bool lakera_flagged(const std::vector<LakeraResultsItem>& results,
                    const std::map<std::string, LakeraConfidenceLevel>& thresholds);

class LakeraDetectionTask final : public taskgraph::Task {
 public:
  LakeraDetectionTask(LakeraConfig config, std::shared_ptr<pg::Pool> pool)
      : config_(std::move(config)), pool_(std::move(pool)) {}

  std::string_view id() const override { return "lakera_detection"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

  // The results in the order received, or the failure's debug text.
  boost::asio::awaitable<std::expected<std::vector<LakeraResultsItem>, std::string>> detect(std::string content) const;

 private:
  LakeraConfig config_;
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace server
