/*
 * Turns texts into vectors through an HTTP embedding API and measures how alike two vectors are.
 * EmbeddingService builds the JSON body, sends one request per call and hands the answer to
 * read_embedding_response, which checks it and restores the order of the texts. Failures are
 * logged here in detail, while callers receive just a general AppError. cosine_similarity is
 * separate from the service and reports vectors it cannot compare as errors instead of returning a
 * score.
 */
#include "add_offer/hobbies/embedding.hpp"

#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "add_offer/hobbies/hobby_validation.hpp"
#include "add_offer/screening/outside_service.hpp"
#include "common/json.hpp"
#include "lib/http/status_text.hpp"
#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"

namespace server {
namespace json = boost::json;

namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::services::embedding">;
}  // namespace

// The order of texts matters: the index in each answer item refers to a position in this array.
// For model "m" and the texts "a" and "b" the body is {"model":"m","input":["a","b"]}.
std::string embedding_request_body(std::string_view model, const std::vector<std::string>& texts) {
  std::string out = R"({"model":)";
  common::write_json(out, model);
  out += R"(,"input":)";
  common::write_json(out, texts);
  return out + "}";
}

// Pairs each vector with its stated index, sorts by it and then drops the index. Items arriving
// with the indexes 1, 0 are returned as 0, 1. One malformed item refuses the whole answer, because
// skipping it would shift later vectors onto the wrong texts.
std::expected<std::vector<Embedding>, std::string> read_embedding_response(std::string_view body) {
  using namespace screening;
  auto doc = read_answer(body);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto top = as_object(*doc, "answer");
  if (!top) return std::unexpected(top.error());
  auto data_member = required(**top, "data");
  if (!data_member) return std::unexpected(data_member.error());
  auto data = as_array(**data_member, "data");
  if (!data) return std::unexpected(data.error());
  std::vector<std::pair<std::uint64_t, Embedding>> items;
  items.reserve((*data)->size());
  for (const auto& element : **data) {
    auto item = as_object(element, "data[]");
    if (!item) return std::unexpected(item.error());
    auto index_member = required(**item, "index");
    if (!index_member) return std::unexpected(index_member.error());
    const auto& index = **index_member;
    std::uint64_t position = 0;
    // Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 above that, so
    // both kinds must be accepted. Negative values and fractions are refused.
    if (index.is_uint64()) position = index.get_uint64();
    else if (index.is_int64() && index.get_int64() >= 0) position = static_cast<std::uint64_t>(index.get_int64());
    else return std::unexpected("index: invalid type, expected an unsigned integer");
    auto embedding_member = required(**item, "embedding");
    if (!embedding_member) return std::unexpected(embedding_member.error());
    auto values = as_array(**embedding_member, "embedding");
    if (!values) return std::unexpected(values.error());
    Embedding vector;
    vector.reserve((*values)->size());
    for (const auto& v : **values) {
      if (!v.is_number()) return std::unexpected("embedding[]: invalid type, expected a number");
      const float f = static_cast<float>(v.to_number<double>());
      // A finite double can still be too large for a float: 1e39 becomes infinity, as the largest
      // float is about 3.4e38. It would spoil every similarity computed from this vector.
      if (!std::isfinite(f)) return std::unexpected("embedding[]: number out of the 32-bit float range");
      vector.push_back(f);
    }
    items.emplace_back(position, std::move(vector));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Embedding> out;
  out.reserve(items.size());
  for (auto& [_, vector] : items) out.push_back(std::move(vector));
  return out;
}

// Divides the dot product by the product of the lengths. For (3,4) and (4,3) that is 24 / (5 * 5)
// = 0.96, which would pass duplicate_similarity_threshold.
std::expected<float, std::string> cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return std::unexpected(fmt::format("vectors of different lengths ({} and {})", a.size(), b.size()));
  if (a.empty()) return std::unexpected("empty vector");
  // The maps are views on the caller's memory and copy nothing.
  const Eigen::Map<const Eigen::VectorXf> va(a.data(), static_cast<Eigen::Index>(a.size()));
  const Eigen::Map<const Eigen::VectorXf> vb(b.data(), static_cast<Eigen::Index>(b.size()));
  const float na = va.squaredNorm();
  const float nb = vb.squaredNorm();
  // Guards the division below. Very small components count as zero too, since the square of 1e-30
  // underflows to 0 in a float.
  if (na == 0.0f || nb == 0.0f) return std::unexpected("zero vector");
  // Each root is taken separately because na * nb could overflow: 1e20 * 1e20 does not fit a
  // float, while 1e10 * 1e10 does.
  const float similarity = va.dot(vb) / (std::sqrt(na) * std::sqrt(nb));
  // Components around 1e20 overflow both the dot product and the norms, and infinity divided by
  // infinity is NaN. Returned as a score, it would fail the threshold and make the name look new.
  if (!std::isfinite(similarity)) return std::unexpected("similarity is not a finite number");
  return similarity;
}

