/*
 * Builds the shared state in dependency order: later steps use handles made by earlier ones, such
 * as the translators from the parsed languages, the repositories from the pool and the session
 * stores from the JetStream context. The first step that fails ends the build with its name and
 * error text, and the partly filled state is dropped. Creating the pool does not prove that the
 * database answers, whereas the job stream needs a reply from NATS before the build can go on.
 */
#include "state/app_state.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "lib/log/log.hpp"

namespace server {
namespace asio = boost::asio;

asio::awaitable<std::optional<ip2location::Record>> IpLocationReader::lookup(std::string_view address) const {
  // The guard lives until the coroutine returns, so the record is taken out before the next lookup
  // starts. The address is a view kept across this wait, so the caller must keep its text alive
  // until the lookup ends.
  const runtime::AsyncMutex::Guard held = co_await mutex_.lock();
  auto record = db_.lookup(address);
  if (!record) co_return std::nullopt;
  co_return std::move(*record);
}

std::expected<std::shared_ptr<pg::Pool>, AppError> create_database_pool(asio::any_io_executor executor,
                                                                      const DatabaseConfig& config, bool tls) {
  pg::ConnectOptions connect;
  connect.host = config.host;
  connect.port = config.port;
  connect.dbname = config.db_name;
  connect.user = config.user;
  connect.password = config.password;
  connect.tls = tls;
  // Pool creation reports failure by throwing; the catch turns that into an error value, so the
  // state builder can handle it like its other failed steps.
  try {
    return pg::Pool::create(std::move(executor), std::move(connect));
  } catch (const std::exception& e) {
    return std::unexpected(AppError(AppError::DatabasePoolCreateError{
        PoolCreateError{PoolCreateError::Kind::Build, e.what()}, Location::here()}));
  }
}

std::expected<LanguageSet, std::string> build_language_set(const std::vector<std::string>& codes) {
  LanguageSet set;
  set.codes = codes;
  for (const auto& code : codes) {
    auto id = fluent::parse_language_identifier(code);
    if (!id)
      return std::unexpected(fmt::format("ParseError {{ source: InvalidLanguage, location: {} }} for \"{}\"",
                                         Location::here().debug(), code));
    // emplace leaves an existing entry alone, so a repeated code is parsed again but stored once:
    // "en", "de", "en" gives three codes and two identifiers.
    set.identifiers.emplace(code, std::move(*id));
  }
  // Set whatever the configuration holds, so even an empty list of codes yields a usable fallback.
  // The dereference relies on this literal parsing.
  set.fallback = *fluent::parse_language_identifier("en");
  return set;
}

asio::awaitable<std::expected<ServerAppState, StateBuildError>> build_server_app_state(
    std::shared_ptr<const AppConfig> config, NatsClient nats, std::shared_ptr<runtime::BlockingPool> blocking) {
  // This only makes the error value; a failing step must still co_return it to stop the build.
  auto fail = [](std::string step, std::string error) { return std::unexpected(StateBuildError{std::move(step), std::move(error)}); };
  auto executor = co_await asio::this_coro::executor;
  ServerAppState state;
  // Copied, not moved, because the steps below keep reading config.
  state.config = config;
  state.shell_assets = std::make_shared<const ShellAssets>(shell_assets_from(*config));

  // 1. IP-location reader.
  auto db = ip2location::Database::open(config->ip2loc_db_path);
  if (!db) {
    logging::logger("server")->error("Cannot open the IP-location database {} (ip2loc_db_path): {}",
                                     config->ip2loc_db_path, db.error());
    co_return fail("opening the IP-location database", db.error());
  }
  state.ip_location = std::make_shared<const IpLocationReader>(std::move(*db));

  // 2. Languages.
  auto languages = build_language_set(config->available_languages_config);
  if (!languages) co_return fail("parsing the configured languages", languages.error());
  auto shared_languages = std::make_shared<const LanguageSet>(std::move(*languages));
  state.languages = shared_languages;

  // 3. One translator per distinct code.
  std::vector<std::string> distinct;
  // Taking the map's keys instead of the code list drops repeats; the translators are therefore
  // built in the keys' sorted order, not in configuration order.
  for (const auto& [code, id] : shared_languages->identifiers) distinct.push_back(code);
  auto translators = localization::build_translators(distinct);
  if (!translators) co_return fail("building the translators", translators.error());
  state.translators = std::make_shared<const localization::TranslatorMap>(std::move(*translators));

  // 4. Geocoder, on one HTTP client for the process; its calls share one bound, whichever
  // listener asks.
  auto http = std::make_shared<const httpclient::Client>(executor);
  state.http_client = http;
  auto bounds = geocode::geocoder_bounds_from_env();
  // A bound that cannot be read from the environment stops the start instead of falling back to a
  // default here.
  if (!bounds) co_return fail("reading the geocoder call bounds", bounds.error());
  // The gate belongs to this one client, which copies of the state share. A second client given
  // its own gate would add a separate allowance of calls.
  state.geocoder = geocode::NominatimClient::from_config(
      http, config->mapsco_config,
      std::make_shared<runtime::CallGate>(*bounds, geocode::NominatimClient::longest_gate_wait));

  // 5. The state pool: TLS unless Dev.
  auto pool = create_database_pool(executor, config->database_config, config->environment_config != EnvironmentType::Dev);
  // Passing this check means only that a pool object exists; a refused login shows when a
  // connection is first taken.
  if (!pool) co_return fail("creating the database pool", pool.error().debug());
  state.pool = *pool;

  // 6. Repositories over it.
  state.country_repository = std::make_shared<const CountryRepository>(state.pool);
  state.user_repository = std::make_shared<const UserRepository>(state.pool);
  state.hobby_translation_repository = std::make_shared<const HobbyTranslationRepository>(state.pool);
  state.hobby_repository = std::make_shared<const HobbyRepository>(state.pool);

  // 7. The job stream; an existing stream with other settings is refused by the server.
  auto js = nats::JetStream::make(nats, blocking);
  if (!js) co_return fail("making the JetStream context", AppError::nats(fmt::format("Failed to create 'Jobs' stream: {}", js.error().text)).debug());
  // Adding a stream that already exists with identical settings succeeds in JetStream, so an
  // ordinary restart passes here.
  if (auto stream = co_await (*js)->add_stream(jobs_stream_config()); !stream) {
    // Nobody answers the JetStream API of a server started without it.
    const std::string hint =
        stream.error().status == NATS_NO_RESPONDERS
            ? ": the NATS server has no JetStream; run nats-server with -js (or a jetstream block in its configuration)"
            : "";
    co_return fail(
        "creating the job stream",
        AppError::nats(fmt::format("Failed to create 'Jobs' stream: {}{}", stream.error().text, hint)).debug());
  }

  // 8. Job publisher.
  state.jetstream = *js;
  state.job_publisher = std::make_shared<const streams::JobPublisher>(*js);

  // 9, 10. The session buckets.
  const int replicas = static_cast<int>(std::max<std::uint64_t>(config->nats_config.replicas, 1));
  // A bucket left by an earlier start with other settings is refused: the error names the bucket,
  // the settings that asked for it and those it was stored with.
  const auto refused = [&](std::string& source, std::string_view bucket, std::string_view lifetime_key,
                           std::uint64_t lifetime) -> asio::awaitable<void> {
    // JetStream keeps a key-value bucket in a stream named "KV_" plus the bucket name, so the
    // stored settings are read from that stream. Both texts stay "unknown" when it cannot be read,
    // for example because the bucket was never created.
    std::string stored_lifetime = "unknown", stored_replicas = "unknown";
    if (auto info = co_await (*js)->stream_info(fmt::format("KV_{}", bucket))) {
      // Converted to minutes to compare with the configured lifetime; the cast drops the
      // remainder, so 90 seconds would read as 1.
      stored_lifetime = std::to_string(std::chrono::duration_cast<std::chrono::minutes>(info->max_age).count());
      stored_replicas = std::to_string(info->replicas);
    }
    // The old source is formatted before the assignment replaces it, so the original cause stays
    // at the end of the text. The replica count shown is the configured one: a setting of 0 asks
    // for 1 replica but is printed as 0.
    source = fmt::format("bucket \"{}\" with {} = {} (stored: {}), nats_config.replicas = {} (stored: {}): {}", bucket,
                         lifetime_key, lifetime, stored_lifetime, config->nats_config.replicas, stored_replicas, source);
  };
  auto admin = co_await AdminSessionRepository::create(*js, config->admin_area_config.session_timeout_minutes, replicas);
  if (!admin) {
    // Must finish before debug() is called below, because it rewrites the error's source in place.
    // It runs for every creation failure, not just for conflicting settings.
    co_await refused(admin.error().source, AdminSessionRepository::bucket_name, "admin_area_config.session_timeout_minutes",
                     config->admin_area_config.session_timeout_minutes);
    co_return fail("creating the admin session store", admin.error().debug());
  }
  state.admin_sessions = std::move(*admin);
  auto drafts = co_await AddOfferSessionRepository::create(*js, config->add_offer_session_config.ttl_minutes, replicas);
  if (!drafts) {
    co_await refused(drafts.error().source, AddOfferSessionRepository::bucket_name, "add_offer_session_config.ttl_minutes",
                     config->add_offer_session_config.ttl_minutes);
    co_return fail("creating the add-offer session store", drafts.error().debug());
  }
  state.add_offer_sessions = std::move(*drafts);

  // 11. Object-store client: the configured values, then the standard environment variables.
  const S3Config& s3c = config->s3_config;
  // Uses the same HTTP client as the geocoder. The third credential field is left empty, so the
  // configuration supplies nothing for it.
  state.s3_client = std::make_shared<const s3::Client>(
      http, s3::resolve_settings({s3c.endpoint, s3c.region, {s3c.access_key_id, s3c.secret_access_key, {}},
                                  s3c.force_path_style}));
  co_return state;
}

}  // namespace server
