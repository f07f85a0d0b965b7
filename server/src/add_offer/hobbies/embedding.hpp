#pragma once
// Text embeddings of hobby names and their cosine similarity.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "apperror/app_error.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"

namespace server {

using Embedding = std::vector<float>;

// {"model":…,"input":[…]}
std::string embedding_request_body(std::string_view model, const std::vector<std::string>& texts);
// The vectors of the answer's `data` items, ordered by `index` (stable). A number outside the
// 32-bit float range is refused.
std::expected<std::vector<Embedding>, std::string> read_embedding_response(std::string_view body);

// Single precision. Vectors of different lengths, an empty vector or a zero vector give no
// similarity (an error naming why) rather than a number that would compare as "not similar".
std::expected<float, std::string> cosine_similarity(std::span<const float> a, std::span<const float> b);

class EmbeddingService {
 public:
  EmbeddingService(std::shared_ptr<const httpclient::Client> http, const TogetherAIConfig& config);

  // One request for the whole list; an empty list makes none. Failures are logged and give
  // UnexpectedError.
  boost::asio::awaitable<std::expected<std::vector<Embedding>, AppError>> embedding_service_embed(
      std::vector<std::string> texts) const;
  boost::asio::awaitable<std::expected<Embedding, AppError>> embedding_service_embed_one(std::string text) const;

  // "{base_url without trailing slashes}/embeddings"
  std::string endpoint() const;

 private:
  std::shared_ptr<const httpclient::Client> http_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::chrono::milliseconds timeout_;
};

}  // namespace server
