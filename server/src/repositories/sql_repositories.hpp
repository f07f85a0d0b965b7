#pragma once
// Typed operations on the tables. Operations marked "pool" take a connection of their own for
// their one statement; the others run on the caller's connection or transaction.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pg/pool.hpp"
#include "queries/rows.hpp"
#include "repositories/errors.hpp"

namespace server {

class UserRepository {
 public:
  explicit UserRepository(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  boost::asio::awaitable<RepoResult<std::optional<queries::UserRow>>> user_find_by_id(std::string_view id) const;  // pool
  boost::asio::awaitable<RepoResult<void>> user_insert(const queries::UserRow& user) const;                       // pool
  // Writes every column but id, for the row with user.id.
  boost::asio::awaitable<RepoResult<void>> user_update(const queries::UserRow& user) const;  // pool

 private:
  std::shared_ptr<pg::Pool> pool_;
};

class HobbyRepository {
 public:
  explicit HobbyRepository(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  boost::asio::awaitable<RepoResult<std::optional<boost::uuids::uuid>>> hobby_find_by_id(const boost::uuids::uuid& id) const;
  static boost::asio::awaitable<RepoResult<std::optional<boost::uuids::uuid>>> hobby_find_by_id(pg::Client& client,
                                                                                   const boost::uuids::uuid& id);
  static boost::asio::awaitable<RepoResult<void>> hobby_insert(pg::Client& client, const boost::uuids::uuid& id);

 private:
  std::shared_ptr<pg::Pool> pool_;
};

class CountryRepository {
 public:
  explicit CountryRepository(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  boost::asio::awaitable<RepoResult<std::optional<std::string>>> country_find_by_code(std::string_view code) const;  // pool
  // A code stored a moment before by a concurrent request counts as inserted.
  boost::asio::awaitable<RepoResult<void>> country_insert(std::string_view code) const;  // pool

 private:
  std::shared_ptr<pg::Pool> pool_;
};

inline constexpr std::string_view nlpcloud_provider_id = "nlpcloud_nllb200";

class TranslationProviderRepository {
 public:
  explicit TranslationProviderRepository(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}
  boost::asio::awaitable<RepoResult<std::optional<std::string>>> translation_provider_find_language_code(
      std::string_view provider_id, std::string_view language_code) const;  // pool
  static boost::asio::awaitable<RepoResult<std::optional<std::string>>> translation_provider_find_language_code(
      pg::Client& client, std::string_view provider_id, std::string_view language_code);

 private:
  std::shared_ptr<pg::Pool> pool_;
};

class HobbyTranslationRepository {
 public:
  using Row = queries::HobbyTranslationRow;
  using NameRow = queries::HobbyTranslationNameRow;
  using uuid = boost::uuids::uuid;

  // The names the pages show are read often and change seldom: a new translation, or usage counts
  // that make another of a hobby's names the most used one. A name found is kept for `name_ttl`, at
  // most `names_kept` of them (past that the oldest goes); a hobby without a name in the language
  // is asked for every time.
  struct NameCache {
    std::chrono::milliseconds name_ttl{std::chrono::seconds(10)};
    std::size_t names_kept = 4096;
  };

  explicit HobbyTranslationRepository(std::shared_ptr<pg::Pool> pool) : HobbyTranslationRepository(std::move(pool), {}) {}
  HobbyTranslationRepository(std::shared_ptr<pg::Pool> pool, NameCache cache);

  // Names starting with the search text, cleaned as stored names are, or as typed; the text's own
  // %, _ and \ match only themselves.
  boost::asio::awaitable<RepoResult<std::vector<NameRow>>> hobby_translation_search_by_prefix(std::string_view search,
                                                                                 std::string_view language_code) const;
  // The hobby's name in the language, as hobby_translation_find_by_hobby_and_language finds it,
  // on a connection of the pool; a name found stays in the NameCache and is answered from there
  // until its time is up, so it may be up to name_ttl old.
  boost::asio::awaitable<RepoResult<std::optional<Row>>> hobby_translation_find_by_hobby_id(const uuid& hobby_id,
                                                                               std::string_view language_code) const;
  // Of several names of the hobby in the language, the most used one (ties: the first name in byte order).
  static boost::asio::awaitable<RepoResult<std::optional<Row>>> hobby_translation_find_by_hobby_and_language(
      pg::Client& client, const uuid& hobby_id, std::string_view language_code);
  boost::asio::awaitable<RepoResult<std::vector<Row>>> hobby_translation_random_sample(std::string_view language_code,
                                                                          std::uint8_t count) const;
  boost::asio::awaitable<RepoResult<std::vector<NameRow>>> hobby_translation_list_by_language(std::string_view language_code) const;
  boost::asio::awaitable<RepoResult<std::vector<NameRow>>> hobby_translation_list_other_languages(
      std::string_view language_code) const;

