/*
 * Hands out connections to coroutines, takes them back, and runs transactions on them. get() takes
 * an idle connection, opens one while size_ is below the limit, or queues a Waiter that later
 * releases serve in order of arrival. A returned connection passes through release(), which
 * discards it, has it rolled back in a spawned coroutine, or gives it straight back. size_ counts
 * slots, whether their connection is idle, in use, being opened or being cleaned. It changes only
 * with mutex_ held, like the idle list, the queue and closed_, and no coroutine suspends while
 * holding that mutex.
 */
#include "lib/pg/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <thread>

namespace pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// One queued get(), shared by the queue and the waiting coroutine. The channel holds one signal,
// so a wake-up sent before the coroutine starts receiving is kept. conn and woken are guarded by
// the pool's mutex_.
struct Pool::Waiter {
  explicit Waiter(asio::any_io_executor ex) : signal(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  std::unique_ptr<Connection> conn;  // handed over by a release; empty when only a slot freed up
  bool woken = false;
};

// ---- PooledConnection

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back to its own pool before the members are overwritten;
    // otherwise it would be closed without its slot being freed.
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  // Moving conn_ out leaves it null, so a second release(), such as the destructor's after an
  // explicit one, does nothing.
  if (conn_ && pool_) pool_->release(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

// ---- Transaction

awaitable<Result<Transaction>> Transaction::begin(Client& on) {
  Connection& conn = on.connection();
  if (auto r = co_await conn.simple_query("BEGIN"); !r) co_return std::unexpected(r.error());
  // The transaction keeps a plain pointer, so the connection must outlive it.
  co_return Transaction(&conn);
}

Transaction::~Transaction() {
  // A destructor cannot wait, so the ROLLBACK is only queued; its result is read by the
  // connection's next operation or by the pool's cleanup.
  if (conn_ && !done_) conn_->send_rollback_nowait();
}

awaitable<Result<void>> Transaction::commit() {
  // Set before the COMMIT goes out, so that the destructor queues no ROLLBACK behind it, even if
  // this call fails or is abandoned.
  done_ = true;
  // Read before the COMMIT, which ends the block and its failed state. PostgreSQL answers COMMIT
  // in a failed transaction with a rollback and no error, so without this flag the caller would
  // take lost work for committed.
  const bool failed_before = conn_->transaction_failed();
  auto r = co_await conn_->simple_query("COMMIT");
  if (!r) co_return r;
  if (failed_before)
    co_return std::unexpected(Error::server("25P02", "the transaction had failed and was rolled back"));
  co_return Result<void>{};
}

awaitable<Result<void>> Transaction::rollback() {
  done_ = true;
  co_return co_await conn_->simple_query("ROLLBACK");
}

awaitable<std::expected<void, PipelinedTransactionError>> run_pipelined_transaction(
    Client& on, std::span<const PipelinedStatement> statements) {
  using Stage = PipelinedTransactionError::Stage;
  Connection& conn = on.connection();
  const std::size_t n = statements.size();
  // Positions run over BEGIN, the statements and COMMIT. With n = 2, position 0 is begin, 1 and 2
  // are statements 0 and 1, and 3 is commit.
  auto stage_of = [n](std::size_t i) {
    return i == 0 ? std::pair{Stage::begin, std::size_t{0}}
                  : i <= n ? std::pair{Stage::statement, i - 1} : std::pair{Stage::commit, std::size_t{0}};
  };
  auto failed = [&](std::size_t i, Error e) {
    auto [stage, index] = stage_of(i);
    return std::unexpected(PipelinedTransactionError{stage, index, std::move(e)});
  };
  if (conn.pipelined() != 0) co_return failed(0, Error::connection("pipelined statements are still outstanding"));
  // Everything is prepared before anything goes out: a connection with outcomes outstanding
  // prepares nothing.
  std::vector<std::shared_ptr<const Prepared>> prepared;
  prepared.reserve(n + 2);
  for (std::size_t i = 0; i < n + 2; ++i) {
    std::string_view text = i == 0 ? std::string_view("BEGIN") : i <= n ? statements[i - 1].text : "COMMIT";
    auto p = co_await conn.prepare(text);
    if (!p) co_return failed(i, std::move(p.error()));
    prepared.push_back(std::move(*p));
  }
  std::optional<std::pair<std::size_t, Error>> failure;
  std::size_t sent = 0;
  for (std::size_t i = 0; i < n + 2; ++i) {
    std::span<const Param> params = i == 0 || i > n ? std::span<const Param>{} : statements[i - 1].params;
    // An unsendable statement (a parameter that does not encode) ends the list: without its
    // COMMIT the transaction stays open, and is rolled back below.
    auto s = co_await conn.send_pipelined(*prepared[i], params, i == n + 1);
    if (!s) {
      failure.emplace(i, std::move(s.error()));
      break;
    }
    ++sent;
  }
  while (conn.pipelined() != 0) {
    // Outcomes come in the order sent, so the oldest outstanding one has this position: with 4
    // sent and 3 still outstanding, the next outcome belongs to position 1.
    const std::size_t i = sent - conn.pipelined();
    auto outcome = co_await conn.next_pipelined();
    // The earliest failure is the one reported. An outcome may replace a send error at a later
    // position, while the errors that follow from an aborted transaction never replace their
    // cause.
    if (!outcome && (!failure || failure->first > i)) failure.emplace(i, std::move(outcome.error()));
    // The remaining outcomes cannot arrive on a lost connection, so the loop does not rely on the
    // count reaching zero.
    if (conn.broken()) break;
  }
  if (!failure) co_return std::expected<void, PipelinedTransactionError>{};
  // True when the COMMIT never went out; a COMMIT that reached the server has ended the block,
  // even a failed one.
  if (conn.idle_in_transaction()) conn.send_rollback_nowait();
  co_return failed(failure->first, std::move(failure->second));
}

// ---- Pool

std::size_t PoolOptions::default_max_size() {
  const auto cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown, hence the fixed 8. With 16
  // processors the limit is 32.
  return cores == 0 ? 8 : 2 * static_cast<std::size_t>(cores);
}

Pool::Pool(asio::any_io_executor executor, ConnectOptions connect, PoolOptions options)
    : executor_(std::move(executor)), connect_(std::move(connect)), options_(options) {}

Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::create(asio::any_io_executor executor, ConnectOptions connect, PoolOptions options) {
  // With a limit of 0 no connection could ever be opened, and each get() would just wait.
  if (options.max_size == 0) options.max_size = 1;
  return std::shared_ptr<Pool>(new Pool(std::move(executor), std::move(connect), options));
}

// Frees the reserved slot if the coroutine is destroyed during the connect. Setting pool to null
// disarms it.
struct Pool::SlotGuard {
  Pool* pool;
  ~SlotGuard() {
    if (pool) pool->discard(nullptr);
  }
};

// Takes the waiter out of the queue if the coroutine is destroyed while waiting, and passes on
// what it had received. Setting pool to null disarms it.
struct Pool::WaiterGuard {
  Pool* pool;
  std::shared_ptr<Waiter> waiter;
  ~WaiterGuard() {
    if (pool) pool->abandon(waiter);
  }
};

awaitable<std::expected<PooledConnection, PoolError>> Pool::get() {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // Fixed once for the whole call, so going round the loop again does not extend the wait. Opening
  // a connection is not raced against this deadline.
  const auto deadline = options_.wait_timeout ? std::chrono::steady_clock::now() + *options_.wait_timeout
                                              : std::chrono::steady_clock::time_point::max();
  for (;;) {
    std::unique_ptr<Connection> conn;
    bool open_new = false;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(PoolError{PoolError::Kind::closed, {}});
      if (!idle_.empty()) {
        // give_back() appends at the same end, so the most recently returned connection is reused
        // first.
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else if (size_ < options_.max_size) {
        // The slot is taken under the lock, before the connect starts, so that concurrent gets
        // cannot together exceed max_size.
        ++size_;
        open_new = true;
      } else {
        waiter = std::make_shared<Waiter>(executor_);
        waiters_.push_back(waiter);
      }
    }
    if (conn) {
      if (conn->check_alive()) co_return PooledConnection(self, std::move(conn));
      // A dead connection gives up its slot, and the loop tries the next idle one or opens a
      // replacement.
      discard(std::move(conn));
      continue;
    }
    if (open_new) {
      // If this coroutine is destroyed while connecting, the slot is given back.
      SlotGuard slot{this};
      auto opened = co_await Connection::connect(executor_, connect_);
      // From here the slot belongs to the opened connection, or is freed by the discard below.
      slot.pool = nullptr;
      if (!opened) {
        discard(nullptr);
        co_return std::unexpected(PoolError{PoolError::Kind::connect, opened.error().message});
      }
      co_return PooledConnection(self, std::move(*opened));
    }
    WaiterGuard guard{this, waiter};
    asio::steady_timer timer(executor_);
    timer.expires_at(deadline);
    // Whichever finishes first cancels the other, and as_tuple turns that cancellation into an
    // error code instead of an exception. The outcome is not looked at, because woken decides.
    co_await (waiter->signal.async_receive(asio::as_tuple(use_awaitable)) ||
              timer.async_wait(asio::as_tuple(use_awaitable)));
    guard.pool = nullptr;
    {
      std::lock_guard lock(mutex_);
      // A release may hand over a connection between the timer firing and this lock. Checking
      // woken rather than the timer keeps that connection from being lost.
      if (!waiter->woken) {
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
        co_return std::unexpected(PoolError{
            PoolError::Kind::timeout,
            "all " + std::to_string(options_.max_size) + " connections stayed in use for " +
                std::to_string(options_.wait_timeout->count()) + " ms"});
      }
      conn = std::move(waiter->conn);
    }
    if (conn) {
      if (conn->check_alive()) co_return PooledConnection(self, std::move(conn));
      discard(std::move(conn));
    }
    // Woken without a connection: a slot became free (or the pool closed); try again.
  }
}

// A waiting coroutine went away: pass on whatever it was handed.
void Pool::abandon(const std::shared_ptr<Waiter>& waiter) {
  std::unique_ptr<Connection> conn;
  bool woken;
  {
    std::lock_guard lock(mutex_);
    // Finds nothing if a release has already popped the waiter; in that case woken is set and the
    // connection or the wake-up must be passed on.
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    woken = waiter->woken;
    conn = std::move(waiter->conn);
  }
  if (conn) {
    give_back(std::move(conn));
  } else if (woken) {
    // The wake-up announced a free slot that this coroutine will not use. Without passing it on,
    // another waiter could sleep although a slot is free.
    std::lock_guard lock(mutex_);
    wake_one();
  }
}

// Wakes the longest waiting get() without a connection. It then competes for the slot like any new
// caller, and queues again at the back if another one was faster.
void Pool::wake_one() {
  if (waiters_.empty()) return;
  auto w = std::move(waiters_.front());
  waiters_.pop_front();
  w->woken = true;
  w->signal.try_send(boost::system::error_code{});
}

void Pool::release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  // Tested first, because a connection in this state cannot be asked to run a ROLLBACK.
  if (conn->busy() || conn->broken() || conn->pipelined() != 0) {
    // An operation was abandoned half-way or the connection is lost: its state is unknown.
    discard(std::move(conn));
    return;
  }
  if (conn->has_pending() || conn->idle_in_transaction()) {
    // Never hand out a connection inside a transaction: roll it back first.
    asio::co_spawn(executor_, clean_and_give_back(std::move(conn)), asio::detached);
    return;
  }
  give_back(std::move(conn));
}

awaitable<void> Pool::clean_and_give_back(std::unique_ptr<Connection> conn) {
  auto self = shared_from_this();
  // A destroyed Transaction may already have queued its ROLLBACK; then it only needs to be
  // settled.
  if (!conn->has_pending()) conn->send_rollback_nowait();
  auto settled = co_await conn->settle();
  if (!settled || conn->broken() || conn->idle_in_transaction())
    discard(std::move(conn));
  else
    give_back(std::move(conn));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    --size_;
    lock.unlock();
    return;  // conn closes here
  }
  if (!waiters_.empty()) {
    // The connection goes directly to the oldest waiter and never enters idle_, so a newly
    // arriving get() cannot take it first. size_ stays as it is, because the slot merely changes
    // hands.
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->woken = true;
    w->signal.try_send(boost::system::error_code{});
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::discard(std::unique_ptr<Connection> conn) {
  // Closed before the slot is freed, so a replacement is not opened while this one still exists,
  // and outside the mutex. A null conn is valid and just frees the slot of a failed connect.
  conn.reset();
  std::lock_guard lock(mutex_);
  --size_;
  wake_one();
}

void Pool::close() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Moved to a local so that the connections are closed after the mutex is released. Those in
    // use keep their slots until they come back and are closed then.
    idle.swap(idle_);
    size_ -= idle.size();
    for (auto& w : waiters_) {
      // Woken without a connection, each waiter goes round its loop in get(), finds closed_ set
      // and returns the closed error.
      w->woken = true;
      w->signal.try_send(boost::system::error_code{});
    }
    waiters_.clear();
  }
}

PoolStatus Pool::status() {
  std::lock_guard lock(mutex_);
  return PoolStatus{size_, idle_.size(), waiters_.size()};
}

}  // namespace pg
