/*
 * Runs the query functions against a scratch PostgreSQL database and compares the outcomes,
 * flattened to short texts, with tables of expected texts. A case pairs a statement with its text:
 * exec, opt, one and all pick how the statement is fetched, and the overloads of text turn rows,
 * NULLs and errors into strings. The database is shared by the whole suite, so a test has to
 * remove its rows and undo its schema changes before it ends. Cases run in table order on one
 * connection, and in the write test later cases depend on what earlier ones left.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <functional>

#include "lib/pg/pool.hpp"
#include "queries/deletes.hpp"
#include "queries/inserts.hpp"
#include "queries/selects.hpp"
#include "queries/updates.hpp"
#include "tests/pg/scratch_database.hpp"

namespace asio = boost::asio;
using namespace queries;

namespace {

// The ids differ in their first character, so the row texts below print just that one: "a" or "b".
// The third id is never stored and stands for an unknown hobby.
const auto hobby_a = boost::uuids::string_generator()("aaaaaaaa-0000-4000-8000-000000000001");
const auto hobby_b = boost::uuids::string_generator()("bbbbbbbb-0000-4000-8000-000000000002");
const auto hobby_missing = boost::uuids::string_generator()("cccccccc-0000-4000-8000-000000000003");

// Canonical texts of results, so that one table can hold every statement.
std::string text(std::uint64_t n) { return std::to_string(n); }
std::string text(bool b) { return b ? "true" : "false"; }
std::string text(const boost::uuids::uuid& u) { return boost::uuids::to_string(u); }
// Being no template, this overload wins over the general optional one below. A missing row of a
// statement that returns a plain text therefore prints as "NULL", as for the missing country,
// while a missing user or session prints as "none".
std::string text(const std::optional<std::string>& s) { return s ? *s : "NULL"; }
// The time is printed as its raw count of microseconds since 1970, so a loss of precision would
// show.
std::string text(const UserRow& u) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", u.id, text(u.first_name), text(u.last_name),
                     u.last_log_in.time_since_epoch().count(), u.display_name, text(u.notify_by_email),
                     text(u.user_name), text(u.email));
}
std::string text(const LanguageRow& r) { return r.code + "|" + r.name; }
std::string text(const HobbyTranslationRow& r) {
  return fmt::format("{}|{}|{}|{}", text(r.hobby_id).substr(0, 1), r.language_code, r.name, r.usage_count);
}
std::string text(const HobbyTranslationNameRow& r) {
  return fmt::format("{}|{}|{}", text(r.hobby_id).substr(0, 1), r.language_code, r.name);
}
std::string text(const HobbyNameMatchRow& r) { return fmt::format("{}|{}", text(r.hobby_id).substr(0, 1), r.name); }
std::string text(const GraphFlowSessionRow& r) {
  return fmt::format("{}|{}|{}|{}|{}", r.id, r.graph_id, r.current_task_id, text(r.status_message),
                     boost::json::serialize(r.context));
}
// The templates from here on find the overloads for row types by ordinary lookup, which sees only
// what is declared above them. An overload for a new row type in namespace queries must therefore
// go before this point, or it will not be found.
template <class T>
std::string text(const std::optional<T>& v) {
  return v ? text(*v) : "none";
}
// Sorting is for statements whose row order is not fixed. It is off by default here, while the
// helper all turns it on.
template <class T>
std::string text(const std::vector<T>& rows, bool sort = false) {
  std::vector<std::string> parts;
  for (const auto& r : rows) parts.push_back(text(r));
  // Sorts the finished texts by their bytes, so upper case comes before lower case: "a|en|Chess"
  // stands before "a|en|chess board".
  if (sort) std::sort(parts.begin(), parts.end());
  return "[" + fmt::format("{}", fmt::join(parts, ", ")) + "]";
}
// An error prints its kind and SQLSTATE, such as "error Server 23505". Errors raised on the client
// side have no SQLSTATE, which is why expected texts like "error RowCount " end in a space.
template <class T>
std::string text(const pg::Result<T>& r) {
  if (!r) return "error " + std::string(pg::kind_name(r.error().kind)) + " " + r.error().sqlstate;
  return text(*r);
}

// Gives the tests one database for the suite and an io_context for each test, as gtest builds a
// new fixture object every time.
class Queries : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db = new pgtest::ScratchDatabase("queries"); }
  static void TearDownTestSuite() {
    delete db;
    db = nullptr;
  }
  template <class F>
  void on_connection(F f) {
    auto pool = pg::Pool::create(io.get_executor(), db->options(), pg::PoolOptions{1, std::nullopt});
    pgtest::run(io, [&]() -> awaitable<void> {
      auto conn = co_await pool->get();
      // The exception leaves the coroutine and fails the test, since f cannot do anything without
      // a connection.
      if (!conn) throw std::runtime_error(conn.error().text());
      co_await f(*conn);
    }());
  }
  static inline pgtest::ScratchDatabase* db = nullptr;
  asio::io_context io;
};

using Step = std::function<awaitable<std::string>(pg::Client&)>;
// The step takes a pg::Client, the common type of a pooled connection and a transaction, so the
// same table can be run on either.
struct Case {
  const char* name;
  Step run;
  std::string expected;
};

// The bound statement is passed by value and so lives in the coroutine's frame while the query is
// under way. Running it uses it up, which is why the cases build a new one on each call.
template <class Bound>
awaitable<std::string> exec(Bound b) {
  co_return text(co_await std::move(b).execute());
}
// Expects at most one row: none is an empty optional, and two or more are a RowCount error.
template <class Bound>
awaitable<std::string> opt(Bound b) {
  co_return text(co_await std::move(b).opt());
}
// Expects exactly one row, so a missing row is an error here and not an empty result.
template <class Bound>
awaitable<std::string> one(Bound b) {
  co_return text(co_await std::move(b).one());
}
// An error is printed by the overload for results. Rows are passed on separately, because that
// overload has no way to ask for sorting.
template <class Bound>
awaitable<std::string> all(Bound b, bool sort = true) {
  auto r = co_await std::move(b).all();
  if (!r) co_return text(r);
  co_return text(*r, sort);
}

// The order of the table is part of the test: inserts come first, then duplicates and updates of
// the same keys, then reads of what is left. Moving a case can change the expected text of others.
TEST_F(Queries, WritesAffectTheRowsTheyShould) {
  const pg::Timestamp t1{std::chrono::microseconds(1'700'000'000'000'000)};
  // The digits after the full second, 456789 microseconds, check that the time is stored and read
  // back without rounding.
  const pg::Timestamp t2{std::chrono::microseconds(1'700'000'123'456'789)};
  const auto ctx1 = boost::json::parse(R"({"chat_history":{"max_messages":1000,"messages":[]},"data":{"k":1}})");
  // Written with chat_history first but read back with data first, because jsonb keeps shorter
  // keys ahead of longer ones. For the same reason messages comes before max_messages in the
  // expected text.
  const auto ctx2 = boost::json::parse(R"({"chat_history":{"max_messages":null,"messages":[]},"data":{"k":2}})");
  const auto listing = boost::uuids::string_generator()("dddddddd-0000-4000-8000-000000000004");
  // Both numbers are odd and above 2^53, so passing through a double on the way would change them.
  const std::vector<std::int64_t> cells{599686042433355775, 604189641255419903};
  // Numbers are affected rows. Chess is inserted with usage 3 and incremented once, so the later
  // read shows 4. The same name offered for hobby b gives 0 rows and no error, whereas an unknown
  // hobby breaks a foreign key and gives 23503. The second upsert also counts 1 and replaces all
  // the session's values. A listing is accepted even when its user has no row.
  const std::vector<Case> cases = {
      {"insert user", [&](pg::Client& c) { return exec(insert_user(c, "u1", "Ann", std::nullopt, t1, "Ann", true, std::nullopt, "a@x")); }, "1"},
      {"insert same user id", [&](pg::Client& c) { return exec(insert_user(c, "u1", "B", "C", t1, "B C", false, "bc", std::nullopt)); }, "error Server 23505"},
      {"update user", [&](pg::Client& c) { return exec(update_user(c, "Ann", "Lee", t2, "Ann Lee", false, "annl", std::nullopt, "u1")); }, "1"},
      {"update missing user", [&](pg::Client& c) { return exec(update_user(c, "X", "Y", t2, "X Y", false, std::nullopt, std::nullopt, "nobody")); }, "0"},
      {"insert hobby a", [&](pg::Client& c) { return exec(insert_hobby(c, hobby_a)); }, "1"},
      {"insert hobby b", [&](pg::Client& c) { return exec(insert_hobby(c, hobby_b)); }, "1"},
      {"insert country", [&](pg::Client& c) { return exec(insert_country(c, "es")); }, "1"},
      {"insert same country", [&](pg::Client& c) { return exec(insert_country(c, "es")); }, "error Server 23505"},
      {"insert translation", [&](pg::Client& c) { return exec(insert_hobby_translation(c, hobby_a, "en", "Chess", 3)); }, "1"},
      {"insert pair held by another hobby", [&](pg::Client& c) { return exec(insert_hobby_translation(c, hobby_b, "en", "Chess", 0)); }, "0"},
      {"translation of an unknown hobby", [&](pg::Client& c) { return exec(insert_hobby_translation(c, hobby_missing, "en", "Go", 0)); }, "error Server 23503"},
      {"increment usage", [&](pg::Client& c) { return exec(increment_hobby_translation_usage(c, hobby_a, "en", "Chess")); }, "1"},
      {"increment usage of another hobby's pair", [&](pg::Client& c) { return exec(increment_hobby_translation_usage(c, hobby_b, "en", "Chess")); }, "0"},
      {"upsert session", [&](pg::Client& c) { return exec(upsert_graph_flow_session(c, "s1", "g1", "entry_router", std::nullopt, ctx1)); }, "1"},
      {"upsert same session", [&](pg::Client& c) { return exec(upsert_graph_flow_session(c, "s1", "g2", "add_offer", "waiting", ctx2)); }, "1"},
      {"insert listing", [&](pg::Client& c) { return exec(insert_noncommercial_listing(c, listing, hobby_a, "u1", "es", "Title", "Offer text", "", "es", -90.0, 180.0, cells, std::nullopt, "Madrid")); }, "1"},
      {"insert same listing id", [&](pg::Client& c) { return exec(insert_noncommercial_listing(c, listing, hobby_a, "u1", "es", "T", "O", "img.webp", "es", 1.0, 2.0, cells, "R", std::nullopt)); }, "error Server 23505"},
      {"listing by a user without a user row", [&](pg::Client& c) { return exec(insert_noncommercial_listing(c, hobby_b, hobby_a, "never-signed-in", "es", "T", "O", "", "es", 1.0, 2.0, cells, std::nullopt, std::nullopt)); }, "1"},
      // read back what the writes left
      {"user after update", [&](pg::Client& c) { return opt(select_user_by_id(c, "u1")); }, fmt::format("u1|Ann|Lee|{}|Ann Lee|false|annl|NULL", t2.time_since_epoch().count())},
      {"usage after increment", [&](pg::Client& c) { return all(select_hobby_translations_by_language(c, "en")); }, "[a|en|Chess]"},
      {"most used", [&](pg::Client& c) { return opt(select_most_used_hobby_translation_by_name(c, "Chess", "en")); }, "a|en|Chess|4"},
      {"session holds the second upsert", [&](pg::Client& c) { return opt(select_graph_flow_session_by_id(c, "s1")); }, R"(s1|g2|add_offer|waiting|{"data":{"k":2},"chat_history":{"messages":[],"max_messages":null}})"},
      {"delete session", [&](pg::Client& c) { return exec(delete_graph_flow_session(c, "s1")); }, "1"},
      {"delete missing session", [&](pg::Client& c) { return exec(delete_graph_flow_session(c, "s1")); }, "0"},
      {"session gone", [&](pg::Client& c) { return opt(select_graph_flow_session_by_id(c, "s1")); }, "none"},
  };
  on_connection([&](pg::PooledConnection& conn) -> awaitable<void> {
    // The statements run outside a transaction on purpose of the error cases: inside one, the
    // first 23505 would make PostgreSQL reject all that follow.
    for (const auto& c : cases) EXPECT_EQ(co_await c.run(conn), c.expected) << c.name;
  });
  db->exec("SELECT 1");
  // the listing's values as stored
  on_connection([&](pg::PooledConnection& conn) -> awaitable<void> {
    // Reads the listing with plain SQL, as the table above only counted its rows. The indexes used
    // in the callback follow the order of this column list.
    auto st = co_await conn.prepare("SELECT h3_indexes, latitude, longitude, region, city, offer_image FROM noncommercial_listing WHERE id = $1");
    const std::vector<pg::Param> params{listing};
    auto r = co_await conn.query_raw(**st, params, [&](const pg::RowView& row) -> pg::Result<void> {
      EXPECT_EQ(row.get<std::vector<std::int64_t>>(0).value(), cells);
      EXPECT_EQ(row.get<double>(1).value(), -90.0);
      EXPECT_EQ(row.get<double>(2).value(), 180.0);
      // The region was given as nullopt and has to come back as NULL, while the image given as an
      // empty text has to stay an empty text two checks below.
      EXPECT_FALSE(row.get<std::optional<std::string>>(3).value());
      EXPECT_EQ(row.get<std::optional<std::string>>(4).value(), "Madrid");
      EXPECT_EQ(row.get<std::string>(5).value(), "");
      return {};
    });
    EXPECT_TRUE(r);
  });
  // The next test stores the same hobby, user and country keys again and would fail on duplicates
  // without this. CASCADE covers tables that refer to these, and the quotes are needed because
  // user is a reserved word.
  db->exec("TRUNCATE noncommercial_listing, hobby_translation, hobby, country, \"user\", graph_flow_sessions CASCADE");
}

// Checks the reads against a fixed set of rows, first directly on the connection and then once
// more inside a transaction.
TEST_F(Queries, SelectsReturnTheRowsOfTheirFilter) {
  // Stored with plain SQL, so that these cases do not depend on the insert functions. Hobby a has
  // two English names and hobby b has one, which lets the cases tell one match from several. The
  // values follow the column order of the tables, so a changed schema needs changes here too.
  db->exec(R"SQL(
    INSERT INTO hobby (id) VALUES ('aaaaaaaa-0000-4000-8000-000000000001'), ('bbbbbbbb-0000-4000-8000-000000000002');
    INSERT INTO hobby_translation VALUES
      ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'Chess', 5),
      ('aaaaaaaa-0000-4000-8000-000000000001', 'en', 'chess board', 1),
      ('aaaaaaaa-0000-4000-8000-000000000001', 'es', 'Ajedrez', 2),
      ('bbbbbbbb-0000-4000-8000-000000000002', 'en', 'Checkers', 0);
    INSERT INTO language VALUES ('en', 'English'), ('es', 'Español');
    INSERT INTO translation_provider_language_code VALUES ('nlpcloud_nllb200', 'en', 'eng_Latn');
    INSERT INTO country VALUES ('es');
    INSERT INTO "user" VALUES ('u1', NULL, 'Lee', '2023-11-14T22:13:20Z', 'Lee', true, NULL, NULL);
    INSERT INTO graph_flow_sessions VALUES ('s1', 'g', 't', NULL, '{"data":{},"chat_history":{"messages":[],"max_messages":1000}}');
  )SQL");
  // "c%" matches just "chess board", while "Ch%" matches Chess and Checkers, as LIKE respects
  // case. Hobby a with "en" has two names, so opt gives a RowCount error and all gives both. The
  // user's 2023-11-14T22:13:20Z is 1700000000 seconds after 1970, printed as 1700000000000000
  // microseconds.
  const std::vector<Case> cases = {
      {"user", [](pg::Client& c) { return opt(select_user_by_id(c, "u1")); }, "u1|NULL|Lee|1700000000000000|Lee|true|NULL|NULL"},
      {"missing user", [](pg::Client& c) { return opt(select_user_by_id(c, "u2")); }, "none"},
      {"hobby", [](pg::Client& c) { return opt(select_hobby_by_id(c, hobby_a)); }, text(hobby_a)},
      {"missing hobby", [](pg::Client& c) { return opt(select_hobby_by_id(c, hobby_missing)); }, "none"},
      {"missing hobby with one", [](pg::Client& c) { return one(select_hobby_by_id(c, hobby_missing)); }, "error RowCount "},
      {"country", [](pg::Client& c) { return opt(select_country_by_code(c, "es")); }, "es"},
      {"missing country", [](pg::Client& c) { return opt(select_country_by_code(c, "xx")); }, "NULL"},
      {"language", [](pg::Client& c) { return opt(select_language_by_code(c, "es")); }, "es|Español"},
      {"session", [](pg::Client& c) { return opt(select_graph_flow_session_by_id(c, "s1")); }, R"(s1|g|t|NULL|{"data":{},"chat_history":{"messages":[],"max_messages":1000}})"},
      {"prefix is case-sensitive", [](pg::Client& c) { return all(search_hobby_translations_by_prefix(c, "c%", "en")); }, "[a|en|chess board]"},
      {"prefix", [](pg::Client& c) { return all(search_hobby_translations_by_prefix(c, "Ch%", "en")); }, "[a|en|Chess, b|en|Checkers]"},
      {"either prefix", [](pg::Client& c) { return all(search_hobby_translations_by_either_prefix(c, "Che%", "ches%", "en")); }, "[a|en|Chess, a|en|chess board, b|en|Checkers]"},
      {"prefix in another language", [](pg::Client& c) { return all(search_hobby_translations_by_prefix(c, "Ch%", "es")); }, "[]"},
      {"similarity", [](pg::Client& c) { return all(search_hobby_translations_by_similarity(c, "en", "Chesss")); }, "[a|Chess, a|chess board]"},
      {"exists", [](pg::Client& c) { return one(select_hobby_translation_exists(c, hobby_a, "en", "Chess")); }, "true"},
      {"exists for another hobby", [](pg::Client& c) { return one(select_hobby_translation_exists(c, hobby_b, "en", "Chess")); }, "false"},
      {"by language", [](pg::Client& c) { return all(select_hobby_translations_by_language(c, "es")); }, "[a|es|Ajedrez]"},
      {"by unknown language", [](pg::Client& c) { return all(select_hobby_translations_by_language(c, "xx")); }, "[]"},
      {"other languages", [](pg::Client& c) { return all(select_hobby_translations_other_languages(c, "en")); }, "[a|es|Ajedrez]"},
      {"with usage", [](pg::Client& c) { return opt(select_hobby_translation_with_usage(c, hobby_b, "en")); }, "b|en|Checkers|0"},
      {"hobby and language, one name", [](pg::Client& c) { return opt(select_hobby_translation_by_hobby_and_language(c, hobby_a, "es")); }, "a|es|Ajedrez|2"},
      {"hobby and language, two names with opt", [](pg::Client& c) { return opt(select_hobby_translation_by_hobby_and_language(c, hobby_a, "en")); }, "error RowCount "},
      {"hobby and language, two names with all", [](pg::Client& c) { return all(select_hobby_translation_by_hobby_and_language(c, hobby_a, "en")); }, "[a|en|Chess|5, a|en|chess board|1]"},
      {"random, more than stored", [](pg::Client& c) { return all(select_random_hobby_translations(c, "en", 100)); }, "[a|en|Chess|5, a|en|chess board|1, b|en|Checkers|0]"},
      {"random, fewer than stored", [](pg::Client& c) -> awaitable<std::string> {
         // Which two of the three English names come back is up to chance, so only their number
         // can be compared. Asking for 100 above returns all three, and there the sorted rows can
         // be checked.
         auto r = co_await select_random_hobby_translations(c, "en", 2).all();
         co_return r ? std::to_string(r->size()) : "error";
       }, "2"},
      {"most used by name", [](pg::Client& c) { return opt(select_most_used_hobby_translation_by_name(c, "Chess", "en")); }, "a|en|Chess|5"},
      {"by name", [](pg::Client& c) { return opt(select_hobby_translation_by_name(c, "Ajedrez", "es")); }, "a|es|Ajedrez"},
      {"by name in another language", [](pg::Client& c) { return opt(select_hobby_translation_by_name(c, "Ajedrez", "en")); }, "none"},
      {"provider code", [](pg::Client& c) { return opt(select_provider_language_code(c, "nlpcloud_nllb200", "en")); }, "eng_Latn"},
      {"missing provider code", [](pg::Client& c) { return opt(select_provider_language_code(c, "nlpcloud_nllb200", "es")); }, "NULL"},
  };
  on_connection([&](pg::PooledConnection& conn) -> awaitable<void> {
    for (const auto& c : cases) EXPECT_EQ(co_await c.run(conn), c.expected) << c.name;
    // the same statements inside a transaction use the connection's cache
    const auto prepared = conn->prepare_count();
    auto tx = co_await pg::Transaction::begin(conn);
    // The table's RowCount errors are raised by the client after the server has answered, so they
    // do not abort the transaction and the cases after them still work.
    for (const auto& c : cases) EXPECT_EQ(co_await c.run(*tx), c.expected) << "in transaction: " << c.name;
    // This holds only because the first loop ran on the same connection and had already prepared
    // the statements.
    EXPECT_EQ(conn->prepare_count(), prepared);
  });
  // Also empties the language and provider code tables, which this test filled and the one before
  // did not.
  db->exec("TRUNCATE noncommercial_listing, hobby_translation, hobby, country, language, translation_provider_language_code, \"user\", graph_flow_sessions CASCADE");
}

TEST_F(Queries, NullInANonOptionalColumnFailsTheRead) {
  // The constraint has to be lifted first, as the row with a NULL display_name could not be stored
  // otherwise.
  db->exec("ALTER TABLE \"user\" ALTER COLUMN display_name DROP NOT NULL;"
           "INSERT INTO \"user\" VALUES ('u9', NULL, NULL, now(), NULL, false, NULL, NULL)");
  std::string r;
  // The callback returns nothing, so the text is carried out through r and compared once the
  // connection is done with.
  on_connection([&](pg::PooledConnection& conn) -> awaitable<void> { r = co_await opt(select_user_by_id(conn, "u9")); });
  // The server finds the row without trouble. The failure comes from reading NULL into a plain
  // string, and it must be an error, not an empty name.
  EXPECT_EQ(r, "error Decode ");
  // The row has to go before the constraint returns, since SET NOT NULL is refused while a NULL is
  // stored. The suite shares this database, so the column must be as it was for the other tests.
  db->exec("DELETE FROM \"user\"; ALTER TABLE \"user\" ALTER COLUMN display_name SET NOT NULL");
}

}  // namespace
