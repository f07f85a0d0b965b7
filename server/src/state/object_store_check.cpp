/*
 * Asks the buckets one after another and keeps the outcome for later callers. check() always
 * starts a round, while up() starts one only when no stored answer will do. The mutex guards the
 * flags and the time, and is released before each co_await.
 */
#include "state/object_store_check.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace server {

ObjectStoreCheck::ObjectStoreCheck(std::shared_ptr<const s3::Client> client, std::vector<std::string> buckets,
                                   std::chrono::milliseconds deadline, std::chrono::steady_clock::duration reuse)
    : client_(std::move(client)), buckets_(std::move(buckets)), deadline_(deadline), reuse_(reuse) {}

std::string ObjectStoreCheck::address() const {
  const s3::Settings& s = client_->settings();
  return s.endpoint.empty() ? fmt::format("https://s3.{}.amazonaws.com", s.region) : s.endpoint;
}

boost::asio::awaitable<std::vector<std::string>> ObjectStoreCheck::check() {
  {
    std::lock_guard lock(mutex_);
    asking_ = true;
  }
  std::vector<std::string> failures;
  // One deadline for all of them.
  const auto each = deadline_ / std::max<std::size_t>(buckets_.size(), 1);
  // The deadline is split evenly: 1000 ms over two buckets gives each 500 ms. A failed bucket does
  // not stop the round.
  for (const std::string& bucket : buckets_)
    if (auto answered = co_await client_->head_bucket(bucket, each); !answered)
      failures.push_back(fmt::format("{} (bucket {}): {}", address(), bucket, answered.error().text()));
  std::lock_guard lock(mutex_);
  asking_ = false;
  asked_ = true;
  up_ = failures.empty();
  answered_at_ = std::chrono::steady_clock::now();
  co_return failures;
}

boost::asio::awaitable<bool> ObjectStoreCheck::up() {
  {
    std::lock_guard lock(mutex_);
    // Before the first answer exists, callers run their own round; afterwards, one arriving during
    // a round gets the previous answer, however old.
    if (asked_ && (asking_ || std::chrono::steady_clock::now() - answered_at_ < reuse_)) co_return up_;
  }
  co_return (co_await check()).empty();
}

}  // namespace server
