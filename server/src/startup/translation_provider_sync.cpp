/*
 * Runs two passes over the configured codes: the first reads each language from the database on
 * one pooled connection, the second asks the repository for its mapping at the provider. The
 * second pass starts only once the first has found every language, and the first problem ends the
 * check. A missing row or mapping comes back as the same unexpected error, so only the log line
 * tells them apart.
 */
#include "startup/translation_provider_sync.hpp"

#include "lib/log/log.hpp"
#include "queries/selects.hpp"

namespace server {

boost::asio::awaitable<std::expected<void, AppError>> translation_provider_sync(
    std::shared_ptr<pg::Pool> pool, std::shared_ptr<const AppConfig> config, const TranslationProviderRepository& repo) {
  auto log = logging::logger("server::translation_provider_sync");
  {
    // One connection for the whole first loop.
    auto conn = co_await pool->get();
    if (!conn) {
      // The first connection of the start: the operator's one view of why the database refused.
      const DatabaseConfig& db = config->database_config;
      log->error("Cannot connect to the database {} as {} at {}:{}: {}", db.db_name, db.user, db.host, db.port,
                 conn.error().text());
      co_return std::unexpected(AppError::unexpected());
    }
    // conn ends with the enclosing block, so this connection is not held while the second loop
    // waits on the repository.
    for (const auto& code : config->available_languages_config) {
      auto row = co_await queries::select_language_by_code(*conn, code).opt();
      if (!row) {
        // A database without the schema ends here: the database's own words say so.
        log->error("Cannot read language {} from the database {}: {}", code, config->database_config.db_name,
                   row.error().text());
        co_return std::unexpected(AppError::unexpected());
      }
      // The outer value tells whether the query worked, the inner one whether it found a row; an
      // absent language is therefore a successful query with an empty result.
      if (!*row) {
        log->error("TRANSLATION_PROVIDER_SYNC_ERROR missing_language_in_db language_code={}", code);
        co_return std::unexpected(AppError::unexpected());
      }
    }
  }
  for (const auto& code : config->available_languages_config) {
    auto mapped = co_await repo.translation_provider_find_language_code(nlpcloud_provider_id, code);
    // A repository failure carries its cause in the returned error and is not logged here, unlike
    // the other failures.
    if (!mapped) co_return std::unexpected(AppError::repository(std::move(mapped.error())));
    if (!*mapped) {
      log->error("TRANSLATION_PROVIDER_SYNC_ERROR missing_provider_language_mapping provider_id={} language_code={}",
                 nlpcloud_provider_id, code);
      co_return std::unexpected(AppError::unexpected());
    }
  }
  co_return std::expected<void, AppError>{};
}

}  // namespace server
