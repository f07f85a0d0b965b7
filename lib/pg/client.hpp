#pragma once
// The two handles statements run on: a pooled connection and a transaction open on one.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "lib/pg/connection.hpp"

namespace pg {

class Pool;

class Client {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  virtual ~Client() = default;
  virtual Connection& connection() = 0;

  awaitable<Result<std::shared_ptr<const Prepared>>> prepare(std::string_view text) {
    return connection().prepare(text);
  }
  awaitable<Result<std::uint64_t>> execute(const Prepared& s, std::span<const Param> p) {
    return connection().execute(s, p);
  }
  awaitable<Result<void>> query_raw(const Prepared& s, std::span<const Param> p, const RowSink& sink,
                                    Rows rows = Rows::streamed) {
    return connection().query(s, p, sink, rows);
  }
  // The text is prepared for this call alone and not kept in the statement cache.
  awaitable<Result<std::uint64_t>> execute_text(std::string_view text, std::span<const Param> p) {
    return connection().execute_uncached(text, p);
  }
  awaitable<Result<void>> simple_query(std::string_view text) { return connection().simple_query(text); }
};

// A connection taken from the pool for one caller's sole use; goes back when destroyed.
class PooledConnection final : public Client {
 public:
  PooledConnection() = default;
  PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection() override;

  Connection& connection() override { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  void release();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

// One statement of a pipelined transaction.
struct PipelinedStatement {
  std::string_view text;
  std::span<const Param> params;
};

// Where a pipelined transaction failed: at BEGIN, at statement `index`, or at COMMIT.
struct PipelinedTransactionError {
  enum class Stage { begin, statement, commit };
  Stage stage = Stage::statement;
  std::size_t index = 0;
  Error error;
};

// BEGIN, the statements and COMMIT in one write, each with a sync point of its own, and their
// outcomes read in one wait: for a transaction in which no statement needs an earlier one's
// result. The first failure is reported; a statement that fails leaves the transaction failed,
// and the COMMIT after it rolls it back.
boost::asio::awaitable<std::expected<void, PipelinedTransactionError>> run_pipelined_transaction(
    Client& on, std::span<const PipelinedStatement> statements);

// A transaction on a connection the caller holds. Destroyed without commit, it is rolled back
// before the connection runs anything else (or before the pool hands it out again).
class Transaction final : public Client {
 public:
  static awaitable<Result<Transaction>> begin(Client& on);
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() override;

  Connection& connection() override { return *conn_; }
  // Fails when the server ended the transaction with a rollback instead (it had failed before).
  awaitable<Result<void>> commit();
  awaitable<Result<void>> rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool done_ = false;
};

}  // namespace pg
