/*
 * Runs the SQL repositories against a scratch PostgreSQL database and checks what they store,
 * which errors they return, and when a remembered name is used in place of a query. Before each
 * test the fixture empties the tables, adds two hobbies and opens a new pool. Some calls take a
 * connection from a pool themselves; others run on the connection or transaction the test hands
 * them. scalar() reads results back with plain SQL, apart from the repository code. The last test
 * covers UUID text parsing and needs no database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/string_generator.hpp>
#include <cmath>

#include "apperror/app_error.hpp"
#include "queries/selects.hpp"
#include "repositories/sql_repositories.hpp"
#include "repositories/uuid_text.hpp"
#include "tests/pg/scratch_database.hpp"

namespace asio = boost::asio;
using boost::asio::awaitable;
using namespace server;

namespace {

boost::uuids::uuid U(const char* s) { return boost::uuids::string_generator()(s); }
const auto hobby_a = U("aaaaaaaa-0000-4000-8000-000000000001");
const auto hobby_b = U("bbbbbbbb-0000-4000-8000-000000000002");

class Repositories : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new pgtest::ScratchDatabase("repos"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  void SetUp() override {
    // CASCADE is needed because PostgreSQL refuses to truncate a table that an unlisted table
    // references. The two hobbies go back in because the tests' translation rows use their ids.
    db->exec(
        "TRUNCATE noncommercial_listing, moderation_failed_offers, hobby_translation, hobby, country, language, "
        "translation_provider_language_code, \"user\", graph_flow_sessions CASCADE;"
        "INSERT INTO hobby VALUES ('aaaaaaaa-0000-4000-8000-000000000001'), ('bbbbbbbb-0000-4000-8000-000000000002')");
    // A new pool for each test starts without connections or prepared statements from the test
    // before. It is declared after io, so it is released first, while the context it runs on still
    // exists.
    pool = pg::Pool::create(io.get_executor(), db->options(), pg::PoolOptions{2, std::nullopt});
  }
  template <class T>
  T run(awaitable<T> t) {
    return pgtest::run(io, std::move(t));
  }
  // Returns the first column of the last row, or -1 when the query yields no rows. A failed
  // prepare or query throws instead of returning -1. It takes a connection from pool, so with a
  // pool of one the caller must not be holding that connection.
  std::int64_t scalar(std::string_view sql) {
    std::int64_t out = -1;
    // The coroutine reaches sql and out through the lambda object, a temporary that lasts until
    // this full expression ends, so the coroutine has to finish before run() returns.
    pgtest::run(io, [&]() -> awaitable<void> {
      auto c = co_await pool->get();
      auto st = co_await c->prepare(sql);
      if (!st) throw std::runtime_error(st.error().text());
      auto r = co_await c->query_raw(**st, {}, [&](const pg::RowView& row) -> pg::Result<void> {
        out = row.get<std::int64_t>(0).value();
        return {};
      });
      if (!r) throw std::runtime_error(r.error().text());
    }());
    return out;
  }
  static inline pgtest::ScratchDatabase* db = nullptr;
  asio::io_context io;
  std::shared_ptr<pg::Pool> pool;
};

TEST_F(Repositories, ErrorsCarryTheirLocationInDebugOnly) {
  auto options = db->options();
  options.port = 1;
  auto dead = pg::Pool::create(io.get_executor(), options, pg::PoolOptions{1, std::nullopt});
  UserRepository users(dead);
  CountryRepository countries(dead);
  HobbyTranslationRepository names(dead);
  TranslationProviderRepository provider(dead);
  std::vector<std::pair<const char*, LocatedErrorPtr>> errors;
  errors.emplace_back("user_find_by_id", std::move(run(users.user_find_by_id("u")).error()));
  errors.emplace_back("country_insert", std::move(run(countries.country_insert("es")).error()));
  errors.emplace_back("search_by_prefix", std::move(run(names.hobby_translation_search_by_prefix("a", "en")).error()));
  errors.emplace_back("find_by_hobby_id", std::move(run(names.hobby_translation_find_by_hobby_id(hobby_a, "en")).error()));
  errors.emplace_back(
      "find_language_code",
      std::move(run(provider.translation_provider_find_language_code(nlpcloud_provider_id, "en")).error()));
  for (const auto& [name, e] : errors) {
    ASSERT_TRUE(e) << name;
    auto* db_error = e->as<DbRepositoryError>();
    ASSERT_NE(db_error, nullptr) << name;
    EXPECT_EQ(db_error->kind(), DbRepositoryError::Kind::DatabasePoolError) << name;
    EXPECT_TRUE(e->display().starts_with("Database pool error: could not connect: ")) << e->display();
    // display() leaves the location out, while debug() carries it. The file checked is the
    // repository source, so the location is recorded there and not in the pool code where the
    // failure began.
    EXPECT_EQ(e->display().find("Location"), std::string::npos) << name;
    EXPECT_TRUE(e->debug().starts_with("DatabasePoolError { source: PoolError { kind: Connect, message: "))
        << e->debug();
    EXPECT_EQ(e->location().file, "server/src/repositories/sql_repositories.cpp") << name;
    EXPECT_NE(e->debug().find(e->location().debug()), std::string::npos) << e->debug();
    EXPECT_EQ(e->as<ModerationFailedError>(), nullptr);
  }

  UserRepository live(pool);
  queries::UserRow u{"u1", "Ann", std::nullopt, pg::Timestamp{}, "Ann", true, std::nullopt, std::nullopt};
  ASSERT_TRUE(run(live.user_insert(u)));
  auto dup = run(live.user_insert(u));
  ASSERT_FALSE(dup);
  auto* e = dup.error()->as<DbRepositoryError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind(), DbRepositoryError::Kind::DatabaseError);
  EXPECT_TRUE(e->database_source()->is_sqlstate("23505"));
  EXPECT_TRUE(e->display().starts_with("Database error: server error 23505: duplicate key")) << e->display();
  EXPECT_TRUE(e->debug().starts_with("DatabaseError { source: Error { kind: Server, sqlstate: \"23505\""))
      << e->debug();

  // A repository error goes into AppError as it is, with both of its texts.
  const std::string display = e->display(), debug = e->debug();
  // e points into the object handed over here, so both texts were copied out first and e is not
  // used afterwards.
  const auto app = server::AppError::repository(std::move(dup.error()));
  EXPECT_EQ(app.display(), "Repository error: " + display);
  EXPECT_NE(app.debug().find("repo_error: " + debug), std::string::npos) << app.debug();
}

TEST_F(Repositories, UserFindInsertUpdate) {
  UserRepository users(pool);
  EXPECT_FALSE(run(users.user_find_by_id("u1")).value());
  queries::UserRow u{"u1", "Ann", std::nullopt, pg::Timestamp{std::chrono::microseconds(1'700'000'000'000'000)},
                     "Ann", false, "ann", "ann@example.org"};
  ASSERT_TRUE(run(users.user_insert(u)));
  EXPECT_EQ(run(users.user_find_by_id("u1")).value(), u);
  u.last_name = "Lee";
  u.display_name = "Ann Lee";
  // Clearing the email checks that an update writes NULL over a stored value instead of leaving it
  // in place.
  u.email.reset();
  u.last_log_in += std::chrono::hours(1);
  ASSERT_TRUE(run(users.user_update(u)));
  EXPECT_EQ(run(users.user_find_by_id("u1")).value(), u);
}

TEST_F(Repositories, CountryInsertedByAConcurrentRequestCountsAsInserted) {
  // Sixteen inserts of one code run on four threads over several connections, so more than one can
  // find the row absent and try to insert it. A request that loses that race must still report
  // success.
  asio::thread_pool threads(4);
  auto shared = pg::Pool::create(threads.get_executor(), db->options(), pg::PoolOptions{8, std::nullopt});
  CountryRepository countries(shared);
  std::atomic<int> ok{0}, failed{0};
  for (int i = 0; i < 16; ++i)
    asio::co_spawn(
        threads,
        [&]() -> awaitable<void> {
          auto r = co_await countries.country_insert("pt");
          (r ? ok : failed)++;
        },
        asio::detached);
  // join() waits for the spawned work, which uses countries and the counters by reference; the
  // totals can be read only after it.
  threads.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(failed.load(), 0);
  CountryRepository here(pool);
  EXPECT_EQ(run(here.country_find_by_code("pt")).value(), "pt");
  EXPECT_FALSE(run(here.country_find_by_code("xx")).value());
  EXPECT_EQ(scalar("SELECT count(*) FROM country"), 1);
}

TEST_F(Repositories, PrefixSearchTreatsWildcardsAsText) {
  // '50 pounds' and 'axb' are there to be matched wrongly: with % and _ acting as wildcards, '50%'
  // would find the first and 'a_' the second. A backslash left as it is would quote the character
  // after it in the pattern, so 'back\' would miss 'back\slash'.
  db->exec(R"SQL(INSERT INTO hobby_translation VALUES
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', '50% off', 0),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', '50 pounds', 0),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'a_b', 0),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'axb', 0),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'back\slash', 0),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'backxslash', 0),
    ('bbbbbbbb-0000-4000-8000-000000000002', 'en', 'Chess', 0))SQL");
  HobbyTranslationRepository names(pool);
  // Expected names are in byte order because the result is sorted before comparing: the space in
  // '50 pounds' (0x20) comes before the % (0x25) in '50% off'. 'c' finds nothing although 'Chess'
  // exists, so case matters.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"50%", {"50% off"}},   {"50", {"50 pounds", "50% off"}}, {"a_", {"a_b"}}, {"a", {"a_b", "axb"}},
      {"back\\", {"back\\slash"}}, {"c", {}},                      {"Ch", {"Chess"}}, {"%", {}},
      {"_", {}},
  };
  for (const auto& [search, expected] : cases) {
    auto rows = run(names.hobby_translation_search_by_prefix(search, "en"));
    ASSERT_TRUE(rows) << search;
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.name);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << search;
  }
}

// A text that cleaning leaves as it is runs the one-pattern statement; only one that cleaning
// changes (a name with '&', '<' or '>') needs both. Seen in the statements the one pooled
// connection prepared.
TEST_F(Repositories, PrefixSearchSendsOnePatternWhenTheTwoCoincide) {
  db->exec(R"SQL(INSERT INTO hobby_translation VALUES
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'Rock &amp; roll', 0),
    ('bbbbbbbb-0000-4000-8000-000000000002', 'en', 'Rock & blues', 0))SQL");
  // pg_prepared_statements lists only the current session's statements, so the search and the
  // count must share one connection, which a pool of one ensures.
  pool = pg::Pool::create(io.get_executor(), db->options(), pg::PoolOptions{1, std::nullopt});
  HobbyTranslationRepository names(pool);
  // The counting statement starts with 'SELECT count' and not 'SELECT ht.hobby_id', so it does not
  // count itself. The text ' OR ' tells the two-pattern statement from the one-pattern one.
  const auto prepared = [&](const char* where) {
    return scalar(std::string("SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE 'SELECT ht.hobby_id%' AND ") + where);
  };
  EXPECT_EQ(run(names.hobby_translation_search_by_prefix("Ro", "en")).value().size(), 2u);
  EXPECT_EQ(prepared("statement NOT LIKE '%' || ' OR ' || '%'"), 1);
  EXPECT_EQ(prepared("statement LIKE '%' || ' OR ' || '%'"), 0);
  // The 'Rock &amp; roll' row begins with 'Rock &' as typed as well as in its cleaned form, yet it
  // must appear only once.
  const auto both = run(names.hobby_translation_search_by_prefix("Rock &", "en")).value();
  EXPECT_EQ(both.size(), 2u);
  EXPECT_EQ(prepared("statement LIKE '%' || ' OR ' || '%'"), 1);
}

TEST_F(Repositories, HobbyNameOfSeveralTakesTheMostUsed) {
  // English is decided by usage, 7 against 2. The Spanish names tie at 1, and the expected
  // 'Ajedrez' comes first alphabetically although it is listed last. Portuguese has no name, which
  // gives an empty value and not an error.
  db->exec(R"SQL(INSERT INTO hobby_translation VALUES
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'Chess', 2),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'Board chess', 7),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'es', 'Damas', 1),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'es', 'Ajedrez', 1))SQL");
  HobbyTranslationRepository names(pool);
  struct Case {
    const char* language;
    std::optional<std::string> name;
  };
  for (auto [language, name] : {Case{"en", "Board chess"}, Case{"es", "Ajedrez"}, Case{"pt", std::nullopt}}) {
    auto r = run(names.hobby_translation_find_by_hobby_id(hobby_a, language));
    ASSERT_TRUE(r) << r.error()->display();
    EXPECT_EQ(r->has_value() ? std::optional((*r)->name) : std::nullopt, name) << language;
  }
}

// A name found is kept for a while, so a page read again asks the database nothing; a hobby without
// a name in the language is asked for again, so a translation added since shows at once. Past the
// bound the oldest name kept goes, and the others stay.
TEST_F(Repositories, HobbyNamesFoundAreKeptForAWhile) {
  db->exec(R"SQL(INSERT INTO hobby_translation VALUES
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'Chess', 2),
    ('bbbbbbbb-0000-4000-8000-000000000002', 'en', 'Checkers', 1))SQL");
  using Cache = HobbyTranslationRepository::NameCache;
  // Three cache settings are compared: the default, a lifetime of zero so that lookups go back to
  // the database, and one hour with room for two names.
  HobbyTranslationRepository kept(pool), unkept(pool, Cache{std::chrono::milliseconds(0)}),
      two(pool, Cache{std::chrono::hours(1), 2});
  auto name = [&](const HobbyTranslationRepository& names, const boost::uuids::uuid& hobby,
                  const char* language) -> std::optional<std::string> {
    auto r = run(names.hobby_translation_find_by_hobby_id(hobby, language));
    EXPECT_TRUE(r) << r.error()->display();
    return r && *r ? std::optional((*r)->name) : std::nullopt;
  };
  for (auto* names : {&kept, &unkept, &two}) EXPECT_EQ(name(*names, hobby_a, "en"), "Chess");
  EXPECT_EQ(name(kept, hobby_a, "es"), std::nullopt);
  EXPECT_EQ(name(two, hobby_a, "es"), std::nullopt);
  db->exec(R"SQL(INSERT INTO hobby_translation VALUES
    ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'Board chess', 9),
    ('aaaaaaaa-0000-4000-8000-000000000001', 'es', 'Ajedrez', 1))SQL");
  // 'Board chess' now leads 9 to 2, but kept still answers from memory while unkept sees the
  // change. The Spanish name that was missing a moment ago is found, because the empty answer was
  // not remembered.
  EXPECT_EQ(name(kept, hobby_a, "en"), "Chess");
  EXPECT_EQ(name(unkept, hobby_a, "en"), "Board chess");
  EXPECT_EQ(name(kept, hobby_a, "es"), "Ajedrez");
  // `two` holds hobby a in English, then in Spanish; a third name drops the English one only.
  EXPECT_EQ(name(two, hobby_a, "es"), "Ajedrez");
  EXPECT_EQ(name(two, hobby_a, "en"), "Chess");
  db->exec(R"SQL(INSERT INTO hobby_translation VALUES
    ('aaaaaaaa-0000-4000-8000-000000000001', 'es', 'Ajedrez de tablero', 5))SQL");
  // This third name pushes out English for hobby a, the oldest held by two. Spanish must be asked
  // next, while it is still held: 'Ajedrez' comes back although 'Ajedrez de tablero' now leads 5
  // to 1. Asking for English first would store it again and push Spanish out.
  EXPECT_EQ(name(two, hobby_b, "en"), "Checkers");
  EXPECT_EQ(name(two, hobby_a, "es"), "Ajedrez");
  EXPECT_EQ(name(two, hobby_a, "en"), "Board chess");
}

TEST_F(Repositories, HobbyTranslationOperationsOnATransaction) {
  HobbyTranslationRepository names(pool);
  // The operations share one uncommitted transaction, so each sees the rows written by those
  // before it, and the expected usage counts depend on this order.
  pgtest::run(io, [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    auto tx = co_await pg::Transaction::begin(*conn);
    using R = HobbyTranslationRepository;
    EXPECT_TRUE(co_await R::hobby_translation_insert(*tx, hobby_a, "en", "Chess", 3));
    // new pair: stored with usage 1 for this hobby
    EXPECT_TRUE((co_await R::hobby_translation_insert_and_verify(*tx, hobby_b, "en", "Checkers")).value());
    // pair held by another hobby: false, and that row keeps its usage
    EXPECT_FALSE((co_await R::hobby_translation_insert_and_verify(*tx, hobby_b, "en", "Chess")).value());
    EXPECT_EQ((co_await R::hobby_translation_find_most_used_by_name(*tx, "Chess", "en")).value()->usage_count, 3);
    // pair held by the same hobby: true, usage unchanged
    EXPECT_TRUE((co_await R::hobby_translation_insert_and_verify(*tx, hobby_a, "en", "Chess")).value());
    EXPECT_EQ((co_await R::hobby_translation_find_with_usage(*tx, hobby_a, "en")).value()->usage_count, 3);
    // Only this call raises the count, from 3 to 4; the insert-and-verify calls on the existing
    // pair left it at 3.
    EXPECT_TRUE(co_await R::hobby_translation_increment_usage(*tx, hobby_a, "en", "Chess"));
    EXPECT_EQ((co_await R::hobby_translation_find_with_usage(*tx, hobby_a, "en")).value()->usage_count, 4);
    EXPECT_TRUE(co_await R::hobby_translation_insert_translation(*tx, hobby_a, "es", "Ajedrez"));
    EXPECT_EQ((co_await R::hobby_translation_find_with_usage(*tx, hobby_a, "es")).value()->usage_count, 0);
    EXPECT_TRUE((co_await R::hobby_translation_exists(*tx, hobby_a, "es", "Ajedrez")).value());
    EXPECT_FALSE((co_await R::hobby_translation_exists(*tx, hobby_b, "es", "Ajedrez")).value());
    EXPECT_EQ((co_await R::hobby_translation_find_by_name(*tx, "Checkers", "en")).value()->hobby_id, hobby_b);
    auto similar = (co_await R::hobby_translation_search_similar(*tx, "en", "Chesss")).value();
    EXPECT_EQ(similar.size(), 1u);
    if (!similar.empty()) {
      EXPECT_EQ(similar[0].name, "Chess");
    }
    EXPECT_EQ((co_await HobbyRepository::hobby_find_by_id(*tx, hobby_a)).value(), hobby_a);
    // Without the commit the reads below, which run outside this transaction, would not find these
    // rows.
    EXPECT_TRUE(co_await tx->commit());
  }());
  EXPECT_EQ(run(names.hobby_translation_list_by_language("en")).value().size(), 2u);
  auto others = run(names.hobby_translation_list_other_languages("en")).value();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].name, "Ajedrez");
  EXPECT_EQ(run(names.hobby_translation_random_sample("en", 255)).value().size(), 2u);
  EXPECT_EQ(run(names.hobby_translation_random_sample("en", 1)).value().size(), 1u);
}

TEST_F(Repositories, TranslationProviderLookups) {
  // The provider id in this row has to equal nlpcloud_provider_id, or the first lookup would find
  // nothing.
  db->exec("INSERT INTO language VALUES ('en', 'English');"
           "INSERT INTO translation_provider_language_code VALUES ('nlpcloud_nllb200', 'en', 'eng_Latn')");
  TranslationProviderRepository provider(pool);
  EXPECT_EQ(run(provider.translation_provider_find_language_code(nlpcloud_provider_id, "en")).value(), "eng_Latn");
  EXPECT_FALSE(run(provider.translation_provider_find_language_code(nlpcloud_provider_id, "uk")).value());
}

TEST_F(Repositories, ListingChecksCoordinatesBeforeInserting) {
  std::vector<int> resolutions;
  // Records each resolution asked for and returns a number that differs by resolution. For
  // latitude -90 and longitude 180 the low part is |-90000 + 1800| = 88200, with the resolution
  // placed from bit 52 up.
  NonCommercialListingRepository listings([&](double lat, double lng, int res) -> std::uint64_t {
    resolutions.push_back(res);
    return static_cast<std::uint64_t>(res) << 52 | static_cast<std::uint64_t>(std::abs(lat * 1000 + lng * 10));
  });
  // -90 and 180 lie exactly on the limits and must be accepted. The user id has no row in the user
  // table, and the insert succeeds all the same.
  NonCommercialListing l{U("dddddddd-0000-4000-8000-000000000004"), hobby_a, "user-without-row", "es", "Title",
                         "Offer text", "", "es", -90.0, 180.0, std::nullopt, "Madrid"};
  const char* range = "Invalid coordinates: latitude must be in [-90, 90], longitude must be in [-180, 180]";
  struct Case {
    double lat, lng;
    NonCommercialListingError::Kind kind;
    std::string display;
  };
  // Infinity fails as out of range, while NaN has its own error for each coordinate. NaN compares
  // false with every number, so a check written as 'less than -90 or greater than 90' would let it
  // through.
  const Case refused[] = {
      {-90.0001, 0, NonCommercialListingError::Kind::H3ErrorInvalidCoordinateRange, range},
      {0, 180.5, NonCommercialListingError::Kind::H3ErrorInvalidCoordinateRange, range},
      {INFINITY, 0, NonCommercialListingError::Kind::H3ErrorInvalidCoordinateRange, range},
      {NAN, 0, NonCommercialListingError::Kind::H3ErrorInvalidLatLng, "H3 error: latitude is not a finite number"},
      {0, NAN, NonCommercialListingError::Kind::H3ErrorInvalidLatLng, "H3 error: longitude is not a finite number"},
  };
  pgtest::run(io, [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    for (const auto& c : refused) {
      auto bad = l;
      bad.latitude = c.lat;
      bad.longitude = c.lng;
      auto r = co_await listings.non_commercial_insert_listing_committed(*conn, bad);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().error.kind(), c.kind);
        EXPECT_EQ(r.error().error.display(), c.display);
      }
    }
    EXPECT_TRUE(resolutions.empty());
    auto ok = co_await listings.non_commercial_insert_listing_committed(*conn, l);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().error.debug());
    // An accepted listing asks for cells at resolutions 3 to 8 in rising order. This is checked
    // before the repeated insert, which could add to the list.
    EXPECT_EQ(resolutions, (std::vector<int>{3, 4, 5, 6, 7, 8}));
    // The same listing a second time violates a unique key. The failure is placed at the statement
    // stage of the transaction, not at its commit, and the database error stays reachable as the
    // source.
    auto again = co_await listings.non_commercial_insert_listing_committed(*conn, l);
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().stage, pg::PipelinedTransactionError::Stage::statement);
      EXPECT_EQ(again.error().error.kind(), NonCommercialListingError::Kind::DatabaseError);
      EXPECT_TRUE(again.error().error.database_source()->is_sqlstate("23505"));
      EXPECT_TRUE(again.error().error.display().starts_with("Database error: "));
    }
  }());
  EXPECT_EQ(scalar("SELECT count(*) FROM noncommercial_listing"), 1);  // the copy was rolled back
  EXPECT_EQ(NonCommercialListingError::radius().display(), "Incorrect radius error, max size is 100");
}

TEST_F(Repositories, ModerationFailureInsert) {
  const auto payload = boost::json::parse(R"({"job_id":"x","user_id":"u"})");
  pgtest::run(io, [&]() -> awaitable<void> {
    auto conn = co_await pool->get();
    // The inserts below must leave the connection's statement cache at the size it has now,
    // whether they succeed, fail or run inside a transaction.
    const auto cached = (*conn)->cache_size();
    auto bad = co_await ModerationFailedRepository::moderation_failed_offer_insert(*conn, "not-a-uuid", "r", payload);
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_TRUE(bad.error()->display().starts_with("UUID parse error: ")) << bad.error()->display();
      EXPECT_NE(bad.error()->as<ModerationFailedError>(), nullptr);
      EXPECT_TRUE(bad.error()->debug().starts_with("UuidParseError { source: \"")) << bad.error()->debug();
    }
    EXPECT_TRUE(co_await ModerationFailedRepository::moderation_failed_offer_insert(
        *conn, "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001", "Prohibited content", payload));
    // The id is given in upper case without hyphens, and the payload is JSON null. The last query
    // finds the row by the hyphenated lower-case id and by 'null'::jsonb, so JSON null is stored
    // as a value and not as SQL NULL.
    EXPECT_TRUE(co_await ModerationFailedRepository::moderation_failed_offer_insert(
        *conn, "0B6F3C3E6A0E4D539B431F2D2F6F0002", "Permanent failure", boost::json::value(nullptr)));
    {
      // The block ends without commit(), so destroying tx abandons the third row; this is why the
      // count below is 2 and not 3.
      auto tx = co_await pg::Transaction::begin(*conn);
      EXPECT_TRUE(co_await ModerationFailedRepository::moderation_failed_offer_insert(
          *tx, "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0003", "rolled back", payload));
    }
    EXPECT_EQ((*conn)->cache_size(), cached);
  }());
  EXPECT_EQ(scalar("SELECT count(*) FROM moderation_failed_offers"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM moderation_failed_offers WHERE payload = 'null'::jsonb AND "
                   "job_id = '0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0002' AND created_at > now() - interval '1 hour'"),
            1);
}

TEST(UuidText, AcceptsTheUsualFormsOnly) {
  const auto want = U("0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001");
  for (const char* ok : {"0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001", "0B6F3C3E6A0E4D539B431F2D2F6F0001",
                         "{0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001}", "urn:uuid:0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001"})
    EXPECT_EQ(parse_uuid(ok).value(), want) << ok;
  // In order: empty text, one digit short, an underscore where a hyphen belongs, and a first
  // character that is not hexadecimal.
  for (const char* bad : {"", "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f000", "0b6f3c3e_6a0e-4d53-9b43-1f2d2f6f0001",
                          "zb6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
}

}  // namespace
