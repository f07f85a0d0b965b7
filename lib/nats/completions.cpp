#include "lib/nats/run_blocking.hpp"

namespace nats::detail {

boost::asio::execution_context::id Completions::id;

Completions::Completions(boost::asio::execution_context& context) : service(context) {}

void Completions::shutdown() {
  std::unordered_map<std::uint64_t, std::weak_ptr<Pending>> waiting;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->open = false;
    waiting.swap(gate_->waiting);
  }
  // Outside the lock: a handler's destruction may cancel a call of its own, which then finds the
  // gate closed.
  for (auto& [key, pending] : waiting)
    if (auto alive = pending.lock()) alive->drop();
}

}  // namespace nats::detail
