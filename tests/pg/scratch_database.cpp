/*
 * Blocking libpq helpers that prepare and inspect test databases, kept apart from the asynchronous
 * driver under test. Each call opens a connection of its own and closes it before returning, so no
 * session state passes from one call to the next. A scratch database is created and dropped
 * through the server's postgres database, since PostgreSQL cannot drop the database a session is
 * connected to; migrations then run against the new one.
 */
#include "tests/pg/scratch_database.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pgtest {

namespace {
// An empty variable counts as unset.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v)
    throw std::runtime_error(std::string(name) + " is not set: start scripts/services and eval its env");
  return v;
}
}  // namespace

Rows query_rows(const pg::ConnectOptions& o, const std::string& sql) {
  std::string conninfo = "host=" + o.host + " port=" + std::to_string(o.port) + " user=" + o.user +
                         " password=" + o.password.value_or("") + " dbname=" + o.dbname + " sslmode=disable";
  PGconn* c = PQconnectdb(conninfo.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  Rows rows;
  // Only a statement that returns a result set passes, even an empty one; a plain command throws.
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  // Copied now, because libpq frees the message together with the connection.
  const std::string failure = ok ? std::string() : sql + ": " + PQerrorMessage(c);
  if (ok) {
    for (int i = 0; i < PQntuples(r); ++i) {
      auto& row = rows.emplace_back();
      // PQgetvalue gives an empty string for NULL too, so NULL has to be asked for separately.
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? std::nullopt : std::optional<std::string>(PQgetvalue(r, i, j)));
    }
  }
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error(failure);
  return rows;
}

pg::ConnectOptions server_options(std::string dbname) {
  pg::ConnectOptions o;
  o.host = env("MEETWISP_PG_HOST");
  o.port = static_cast<std::uint16_t>(std::stoi(env("MEETWISP_PG_PORT")));
  o.user = env("MEETWISP_PG_USER");
  o.password = env("MEETWISP_PG_PASSWORD");
  o.dbname = std::move(dbname);
  o.tls = false;
  return o;
}

void exec_blocking(const pg::ConnectOptions& o, std::string_view sql) {
  std::string port = std::to_string(o.port);
  std::string password = o.password.value_or("");
  // Keys and values pair up by position, and both arrays end with a null pointer.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {o.host.c_str(), port.c_str(), o.user.c_str(), password.c_str(), o.dbname.c_str(),
                          "disable", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string message = PQerrorMessage(conn);
    // libpq requires this even after a failed connection attempt.
    PQfinish(conn);
    throw std::runtime_error("setup connection failed: " + message);
  }
  // Without this, libpq prints server notices to stderr.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  std::string text(sql);
  // The text may hold several statements, as migration files do. PQexec stops at the first error
  // and returns only the last result.
  PGresult* r = PQexec(conn, text.c_str());
  auto status = PQresultStatus(r);
  std::string message = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error("setup statement failed: " + message + " in: " + text.substr(0, 200));
}

void apply_migrations(const pg::ConnectOptions& options) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::string(MEETWISP_SOURCE_ROOT) + "db/migrations"))
    if (e.path().extension() == ".sql") files.push_back(e.path());
  // Directory order is unspecified. Paths compare as text, so 10_x.sql would run before 9_x.sql;
  // numbers in the names need equal width.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream text;
    text << in.rdbuf();
    exec_blocking(options, text.str());
  }
}

ScratchDatabase::ScratchDatabase(std::string_view tag, bool migrate) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The counter separates databases within a process, the process id separates parallel binaries,
  // and the random part guards against a reused id: mwt_pipeline_4242_0_73105. The name enters SQL
  // unquoted, so the tag must suit a lower-case identifier.
  name_ = "mwt_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(rd() % 100000);
  // template1 already holds pg_trgm, which only the superuser may create.
  exec_blocking(server_options("postgres"), "CREATE DATABASE " + name_ + " TEMPLATE template1");
  if (migrate) apply_migrations(options());
}

ScratchDatabase::~ScratchDatabase() {
  // An exception leaving a destructor would end the test binary, so a failed drop is ignored.
  try {
    exec_blocking(server_options("postgres"), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

}  // namespace pgtest
