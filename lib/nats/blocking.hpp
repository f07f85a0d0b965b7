#pragma once
// The NATS C client blocks in most calls. Those calls run on this small pool of their own, never on
// the threads that run the Asio I/O; the awaiting coroutine resumes on its own executor.
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

namespace nats {

class BlockingPool {
 public:
  static constexpr std::size_t default_threads = 16;

  explicit BlockingPool(std::size_t threads = default_threads) : pool_(threads == 0 ? 1 : threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { join(); }

  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

  // Waits for the calls already running; queued calls that have not started are dropped. Close the
  // NATS connection first, so that calls still waiting on the server end at once.
  void join() {
    pool_.stop();
    pool_.join();
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace nats