EmbeddingService::EmbeddingService(std::shared_ptr<const httpclient::Client> http, const TogetherAIConfig& config)
    : http_(std::move(http)),
      base_url_(config.base_url),
      api_key_(config.api_key),
      model_(config.model),
      timeout_(section_timeout(config.timeout_secs)) {}

std::string EmbeddingService::endpoint() const {
  // A configured base with or without a slash at its end gives the same address.
  return screening::without_trailing_slashes(base_url_) + "/embeddings";
}

boost::asio::awaitable<std::expected<std::vector<Embedding>, AppError>> EmbeddingService::embedding_service_embed(
    std::vector<std::string> texts) const {
  // An empty list is a success with no vectors and costs no request.
  if (texts.empty()) co_return std::vector<Embedding>{};
  httpclient::Request r;
  r.method = "POST";
  r.url = endpoint();
  r.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  r.body = embedding_request_body(model_, texts);
  r.timeout = timeout_;
  auto answer = co_await http_->send(std::move(r));
  // The order of the three checks matters: the last one takes every remaining error and logs it as
  // a connection error, so status and body failures must be picked out first. Past them, answer
  // holds a response and its body may be read.
  if (auto failed = httpclient::status_failure(answer)) {
    logging::repeated(logger(), spdlog::level::err, {"EMBEDDING_FAILED", "status", http::status_text(failed->status)},
                      "Embedding API error: status={}, body={}", http::status_text(failed->status), failed->body_or(""));
    co_return std::unexpected(AppError::unexpected());
  }
  if (!answer && httpclient::body_failed(answer.error())) {
    logging::repeated(logger(), spdlog::level::err, {"EMBEDDING_FAILED", "read_answer", answer.error().text()},
                      "Failed to parse embedding response: {}", answer.error().text());
    co_return std::unexpected(AppError::unexpected());
  }
  if (!answer) {
    logging::repeated(logger(), spdlog::level::err, {"EMBEDDING_FAILED", "connect", answer.error().text()},
                      "Embedding API connection error: {}", answer.error().text());
    co_return std::unexpected(AppError::unexpected());
  }
  auto vectors = read_embedding_response(answer->body);
  if (!vectors) {
    logger()->error("Failed to parse embedding response: {}", vectors.error());
    co_return std::unexpected(AppError::unexpected());
  }
  co_return std::move(*vectors);
}

boost::asio::awaitable<std::expected<Embedding, AppError>> EmbeddingService::embedding_service_embed_one(
    std::string text) const {
  std::vector<std::string> texts{std::move(text)};
  auto vectors = co_await embedding_service_embed(std::move(texts));
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  // A valid answer can carry an empty data array, and front() on an empty vector is undefined.
  if (vectors->empty()) co_return std::unexpected(AppError::unexpected());
  co_return std::move(vectors->front());
}

}  // namespace server