  static boost::asio::awaitable<RepoResult<std::optional<Row>>> hobby_translation_find_with_usage(pg::Client& client,
                                                                                     const uuid& hobby_id,
                                                                                     std::string_view language_code);
  static boost::asio::awaitable<RepoResult<std::optional<Row>>> hobby_translation_find_most_used_by_name(
      pg::Client& client, std::string_view name, std::string_view language_code);
  static boost::asio::awaitable<RepoResult<std::optional<NameRow>>> hobby_translation_find_by_name(pg::Client& client,
                                                                                      std::string_view name,
                                                                                      std::string_view language_code);
  static boost::asio::awaitable<RepoResult<std::vector<queries::HobbyNameMatchRow>>> hobby_translation_search_similar(
      pg::Client& client, std::string_view language_code, std::string_view name);
  static boost::asio::awaitable<RepoResult<bool>> hobby_translation_exists(pg::Client& client, const uuid& hobby_id,
                                                              std::string_view language_code, std::string_view name);
  static boost::asio::awaitable<RepoResult<void>> hobby_translation_increment_usage(pg::Client& client, const uuid& hobby_id,
                                                                       std::string_view language_code,
                                                                       std::string_view name);
  static boost::asio::awaitable<RepoResult<void>> hobby_translation_insert(pg::Client& client, const uuid& hobby_id,
                                                              std::string_view language_code, std::string_view name,
                                                              std::int64_t usage_count);
  static boost::asio::awaitable<RepoResult<void>> hobby_translation_insert_translation(pg::Client& client, const uuid& hobby_id,
                                                                          std::string_view language_code,
                                                                          std::string_view name);
  // True when the (name, language) pair belongs to this hobby afterwards.
  static boost::asio::awaitable<RepoResult<bool>> hobby_translation_insert_and_verify(pg::Client& client, const uuid& hobby_id,
                                                                         std::string_view language_code,
                                                                         std::string_view name);

 private:
  struct Names;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<Names> names_;
};

// Escapes LIKE's wildcards and its escape character (backslash) in a literal text.
std::string like_escape(std::string_view text);

struct NonCommercialListing {
  boost::uuids::uuid id{};
  boost::uuids::uuid hobby_id{};
  std::string user_id;
  std::string country_code;
  std::string title;
  std::string offer_text;
  std::string offer_image;  // empty when the offer has no image
  std::string language_code;
  double latitude = 0;
  double longitude = 0;
  std::optional<std::string> region;
  std::optional<std::string> city;
};

// The H3 cell index of a point (radians) at a resolution.
using H3CellFn = std::function<std::uint64_t(double lat_rad, double lng_rad, int resolution)>;

class NonCommercialListingRepository {
 public:
  static constexpr int min_resolution = 3;
  static constexpr int max_resolution = 8;

  // Cells from our H3 layer.
  NonCommercialListingRepository();
  explicit NonCommercialListingRepository(H3CellFn cell) : cell_(std::move(cell)) {}

  // Inserts the listing in a transaction of its own on a connection the caller holds, pipelined:
  // BEGIN, the insert and COMMIT go out in one write and their outcomes come back in one wait. A
  // point without cells fails before anything is sent.
  struct CommittedInsertError {
    pg::PipelinedTransactionError::Stage stage;  // where a database error came from
    NonCommercialListingError error;
  };
  boost::asio::awaitable<std::expected<void, CommittedInsertError>> non_commercial_insert_listing_committed(
      pg::Client& connection, const NonCommercialListing& listing) const;

 private:
  std::expected<std::vector<std::int64_t>, NonCommercialListingError> cells(const NonCommercialListing& l) const;
  H3CellFn cell_;
};

class ModerationFailedRepository {
 public:
  // job_id must be a UUID text; payload may be JSON null. A failure must be recorded whatever the
  // job held: reason and payload are stored as PostgreSQL can hold them (pg::storable_json).
  static boost::asio::awaitable<RepoResult<void>> moderation_failed_offer_insert(pg::Client& client, std::string_view job_id,
                                                                    std::string_view reason,
                                                                    const boost::json::value& payload);
};

}  // namespace server
