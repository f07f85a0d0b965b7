/*
 * Screens an offer's title and text with Lakera and decides whether the job may go on. The task
 * loads the job from the graph context, sends the text, reads the detector results and compares
 * each detector's highest level with its configured threshold. The verdict is stored in the
 * context under "is_lakera_flagged"; a flagged job is then handed to the moderation-failure path,
 * and an unflagged one continues. A failed call or an unreadable answer ends the task with an
 * error and stores no verdict.
 */
#include "add_offer/screening/lakera_detection.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "add_offer/screening/outside_service.hpp"
#include "common/json.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/log/log.hpp"

namespace server {
namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::tasks::lakera_detection">;

// Text for the debug log only, in the form [{detector_type: "x", result: L3Likely}].
std::string debug_text(const std::vector<LakeraResultsItem>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i)
    out += fmt::format("{}{{detector_type: \"{}\", result: {}}}", i ? ", " : "", list[i].detector_type,
                       lakera_level_name(list[i].result));
  return out + "]";
}
}  // namespace

// Turns levels into numbers that grow with confidence. The names count the other way, l1 being the
// strongest, so levels must be compared through this rank and not by name or enum value.
int lakera_rank(LakeraConfidenceLevel level) {
  switch (level) {
    case LakeraConfidenceLevel::l1_confident: return 5;
    case LakeraConfidenceLevel::l2_very_likely: return 4;
    case LakeraConfidenceLevel::l3_likely: return 3;
    case LakeraConfidenceLevel::l4_less_likely: return 2;
    case LakeraConfidenceLevel::l5_unlikely: return 1;
    // Both mean that there is no usable confidence, so they share the lowest rank.
    case LakeraConfidenceLevel::no_level:
    case LakeraConfidenceLevel::Unknown: return 0;
  }
  return 0;
}

std::string_view lakera_level_name(LakeraConfidenceLevel level) {
  switch (level) {
    case LakeraConfidenceLevel::l1_confident: return "L1Confident";
    case LakeraConfidenceLevel::l2_very_likely: return "L2VeryLikely";
    case LakeraConfidenceLevel::l3_likely: return "L3Likely";
    case LakeraConfidenceLevel::l4_less_likely: return "L4LessLikely";
    case LakeraConfidenceLevel::l5_unlikely: return "L5Unlikely";
    case LakeraConfidenceLevel::no_level: return "NoLevel";
    case LakeraConfidenceLevel::Unknown: return "Unknown";
  }
  return "Unknown";
}

// Reads strictly: one item with a missing or mistyped field refuses the whole answer, so no
// partial list reaches the decision.
std::expected<std::vector<LakeraResultsItem>, std::string> read_lakera_response(std::string_view body) {
  using namespace screening;
  auto doc = read_answer(body);
  if (!doc) return std::unexpected(doc.error());
  auto top = as_object(*doc, "LakeraDetectionResponse");
  if (!top) return std::unexpected(top.error());
  std::vector<LakeraResultsItem> out;
  auto it = (*top)->find("results");
  if (it == (*top)->end()) return out;  // absent is empty; null is refused below
  auto list = as_array(it->value(), "results");
  if (!list) return std::unexpected(list.error());
  for (const auto& item : **list) {
    auto o = as_object(item, "results[]");
    if (!o) return std::unexpected(o.error());
    auto type = required(**o, "detector_type");
    if (!type) return std::unexpected(type.error());
    auto result = required(**o, "result");
    if (!result) return std::unexpected(result.error());
    auto type_text = as_string(**type, "detector_type");
    if (!type_text) return std::unexpected(type_text.error());
    auto level = as_string(**result, "result");
    if (!level) return std::unexpected(level.error());
    out.push_back({std::move(*type_text), lakera_confidence_level_from_name(*level)});
  }
  return out;
}

// The content goes out as a single user message, and write_json does the quoting, so quotes or
// line breaks in an offer cannot break the body.
std::string lakera_request_body(std::string_view content) {
  std::string out = R"({"messages":[{"role":"user","content":)";
  common::write_json(out, content);
  return out + "}]}";
}

std::optional<LakeraConfidenceLevel> lakera_threshold(const std::map<std::string, LakeraConfidenceLevel>& thresholds,
                                                      std::string_view detector_type) {
  if (auto exact = thresholds.find(std::string(detector_type)); exact != thresholds.end()) return exact->second;
  std::optional<LakeraConfidenceLevel> best;
  std::size_t best_length = 0;
  for (const auto& [key, level] : thresholds) {
    if (key.empty() || key.back() != '*') continue;
    std::string_view prefix(key.data(), key.size() - 1);
    if (!detector_type.starts_with(prefix)) continue;
    // The test for an empty best is needed for the key "*": its prefix has length 0, which is not
    // greater than the starting best_length, yet it must still match as the fallback.
    if (!best || prefix.size() > best_length) {
      best = level;
      best_length = prefix.size();
    }
  }
  return best;
}

