/*
 * Runs the SQL statements behind the repositories as coroutines and turns each outcome into a
 * value or a typed error. The usual path is to take or receive a connection, await a statement
 * from queries, and pass its result through db or db_done, which add the location to a database
 * error. Names looked up by hobby id go through an in-memory cache first, and a listing has its H3
 * cells computed before its insert is sent. Arguments are references and views which a lazily
 * started coroutine reads later, so the caller must keep them alive until the awaitable has
 * finished.
 */
#include "repositories/sql_repositories.hpp"

#include "lib/h3/h3.hpp"
#include "lib/sanitize/sanitize.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <unordered_map>

#include "queries/deletes.hpp"
#include "queries/inserts.hpp"
#include "queries/selects.hpp"
#include "queries/statements.hpp"
#include "queries/updates.hpp"
#include "repositories/uuid_text.hpp"

namespace server {

using boost::asio::awaitable;

namespace {

// Takes a connection from the pool or returns the located pool error from the calling operation.
#define MW_POOL_CONNECTION(conn, from)                                                    \
  auto conn##_got = co_await (from)->get();                                               \
  if (!conn##_got) co_return std::unexpected(DbRepositoryError::pool(conn##_got.error())); \
  pg::PooledConnection& conn = *conn##_got

// Hands on the value of a statement that returns rows, or wraps its error with the location. The
// value is moved out of the result, so rows are not copied on their way to the caller.
template <class T>
RepoResult<T> db(pg::Result<T>&& r, Location location = Location::here()) {
  if (!r) return std::unexpected(DbRepositoryError::database(std::move(r.error()), std::move(location)));
  return std::move(*r);
}

// For statements run for their effect. The count of affected rows is dropped, so a statement that
// touched no row is a success here; a caller who needs to know must read the row back, as
// hobby_translation_insert_and_verify does.
RepoResult<void> db_done(pg::Result<std::uint64_t>&& r, Location location = Location::here()) {
  if (!r) return std::unexpected(DbRepositoryError::database(std::move(r.error()), std::move(location)));
  return {};
}

}  // namespace

// ---- user

awaitable<RepoResult<std::optional<queries::UserRow>>> UserRepository::user_find_by_id(std::string_view id) const {
  // The macro leaves conn_got in the coroutine's frame, so the connection stays held until the
  // statement has been awaited and its result converted. A missing user is an empty optional, not
  // an error.
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(co_await queries::select_user_by_id(conn, id).opt());
}

awaitable<RepoResult<void>> UserRepository::user_insert(const queries::UserRow& u) const {
  MW_POOL_CONNECTION(conn, pool_);
  co_return db_done(co_await queries::insert_user(conn, u.id, u.first_name, u.last_name, u.last_log_in,
                                                  u.display_name, u.notify_by_email, u.user_name, u.email)
                        .execute());
}

awaitable<RepoResult<void>> UserRepository::user_update(const queries::UserRow& u) const {
  MW_POOL_CONNECTION(conn, pool_);
  // The id comes last here but first in insert_user. The arguments go by position and several are
  // strings, so a swap could pass the compiler unnoticed.
  co_return db_done(co_await queries::update_user(conn, u.first_name, u.last_name, u.last_log_in, u.display_name,
                                                  u.notify_by_email, u.user_name, u.email, u.id)
                        .execute());
}

// ---- hobby

awaitable<RepoResult<std::optional<boost::uuids::uuid>>> HobbyRepository::hobby_find_by_id(
    const boost::uuids::uuid& id) const {
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(co_await queries::select_hobby_by_id(conn, id).opt());
}

// Same lookup on the caller's connection: inside an open transaction it also sees the rows that
// transaction has written and not yet committed, which a pool connection would not.
awaitable<RepoResult<std::optional<boost::uuids::uuid>>> HobbyRepository::hobby_find_by_id(
    pg::Client& client, const boost::uuids::uuid& id) {
  co_return db(co_await queries::select_hobby_by_id(client, id).opt());
}

awaitable<RepoResult<void>> HobbyRepository::hobby_insert(pg::Client& client, const boost::uuids::uuid& id) {
  co_return db_done(co_await queries::insert_hobby(client, id).execute());
}

// ---- country

awaitable<RepoResult<std::optional<std::string>>> CountryRepository::country_find_by_code(
    std::string_view code) const {
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(co_await queries::select_country_by_code(conn, code).opt());
}

awaitable<RepoResult<void>> CountryRepository::country_insert(std::string_view code) const {
  MW_POOL_CONNECTION(conn, pool_);
  // The raw result is kept so that its SQLSTATE can be looked at first; db_done would already have
  // turned a unique violation into a repository error.
  auto r = co_await queries::insert_country(conn, code).execute();
  // Two requests may find the country missing at the same time; the second insert then meets the first.
  if (!r && r.error().is_sqlstate(pg::unique_violation)) co_return RepoResult<void>{};
  co_return db_done(std::move(r));
}

// ---- translation provider

awaitable<RepoResult<std::optional<std::string>>> TranslationProviderRepository::translation_provider_find_language_code(
    std::string_view provider_id, std::string_view language_code) const {
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(co_await queries::select_provider_language_code(conn, provider_id, language_code).opt());
}

// Runs the statement of the pool overload on the connection given, for callers already in a
// transaction.
awaitable<RepoResult<std::optional<std::string>>> TranslationProviderRepository::translation_provider_find_language_code(
    pg::Client& client, std::string_view provider_id, std::string_view language_code) {
  co_return db(co_await queries::select_provider_language_code(client, provider_id, language_code).opt());
}

// ---- hobby translation

std::string like_escape(std::string_view text) {
  std::string out;
  // Room for four escapes before the string has to grow; more are still handled, at the cost of a
  // reallocation.
  out.reserve(text.size() + 4);
  for (char c : text) {
    // The backslash must be escaped as well, or one typed before a wildcard would change its
    // meaning. The text 50%_a becomes 50\%\_a, which LIKE reads as five plain characters.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

awaitable<RepoResult<std::vector<HobbyTranslationRepository::NameRow>>>
HobbyTranslationRepository::hobby_translation_search_by_prefix(std::string_view search,
                                                               std::string_view language_code) const {
  // Names are stored cleaned ("Rock & roll" as "Rock &amp; roll"), so the text typed is written as
  // the cleaner writes text before it is compared; not trimmed, a prefix may end in a blank. A name
  // that was never cleaned (seed data, a translation) is still found by the text as typed.
  // Most texts read the same both ways: then the one-pattern statement runs.
  const std::string stored = like_escape(sanitize::clean_text(search)) + "%", typed = like_escape(search) + "%";
  MW_POOL_CONNECTION(conn, pool_);
  // Cleaning comes before escaping in both patterns, and the closing % is added last so that it
  // stays a wildcard. Typing "Rock &" gives "Rock &amp;%" and "Rock &%", which differ, so the
  // statement with two patterns runs; "Rock" gives "Rock%" twice and needs one. An empty search
  // leaves the typed pattern as a bare %, which matches any text.
  if (stored == typed)
    co_return db(co_await queries::search_hobby_translations_by_prefix(conn, stored, language_code).all());
  co_return db(co_await queries::search_hobby_translations_by_either_prefix(conn, stored, typed, language_code).all());
}

// Cache of names by hobby and language. The map answers lookups and the queue says what to drop
// next; both are changed under the one mutex. Each name in the map has a queue entry with the same
// key and time, while the queue may also hold older entries of a name that was kept again.
struct HobbyTranslationRepository::Names {
  using Clock = std::chrono::steady_clock;
  struct Kept {
    Row row;
    Clock::time_point until;
  };
  // Every name is kept for the same time, so the order of keeping is the order of expiry.
  struct Keeping {
    std::string key;
    Clock::time_point until;
  };

  explicit Names(NameCache o) : options(o) {}

  // Returns a copy, so the caller holds nothing of the map once the lock is released. An expired
  // name counts as missing but is left in place; removing it is the work of keep.
  std::optional<Row> find(const uuid& hobby_id, std::string_view language_code) {
    std::lock_guard lock(mutex);
    auto it = kept.find(key(hobby_id, language_code));
    if (it == kept.end() || it->second.until <= Clock::now()) return std::nullopt;
    return it->second.row;
  }

  void keep(const uuid& hobby_id, std::string_view language_code, const Row& row) {
    // Zero for either option turns the cache off. Without this test a bound of zero would still
    // let one name in, because the loop below stops at an empty queue and the insert follows
    // regardless.
    if (options.names_kept == 0 || options.name_ttl <= std::chrono::milliseconds::zero()) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    // The expired go from the front; past the bound the oldest goes too. Each name is dropped once
    // for being kept once, so an insert costs constant time on the whole.
    while (!order.empty() && (order.front().until <= now || kept.size() >= options.names_kept)) drop_oldest();
    // The loop has left fewer than names_kept names in the map, so this insert cannot pass the
    // bound. With a bound of 2 and A and B kept, keeping C first drops A and then stores C, which
    // makes two again.
    std::string k = key(hobby_id, language_code);
    const auto until = now + options.name_ttl;
    // The queue takes a copy of the key before the map takes the key itself by move. Both get the
    // same time, which is how drop_oldest later recognises the entry that belongs to the name in
    // the map.
    order.push_back(Keeping{k, until});
    kept.insert_or_assign(std::move(k), Kept{row, until});
  }

  // A name kept again since (two pages missed it at once) stays with its later time.
  void drop_oldest() {
    // Needs the mutex held and a queue that is not empty. With a ttl of 10 s, a name kept at 0 s
    // and again at 2 s has queue entries for 10 and 12 and a map time of 12: dropping the first
    // leaves the name alone, dropping the second erases it. If both times were equal, the first
    // drop erases the name and the second finds nothing.
    auto it = kept.find(order.front().key);
    if (it != kept.end() && it->second.until == order.front().until) kept.erase(it);
    order.pop_front();
  }

  // The raw 16 bytes of the UUID followed by the language code. The first part has a fixed length,
  // so no separator is needed to keep two pairs from giving the same key.
  static std::string key(const uuid& hobby_id, std::string_view language_code) {
    std::string k(hobby_id.begin(), hobby_id.end());
    k += language_code;
    return k;
  }

  // Never changes after construction, so it may be read without the lock, as keep does.
  const NameCache options;
  std::mutex mutex;
  std::unordered_map<std::string, Kept> kept;
  std::deque<Keeping> order;
};

// The cache sits behind a shared pointer, so copies of a repository share the same names, and the
// const lookup can still fill it.
HobbyTranslationRepository::HobbyTranslationRepository(std::shared_ptr<pg::Pool> pool, NameCache cache)
    : pool_(std::move(pool)), names_(std::make_shared<Names>(cache)) {}

awaitable<RepoResult<std::optional<HobbyTranslationRepository::Row>>>
HobbyTranslationRepository::hobby_translation_find_by_hobby_id(const uuid& hobby_id,
                                                               std::string_view language_code) const {
  // A hit returns before a connection is taken, so it does not wait for the pool. The cache's lock
  // is released inside find and is not held across any co_await.
  if (auto kept = names_->find(hobby_id, language_code)) co_return std::move(kept);
  MW_POOL_CONNECTION(conn, pool_);
  auto found = co_await hobby_translation_find_by_hobby_and_language(conn, hobby_id, language_code);
  // Errors and missing names are not kept: a failed call is tried again the next time, and a name
  // added later shows at once.
  if (found && *found) names_->keep(hobby_id, language_code, **found);
  co_return found;
}

awaitable<RepoResult<std::optional<HobbyTranslationRepository::Row>>>
HobbyTranslationRepository::hobby_translation_find_by_hobby_and_language(pg::Client& client, const uuid& hobby_id,
                                                                         std::string_view language_code) {
  // A hobby may hold several names in one language; read them all and take the most used one.
  auto rows = db(co_await queries::select_hobby_translation_by_hobby_and_language(client, hobby_id, language_code).all());
  // The error already carries its location from db, so it is passed on as it is.
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Without this test min_element would return the end iterator and the dereference below would be
  // undefined behaviour.
  if (rows->empty()) co_return std::optional<Row>{};
  // The smallest element under this order is the one wanted: higher usage sorts first, then the
  // lower name. Of Schach 9, Ajedrez 9 and Chess 5, Chess falls out by usage and Ajedrez wins the
  // tie. The tie rule keeps the answer independent of the order in which the rows arrive.
  auto best = std::min_element(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
    if (a.usage_count != b.usage_count) return a.usage_count > b.usage_count;
    return a.name < b.name;
  });
  co_return std::optional<Row>(std::move(*best));
}

awaitable<RepoResult<std::vector<HobbyTranslationRepository::Row>>>
HobbyTranslationRepository::hobby_translation_random_sample(std::string_view language_code, std::uint8_t count) const {
  // The count is at most 255 by its type and is widened for the statement's 64-bit parameter.
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(
      co_await queries::select_random_hobby_translations(conn, language_code, static_cast<std::int64_t>(count)).all());
}

awaitable<RepoResult<std::vector<HobbyTranslationRepository::NameRow>>>
HobbyTranslationRepository::hobby_translation_list_by_language(std::string_view language_code) const {
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(co_await queries::select_hobby_translations_by_language(conn, language_code).all());
}

awaitable<RepoResult<std::vector<HobbyTranslationRepository::NameRow>>>
HobbyTranslationRepository::hobby_translation_list_other_languages(std::string_view language_code) const {
  MW_POOL_CONNECTION(conn, pool_);
  co_return db(co_await queries::select_hobby_translations_other_languages(conn, language_code).all());
}

awaitable<RepoResult<std::optional<HobbyTranslationRepository::Row>>>
HobbyTranslationRepository::hobby_translation_find_with_usage(pg::Client& client, const uuid& hobby_id,
                                                              std::string_view language_code) {
  co_return db(co_await queries::select_hobby_translation_with_usage(client, hobby_id, language_code).opt());
}

awaitable<RepoResult<std::optional<HobbyTranslationRepository::Row>>>
HobbyTranslationRepository::hobby_translation_find_most_used_by_name(pg::Client& client, std::string_view name,
                                                                     std::string_view language_code) {
  co_return db(co_await queries::select_most_used_hobby_translation_by_name(client, name, language_code).opt());
}

awaitable<RepoResult<std::optional<HobbyTranslationRepository::NameRow>>>
HobbyTranslationRepository::hobby_translation_find_by_name(pg::Client& client, std::string_view name,
                                                           std::string_view language_code) {
  co_return db(co_await queries::select_hobby_translation_by_name(client, name, language_code).opt());
}

awaitable<RepoResult<std::vector<queries::HobbyNameMatchRow>>>
HobbyTranslationRepository::hobby_translation_search_similar(pg::Client& client, std::string_view language_code,
                                                             std::string_view name) {
  co_return db(co_await queries::search_hobby_translations_by_similarity(client, language_code, name).all());
}

awaitable<RepoResult<bool>> HobbyTranslationRepository::hobby_translation_exists(pg::Client& client,
                                                                                 const uuid& hobby_id,
                                                                                 std::string_view language_code,
                                                                                 std::string_view name) {
  co_return db(co_await queries::select_hobby_translation_exists(client, hobby_id, language_code, name).one());
}

// A name that does not exist is not reported, since db_done ignores how many rows were updated.
awaitable<RepoResult<void>> HobbyTranslationRepository::hobby_translation_increment_usage(
    pg::Client& client, const uuid& hobby_id, std::string_view language_code, std::string_view name) {
  co_return db_done(co_await queries::increment_hobby_translation_usage(client, hobby_id, language_code, name).execute());
}

// The starting count matters for which name is shown: the lookup by hobby prefers the higher
// count, so a name put in with 0 gives way to one that has been used even once.
awaitable<RepoResult<void>> HobbyTranslationRepository::hobby_translation_insert(pg::Client& client,
                                                                                 const uuid& hobby_id,
                                                                                 std::string_view language_code,
                                                                                 std::string_view name,
                                                                                 std::int64_t usage_count) {
  co_return db_done(
      co_await queries::insert_hobby_translation(client, hobby_id, language_code, name, usage_count).execute());
}

awaitable<RepoResult<void>> HobbyTranslationRepository::hobby_translation_insert_translation(
    pg::Client& client, const uuid& hobby_id, std::string_view language_code, std::string_view name) {
  // A translation starts unused, unlike the name in hobby_translation_insert_and_verify, which
  // starts with one use.
  co_return co_await hobby_translation_insert(client, hobby_id, language_code, name, 0);
}

awaitable<RepoResult<bool>> HobbyTranslationRepository::hobby_translation_insert_and_verify(
    pg::Client& client, const uuid& hobby_id, std::string_view language_code, std::string_view name) {
  // Success of the insert alone does not say who owns the name, so the pair is read back on the
  // same connection, where the caller's uncommitted rows are visible. No row, or a row of another
  // hobby, gives false; just a failed statement gives an error.
  if (auto r = co_await hobby_translation_insert(client, hobby_id, language_code, name, 1); !r)
    co_return std::unexpected(std::move(r.error()));
  auto found = co_await hobby_translation_find_by_name(client, name, language_code);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return found->has_value() && (*found)->hobby_id == hobby_id;
}

// ---- listing

NonCommercialListingRepository::NonCommercialListingRepository()
    : cell_([](double lat, double lng, int res) -> std::uint64_t {
        // The caller has checked that both are finite, and the resolutions are in range.
        return h3::lat_lng_to_cell(lat, lng, res).value_or(0);
      }) {}

// Gives one cell per resolution from 3 to 8, six in all and in that order, so the first entry is
// the coarsest. The limits themselves, such as latitude 90 or longitude -180, are accepted.
std::expected<std::vector<std::int64_t>, NonCommercialListingError> NonCommercialListingRepository::cells(
    const NonCommercialListing& l) const {
  // NaN passes the range check and is caught as not finite below.
  if (l.latitude < -90.0 || l.latitude > 90.0 || l.longitude < -180.0 || l.longitude > 180.0)
    return std::unexpected(NonCommercialListingError::invalid_coordinate_range());
  // H3 works in radians: latitude 90 becomes about 1.5708, and longitude -180 becomes about
  // -3.1416.
  const double lat = l.latitude * std::numbers::pi / 180.0;
  const double lng = l.longitude * std::numbers::pi / 180.0;
  // Infinities have failed the range check already, so it is NaN that ends here. Latitude is
  // tested first and is the one named when both are NaN.
  if (!std::isfinite(lat))
    return std::unexpected(NonCommercialListingError::invalid_lat_lng("latitude is not a finite number"));
  if (!std::isfinite(lng))
    return std::unexpected(NonCommercialListingError::invalid_lat_lng("longitude is not a finite number"));
  std::vector<std::int64_t> out;
  // PostgreSQL has no unsigned 64-bit integer, so the index is stored as a signed one; the cast
  // keeps its bits.
  for (int res = min_resolution; res <= max_resolution; ++res)
    out.push_back(static_cast<std::int64_t>(cell_(lat, lng, res)));
  return out;
}

awaitable<std::expected<void, NonCommercialListingRepository::CommittedInsertError>>
NonCommercialListingRepository::non_commercial_insert_listing_committed(pg::Client& connection,
                                                                        const NonCommercialListing& l) const {
  using Stage = pg::PipelinedTransactionError::Stage;
  // The local variable hides the method of the same name, hence the explicit this.
  auto cells = this->cells(l);
  // Nothing has been sent at this point, yet the stage reads as statement; the error itself tells
  // a bad point from a database failure.
  if (!cells) co_return std::unexpected(CommittedInsertError{Stage::statement, std::move(cells.error())});
  auto insert = queries::insert_noncommercial_listing(connection, l.id, l.hobby_id, l.user_id, l.country_code, l.title,
                                                      l.offer_text, l.offer_image, l.language_code, l.latitude,
                                                      l.longitude, *cells, l.region, l.city);
  // The insert, its cells and this array are locals of the coroutine, so they live on until the
  // pipelined transaction has been awaited.
  const pg::PipelinedStatement statements[] = {insert.statement()};
  auto r = co_await pg::run_pipelined_transaction(connection, statements);
  if (!r)
    co_return std::unexpected(CommittedInsertError{r.error().stage, NonCommercialListingError::database(r.error().error)});
  co_return std::expected<void, CommittedInsertError>{};
}

// ---- moderation failures

awaitable<RepoResult<void>> ModerationFailedRepository::moderation_failed_offer_insert(
    pg::Client& client, std::string_view job_id, std::string_view reason, const boost::json::value& payload) {
  // Parsed before anything is sent, so a bad job id leaves the connection untouched. Plain,
  // hyphenated, braced and urn:uuid: forms are all accepted by parse_uuid.
  auto id = parse_uuid(job_id);
  if (!id) co_return std::unexpected(ModerationFailedError::uuid_parse(std::move(id.error())));
  // The converted reason and payload are named locals rather than temporaries, so they outlast the
  // await below.
  const std::string stored_reason = pg::storable_text(reason);
  const boost::json::value stored_payload = pg::storable_json(payload);
  // The order has to match the parameters of the statement text: id, reason, payload.
  const std::vector<pg::Param> params{*id, stored_reason, stored_payload};
  auto r = co_await client.execute_text(queries::text::insert_moderation_failed_offer, params);
  if (!r) co_return std::unexpected(ModerationFailedError::database(std::move(r.error())));
  co_return RepoResult<void>{};
}

}  // namespace server
