#pragma once
// The process's asynchronous runtime: one io_context run by a fixed number of worker threads,
// plus a pool for blocking calls.
#include "lib/runtime/blocking.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace runtime {

// A thread count from the text of an environment variable: a positive whole number (an
// optional leading "+"), or `fallback` when the variable is unset.
std::expected<std::size_t, std::string> parse_thread_count(std::optional<std::string_view> value, std::size_t fallback);

// Processors this process may run on.
std::size_t available_parallelism();

class Runtime {
 public:
  // Throws std::system_error when a thread cannot be started.
  Runtime(std::size_t worker_threads, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }
  BlockingPool& blocking() { return *blocking_; }
  const std::shared_ptr<BlockingPool>& blocking_pool() const { return blocking_; }
  std::size_t worker_threads() const { return workers_.size(); }

  // Runs the coroutine on the runtime and blocks the calling thread until it returns.
  template <class T>
  T block_on(boost::asio::awaitable<T> main) {
    return boost::asio::co_spawn(io_, std::move(main), boost::asio::use_future).get();
  }

  // Stops the I/O threads, waits for the blocking calls in flight, then drops every pending task.
  void shutdown();

 private:
  std::shared_ptr<BlockingPool> blocking_;  // outlives the io_context: pending tasks may hold work on it
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  bool shut_down_ = false;
};

}  // namespace runtime