// Works in two passes: first the highest level per detector, then the comparison with the
// thresholds. An empty result list is not flagged.
bool lakera_flagged(const std::vector<LakeraResultsItem>& results,
                    const std::map<std::string, LakeraConfidenceLevel>& thresholds) {
  std::map<std::string, LakeraConfidenceLevel> levels;
  for (const auto& item : results) {
    auto [it, added] = levels.try_emplace(item.detector_type, LakeraConfidenceLevel::no_level);
    // A detector may appear several times, and only its strongest result counts: l4_less_likely
    // followed by l2_very_likely leaves l2_very_likely, in either order.
    if (lakera_rank(item.result) > lakera_rank(it->second)) it->second = item.result;
  }
  for (const auto& [detector, level] : levels) {
    auto threshold = lakera_threshold(thresholds, detector);
    // A detector without a threshold never flags an offer, however high its level, so leaving a
    // category out of the configuration switches it off.
    if (!threshold) {
      logger()->debug("Detector '{}' ignored (not configured): level {}", detector, lakera_level_name(level));
      continue;
    }
    // Only a lower rank is ignored; a level equal to the threshold flags. With l3_likely (3) as
    // the threshold, l4_less_likely (2) passes, while l3_likely and l2_very_likely (4) flag.
    if (lakera_rank(level) < lakera_rank(*threshold)) {
      logger()->debug("Detector '{}' ignored: level {} < threshold {}", detector, lakera_level_name(level),
                      lakera_level_name(*threshold));
      continue;
    }
    logger()->debug("Detector '{}' flagged: level {} >= threshold {}", detector, lakera_level_name(level),
                    lakera_level_name(*threshold));
    // One detector is enough, so those later in the map's name order are neither compared nor
    // logged.
    return true;
  }
  return false;
}

// The content is taken by value, so the coroutine owns the text while it is suspended.
boost::asio::awaitable<std::expected<std::vector<LakeraResultsItem>, std::string>> LakeraDetectionTask::detect(
    std::string content) const {
  httpclient::Request request;
  request.method = "POST";
  request.url = config_.api_endpoint;
  request.headers = {{"Authorization", "Bearer " + config_.api_key}, {"Content-Type", "application/json"}};
  request.body = lakera_request_body(content);
  request.timeout = std::chrono::seconds(config_.timeout_secs);
  // The client is made for this one call on the coroutine's own executor and lives in its frame
  // until the answer has arrived.
  httpclient::Client http(co_await boost::asio::this_coro::executor);
  auto answer = co_await http.send(std::move(request));
  // The refused status is handled before the general failure, so its code and body reach the error
  // text.
  if (auto failed = httpclient::status_failure(answer))
    co_return std::unexpected(
        fmt::format("ApiError {{ status: {}, message: \"{}\" }}", failed->status, failed->body_or("Unknown error")));
  if (!answer) co_return std::unexpected(fmt::format("RequestError({})", answer.error().text()));
  auto decoded = read_lakera_response(answer->body);
  if (!decoded) co_return std::unexpected(fmt::format("ParseError({})", decoded.error()));
  co_return std::move(*decoded);
}

boost::asio::awaitable<TaskOutcome> LakeraDetectionTask::run(std::shared_ptr<taskgraph::Context> context) const {
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  logger()->info("Lakera detection task started for job {}", job->job_id);
  const auto& text = job->step_session.step2_data;
  // Title and offer are joined with a space and screened as one text, so a result does not tell
  // which of the two caused it.
  auto results = co_await detect(fmt::format("{} {}", text.title, text.offer));
  // A failed call is an error and not a pass: the job does not continue unscreened.
  if (!results) co_return std::unexpected(task_failure_with_cause("Lakera API call failed", results.error()));
  logger()->debug("Lakera Results API response for title='{}': results={}", text.title, debug_text(*results));
  const bool flagged = lakera_flagged(*results, config_.category_thresholds);
  logger()->debug("Lakera detection result for job {}: lakera_flagged={}", job->job_id, flagged);
  // Set before the branch, so the verdict is in the context for flagged and unflagged jobs alike.
  context->set("is_lakera_flagged", boost::json::value(flagged));
  if (flagged) {
    // The job is persisted with its message as JSON, and what that call returns becomes this
    // task's outcome in place of the continue below.
    logger()->warn("Job {} flagged by Lakera - sending to moderation failed", job->job_id);
    co_return co_await task_persist_moderation_failure(pool_, job->job_id, "Content flagged by Lakera",
                                                       job_message_json(*job));
  }
  co_return taskgraph::TaskResult{fmt::format("Lakera screening passed for job {}", job->job_id), std::nullopt,
                                  taskgraph::NextAction::continue_on()};
}

}  // namespace server
