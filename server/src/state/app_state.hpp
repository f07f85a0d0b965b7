#pragma once
// The page listener's router state, built once at start-up (build_server_app_state) and copied
// into every route group and layer. Copies share every handle; nothing behind them changes after
// start-up, or it guards its own state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "repositories/add_offer_session_repository.hpp"
#include "admin/session_store.hpp"
#include "apperror/app_error.hpp"
#include "config/app_config.hpp"
#include "geocode/nominatim.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/runtime/async_mutex.hpp"
#include "lib/s3/client.hpp"
#include "lib/fluent/langid.hpp"
#include "lib/ip2location/reader.hpp"
#include "lib/nats/jetstream.hpp"
#include "lib/pg/pool.hpp"
#include "localization/fluent_translator.hpp"
#include "repositories/sql_repositories.hpp"
#include "startup/nats_connection.hpp"
#include "state/shell_assets.hpp"
#include "streams/job_publisher.hpp"
#include "streams/nats_consumer.hpp"

namespace server {

// The configured page languages.
struct LanguageSet {
  std::vector<std::string> codes;  // available_languages_config in order, duplicates kept
  std::string default_code = "en";
  fluent::LanguageIdentifier fallback;                            // parsed from "en"
  std::map<std::string, fluent::LanguageIdentifier> identifiers;  // one entry per distinct code
};

// The IP-location database; lookups take turns (one at a time, behind an asynchronous mutex), and a
// waiting request suspends its task, not a thread.
class IpLocationReader {
 public:
  explicit IpLocationReader(ip2location::Database db) : db_(std::move(db)) {}

  // The record of an address text; none when it does not parse or the database does not know it.
  boost::asio::awaitable<std::optional<ip2location::Record>> lookup(std::string_view address) const;

 private:
  // One lookup at a time; the others wait without holding a thread.
  mutable runtime::AsyncMutex mutex_;
  ip2location::Database db_;
};

struct ServerAppState {
  std::shared_ptr<const AppConfig> config;
  std::shared_ptr<const ShellAssets> shell_assets = std::make_shared<const ShellAssets>();
  std::shared_ptr<const LanguageSet> languages;
  std::shared_ptr<const localization::TranslatorMap> translators;
  std::shared_ptr<const IpLocationReader> ip_location;
  std::shared_ptr<const geocode::NominatimClient> geocoder;
  std::shared_ptr<const CountryRepository> country_repository;
  std::shared_ptr<const UserRepository> user_repository;
  std::shared_ptr<const HobbyTranslationRepository> hobby_translation_repository;
  std::shared_ptr<const AdminSessionRepository> admin_sessions;
  std::shared_ptr<const AddOfferSessionRepository> add_offer_sessions;
  std::shared_ptr<const HobbyRepository> hobby_repository;
  std::shared_ptr<nats::JetStream> jetstream;
  std::shared_ptr<const streams::JobPublisher> job_publisher;
  std::shared_ptr<const s3::Client> s3_client;
  // The one HTTP client of the process: the geocoder, the object store and the pipeline's services.
  std::shared_ptr<const httpclient::Client> http_client;
  std::shared_ptr<pg::Pool> pool;
};


// A pool over database_config; opens no connection. TLS verifies the server's certificate against
// the system's roots and its host name.
std::expected<std::shared_ptr<pg::Pool>, AppError> create_database_pool(boost::asio::any_io_executor executor,
                                                                      const DatabaseConfig& config, bool tls);

// The languages of available_languages_config; fails with the first code that does not parse.
std::expected<LanguageSet, std::string> build_language_set(const std::vector<std::string>& codes);

// Builds the state in order: IP-location reader, languages, translators, pool, repositories, job
// stream and publisher, the two session buckets, the object-store client. Every failure is returned with
// the step that failed; start-up treats each as a fatal stop.
struct StateBuildError {
  std::string step;
  std::string error;
};
boost::asio::awaitable<std::expected<ServerAppState, StateBuildError>> build_server_app_state(
    std::shared_ptr<const AppConfig> config, NatsClient nats, std::shared_ptr<runtime::BlockingPool> blocking);

}  // namespace server
