#pragma once
// Whether the object store takes the offers' photos: every bucket the server writes answers.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/s3/client.hpp"

namespace server {

class ObjectStoreCheck {
 public:
  // `reuse`: how long an answer stands for the health check, so that a monitor asking often (or
  // a flood of /health) costs the store at most one round of requests in that time.
  ObjectStoreCheck(std::shared_ptr<const s3::Client> client, std::vector<std::string> buckets,
                   std::chrono::milliseconds deadline = std::chrono::seconds(1),
                   std::chrono::steady_clock::duration reuse = std::chrono::seconds(5));

  // Asks every bucket now: one line per bucket that does not answer, naming the store's address,
  // the bucket and the cause; none when all answer. The answer stands for up().
  boost::asio::awaitable<std::vector<std::string>> check();
  // The last answer while it stands (or while another request asks), else a new one.
  boost::asio::awaitable<bool> up();

  // The store's address as configured ("http://127.0.0.1:9000"; the region's public one when empty).
  std::string address() const;

 private:
  const std::shared_ptr<const s3::Client> client_;
  const std::vector<std::string> buckets_;
  const std::chrono::milliseconds deadline_;
  const std::chrono::steady_clock::duration reuse_;
  std::mutex mutex_;
  bool asked_ = false;  // an answer exists
  bool asking_ = false;
  bool up_ = false;
  std::chrono::steady_clock::time_point answered_at_;
};

}  // namespace server
