#pragma once
// Test support: a throwaway database with the migrations applied, and running coroutines to completion.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pg/connection.hpp"

namespace pgtest {

// Connection options for the test server from the MEETWISP_PG_* variables.
pg::ConnectOptions server_options(std::string dbname);

// Runs a blocking statement on a setup connection; throws on failure.
void exec_blocking(const pg::ConnectOptions& options, std::string_view sql);

// The rows of a query, every value as text (nullopt for NULL), read on a blocking connection;
// throws on failure.
using Rows = std::vector<std::vector<std::optional<std::string>>>;
Rows query_rows(const pg::ConnectOptions& options, const std::string& sql);

// Applies every db/migrations/*.sql file in name order.
void apply_migrations(const pg::ConnectOptions& options);

// A database of its own for one test binary (tests run in parallel), dropped at the end.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(std::string_view tag, bool migrate = true);
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  pg::ConnectOptions options() const { return server_options(name_); }
  void exec(std::string_view sql) const { exec_blocking(options(), sql); }

 private:
  std::string name_;
};

// Runs the coroutine on the context until it finishes and returns its value.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  auto boxed = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(t);
  };
  boost::asio::co_spawn(io, boxed(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace pgtest
