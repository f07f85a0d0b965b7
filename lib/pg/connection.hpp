#pragma once
// One PostgreSQL connection on libpq's non-blocking interface, driven by Asio.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/pg/error.hpp"
#include "lib/pg/types.hpp"

struct pg_conn;

namespace pg {

struct ConnectOptions {
  std::string host = "127.0.0.1";  // a name, an address, or a socket directory starting with '/'
  std::uint16_t port = 5432;
  std::string user;
  std::optional<std::string> password;
  std::string dbname;
  // TLS with certificate and host name verification; off only for local development.
  bool tls = true;
  std::optional<std::string> tls_root_cert;  // CA file; the system bundle when absent
  std::chrono::milliseconds connect_timeout{10'000};
};

// A statement prepared on the server, with the types the server inferred.
struct Prepared {
  std::string name;
  std::vector<Oid> param_types;
  std::vector<Oid> column_types;
};

using RowSink = std::function<Result<void>(const RowView&)>;

// How a query's rows come: one at a time as they arrive (a result of any size in little memory,
// at the price of a libpq result per row), or as one result read whole, then handed out in order.
enum class Rows { streamed, whole };

class Connection {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  static awaitable<Result<std::unique_ptr<Connection>>> connect(boost::asio::any_io_executor executor,
                                                                 ConnectOptions options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Looks the text up in this connection's statement cache; prepares it on a miss.
  awaitable<Result<std::shared_ptr<const Prepared>>> prepare(std::string_view text);
  // Runs a prepared statement and returns the number of rows affected.
  awaitable<Result<std::uint64_t>> execute(const Prepared& statement, std::span<const Param> params);
  // Runs a prepared statement, handing each row to the sink in the server's order (as it arrives,
  // or once the whole result is in). A sink error ends the call with it (the rest of the result
  // is discarded).
  awaitable<Result<void>> query(const Prepared& statement, std::span<const Param> params, const RowSink& sink,
                                Rows rows = Rows::streamed);
  // Prepares the text for this call alone (unnamed statement, not cached) and executes it.
  awaitable<Result<std::uint64_t>> execute_uncached(std::string_view text, std::span<const Param> params);
  // Sends a text as a simple query (no parameters, not prepared).
  awaitable<Result<void>> simple_query(std::string_view text);

  // Pipelined statements: each goes out at once with a sync point of its own (a failure affects
  // no other), and its outcome is read later, in the order sent; several can be on their way
  // while the caller goes on. While outcomes are outstanding the connection runs nothing else.
  // With `flush` false the statement stays in the send buffer until the next flushing send or
  // next_pipelined(), so that several go out in one write.
  awaitable<Result<void>> send_pipelined(const Prepared& statement, std::span<const Param> params, bool flush = true);
  // The outcome (rows affected) of the oldest statement still outstanding; waits for it.
  awaitable<Result<std::uint64_t>> next_pipelined();
  // Whether the oldest outcome has arrived (or the connection is lost): reading it will not wait.
  bool pipelined_ready();
  std::size_t pipelined() const { return pipelined_; }

  // Queues a ROLLBACK without waiting; its result is read before the next operation.
  void send_rollback_nowait();
  // Reads the results of a queued ROLLBACK, if any.
  awaitable<Result<void>> settle();

  bool broken() const;
  bool busy() const { return busy_; }
  bool idle_in_transaction() const;  // inside a transaction block (open or failed)
  bool transaction_failed() const;  // inside a transaction block that has failed
  bool has_pending() const { return pending_results_; }
  // Non-blocking check of an idle connection: false when the server has closed it or sent
  // anything unasked (which before a close is its FATAL notice).
  bool check_alive();

  std::size_t cache_size() const { return cache_.size(); }
  std::uint64_t prepare_count() const { return prepares_; }
  pg_conn* native() const { return conn_; }

 private:
  Connection(boost::asio::any_io_executor executor, pg_conn* conn, int fd);

  awaitable<Result<void>> flush();
  awaitable<Result<pg_result*>> next_result();
  awaitable<Result<void>> drain();
  awaitable<Result<Prepared>> prepare_on_server(const std::string& name, std::string_view text);
  awaitable<Result<std::uint64_t>> run(const Prepared& statement, std::span<const Param> params,
                                        const RowSink* sink, Rows rows = Rows::streamed);
  Result<void> send_prepared(const Prepared& statement, std::span<const Param> params);
  Result<void> refuse_while_pipelined() const;
  Error lost(std::string_view what);
  bool data_pending();

  pg_conn* conn_;
  boost::asio::posix::stream_descriptor socket_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::shared_ptr<const Prepared>, Hash, std::equal_to<>> cache_;
  std::uint64_t next_statement_ = 0;
  std::uint64_t prepares_ = 0;
  bool broken_ = false;
  bool busy_ = false;
  bool pending_results_ = false;
  std::size_t pipelined_ = 0;
};

}  // namespace pg
