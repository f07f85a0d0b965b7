#pragma once
// A pool of PostgreSQL connections with a statement cache per connection.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/pg/client.hpp"
#include "lib/pg/connection.hpp"
#include "lib/pg/error.hpp"

namespace pg {

struct PoolOptions {
  // How long a get waits for a free connection by default; then it fails with a timeout error.
  static constexpr std::chrono::milliseconds default_wait_timeout{std::chrono::seconds(30)};

  std::size_t max_size = default_max_size();
  // Waiting for a free connection when all are in use; no limit when absent.
  std::optional<std::chrono::milliseconds> wait_timeout = default_wait_timeout;

  static std::size_t default_max_size();  // twice the processors available
};

struct PoolStatus {
  std::size_t size = 0;  // open or opening connections
  std::size_t idle = 0;
  std::size_t waiting = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(boost::asio::any_io_executor executor, ConnectOptions connect,
                                      PoolOptions options = {});
  ~Pool();

  // A connection for the caller's sole use: an idle one, a new one, or the next one released.
  boost::asio::awaitable<std::expected<PooledConnection, PoolError>> get();
  // Refuses further gets and closes the idle connections.
  void close();
  PoolStatus status();
  const ConnectOptions& connect_options() const { return connect_; }

 private:
  friend class PooledConnection;
  struct Waiter;
  struct SlotGuard;
  struct WaiterGuard;
  void abandon(const std::shared_ptr<Waiter>& waiter);
  void wake_one();  // with the mutex held
  Pool(boost::asio::any_io_executor executor, ConnectOptions connect, PoolOptions options);
  void release(std::unique_ptr<Connection> conn);
  void give_back(std::unique_ptr<Connection> conn);
  void discard(std::unique_ptr<Connection> conn);
  boost::asio::awaitable<void> clean_and_give_back(std::unique_ptr<Connection> conn);

  boost::asio::any_io_executor executor_;
  ConnectOptions connect_;
  PoolOptions options_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t size_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool closed_ = false;
};

}  // namespace pg
