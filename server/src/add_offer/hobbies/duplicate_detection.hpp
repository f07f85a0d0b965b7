#pragma once
// Whether a new hobby name means the same activity as a stored one in any language: embeddings
// keep the close names, a chat model judges each of them, best first; with no duplicate the
// hobby is created.
#include <boost/uuid/uuid.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "add_offer/hobbies/embedding.hpp"
#include "add_offer/screening/chat_completion.hpp"
#include "add_offer/tasks/frame.hpp"
#include "repositories/sql_repositories.hpp"

namespace server {

struct BorderlineValidationResponse {
  bool is_duplicate = false;
  std::string reason;
  float confidence = 0;
};

std::expected<BorderlineValidationResponse, std::string> read_borderline_response(const boost::json::value& content);
ChatCompletionRequest borderline_request(std::string model, std::optional<float> temperature, std::string_view new_name,
                                         std::string_view existing_name, std::string_view title,
                                         std::string_view description, std::string_view language);

class BorderlineDuplicateValidationService {
 public:
  BorderlineDuplicateValidationService(std::shared_ptr<const httpclient::Client> http,
                                       const BorderlineDuplicateConfig& config);

  // One request; every failure is UnexpectedError (a status failure is logged first).
  boost::asio::awaitable<std::expected<BorderlineValidationResponse, AppError>> borderline_duplicate_validate(
      std::string new_name, std::string existing_name, std::string title, std::string description,
      std::string language) const;

 private:
  ChatCompletionClient client_;
  std::optional<float> temperature_;
};

struct DuplicateCandidate {
  std::string name;
  std::string language_code;
  boost::uuids::uuid hobby_id{};
  float similarity = 0;
};

// The 32-bit float nearest to 0.85.
inline constexpr float duplicate_similarity_threshold = 0.85f;
inline constexpr std::size_t embedding_chunk_size = 100;

// Highest similarity first, only those at the threshold or above, then those of `language`
// before the others; ties keep the order given.
std::vector<DuplicateCandidate> order_duplicate_candidates(std::vector<DuplicateCandidate> candidates,
                                                           std::string_view language);

// "Instruct: …\nQuery: {name}"
std::string duplicate_query_text(std::string_view name);

// The id of the hobby a job creates: the name-based UUID of "hobby/{job id}", so that a job run
// again meets the hobby it made before.
boost::uuids::uuid new_hobby_id_for_job(std::string_view job_id);

class AdvancedDuplicateDetectionTask final : public taskgraph::Task {
 public:
  AdvancedDuplicateDetectionTask(std::shared_ptr<pg::Pool> pool, std::shared_ptr<const EmbeddingService> embeddings,
                                 std::shared_ptr<const BorderlineDuplicateValidationService> borderline)
      : pool_(std::move(pool)),
        names_(std::make_shared<const HobbyTranslationRepository>(pool_)),
        embeddings_(std::move(embeddings)),
        borderline_(std::move(borderline)) {}

  std::string_view id() const override { return "advanced_duplicate_detection"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

  // Steps 5 and 6 of a run: every stored name scored against the new one, same language first.
  boost::asio::awaitable<std::expected<std::vector<DuplicateCandidate>, AppError>> score_stored_names(
      std::string name, std::string language) const;

 private:
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<const HobbyTranslationRepository> names_;
  std::shared_ptr<const EmbeddingService> embeddings_;
  std::shared_ptr<const BorderlineDuplicateValidationService> borderline_;
};

}  // namespace server
