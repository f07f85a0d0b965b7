#include "lib/nats/connection.hpp"

#include "lib/log/log.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <random>

namespace nats {
namespace {

constexpr auto& logger = logging::fixed<"nats">;
using Clock = std::chrono::steady_clock;

// What the callbacks of one connection share with its handles.
struct Link {
  explicit Link(ReconnectPolicy p) : policy(p), random(std::random_device{}()) {}
  const ReconnectPolicy policy;
  std::atomic<bool> down{false};
  std::atomic<int> rounds{0};
  std::atomic<Clock::rep> down_since{0};
  std::minstd_rand random;  // only the connection's reconnect thread draws from it
  std::mutex hooks_mutex;
  std::vector<ReconnectHook> hooks;
  std::mutex calls_mutex;
  std::uint64_t next_call = 1;
  std::map<std::uint64_t, std::function<void()>> calls;  // waiting on the server
};

// The library's reference to the link: given to the callbacks as their closure and freed by the
// closed callback, the last one a connection that was made ever gets.
struct LibraryRef {
  std::shared_ptr<Link> link;
};

// The deleter of the connection's handles; known_down finds the link through it.
struct Owner {
  std::shared_ptr<Link> link;
  void operator()(natsConnection* c) const { natsConnection_Destroy(c); }
};

Link& link_of(void* closure) { return *static_cast<LibraryRef*>(closure)->link; }

void on_disconnected(natsConnection* nc, void* closure) {
  Link& link = link_of(closure);
  // A connection being closed reports its disconnection too: that is no outage.
  if (natsConnection_IsClosed(nc)) {
    link.down = true;
    return;
  }
  if (link.down.exchange(true)) return;
  link.rounds = 0;
  link.down_since = Clock::now().time_since_epoch().count();
  // Logged before the waiting calls end, so that whatever they lead to comes after it.
  logger()->warn("NATS_DISCONNECTED reconnecting=true");
  // Their answers are lost with the connection: they end now, not at their time limit.
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lock(link.calls_mutex);
    waiting.swap(link.calls);
  }
  for (auto& [id, abandon] : waiting) abandon();
}

void on_reconnected(natsConnection* nc, void* closure) {
  Link& link = link_of(closure);
  std::vector<ReconnectHook> hooks;
  {
    std::lock_guard lock(link.hooks_mutex);
    hooks = link.hooks;
  }
  for (auto& hook : hooks) hook(nc);
  if (!link.down.exchange(false)) return;
  const auto since = Clock::time_point(Clock::duration(link.down_since.load()));
  const auto down_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  logger()->info("NATS_RECONNECTED down_ms={} rounds={}", down_ms, link.rounds.load());
}

void on_closed(natsConnection*, void* closure) {
  auto* ref = static_cast<LibraryRef*>(closure);
  ref->link->down = true;
  delete ref;
}

int64_t on_reconnect_delay(natsConnection*, int round, void* closure) {
  Link& link = link_of(closure);
  link.rounds = round;
  const double r = std::uniform_real_distribution<double>(0.0, 1.0)(link.random);
  return reconnect_delay(link.policy, round, r).count();
}

}  // namespace

std::chrono::milliseconds reconnect_delay(const ReconnectPolicy& policy, int round, double random) {
  const double first = static_cast<double>(std::max<std::int64_t>(policy.first.count(), 0));
  const double cap = static_cast<double>(std::max<std::int64_t>(policy.max.count(), 0));
  const int doublings = std::clamp(round - 1, 0, 62);
  const double base = std::min(cap, first * std::ldexp(1.0, doublings));
  const double jitter = std::clamp(policy.jitter, 0.0, 1.0);
  const double moved = base * (1.0 + (2.0 * std::clamp(random, 0.0, 1.0) - 1.0) * jitter);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(moved, 0.0)));
}

Error down_error() { return Error{NATS_CONNECTION_DISCONNECTED, 0, natsStatus_GetText(NATS_CONNECTION_DISCONNECTED), false, {}}; }

std::expected<std::shared_ptr<natsConnection>, Error> connect(const ConnectOptions& options) {
  detail::clear_last_error();
  natsOptions* raw = nullptr;
  if (natsStatus s = natsOptions_Create(&raw); s != NATS_OK) return std::unexpected(Error::from_status(s));
  std::unique_ptr<natsOptions, decltype(&natsOptions_Destroy)> opts(raw, &natsOptions_Destroy);

  std::vector<const char*> urls;
  for (const auto& s : options.servers) urls.push_back(s.c_str());
  auto link = std::make_shared<Link>(options.reconnect);
  auto* ref = new LibraryRef{link};
  natsStatus s = natsOptions_SetServers(opts.get(), urls.data(), static_cast<int>(urls.size()));
  if (s == NATS_OK && options.secure) s = natsOptions_SetSecure(opts.get(), true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts.get(), options.connect_timeout.count());
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts.get(), -1);
  if (s == NATS_OK) s = natsOptions_SetCustomReconnectDelay(opts.get(), on_reconnect_delay, ref);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts.get(), on_disconnected, ref);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts.get(), on_reconnected, ref);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts.get(), on_closed, ref);
  natsConnection* conn = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts.get());
  if (s != NATS_OK) {
    // A connection that was never made gets no callback.
    Error e = Error::from_status(s);
    delete ref;
    return std::unexpected(std::move(e));
  }
  return std::shared_ptr<natsConnection>(conn, Owner{std::move(link)});
}

void on_reconnect(const std::shared_ptr<natsConnection>& conn, ReconnectHook hook) {
  const Owner* owner = std::get_deleter<Owner>(conn);
  if (owner == nullptr) return;
  std::lock_guard lock(owner->link->hooks_mutex);
  owner->link->hooks.push_back(std::move(hook));
}

std::optional<std::uint64_t> detail::watch_call(const std::shared_ptr<natsConnection>& conn,
                                                std::function<void()> abandon) {
  const Owner* owner = std::get_deleter<Owner>(conn);
  if (owner == nullptr) return 0;
  Link& link = *owner->link;
  std::lock_guard lock(link.calls_mutex);
  // Set before the disconnection takes the watched calls: a call that comes later is refused here.
  if (link.down) return std::nullopt;
  const std::uint64_t id = link.next_call++;
  link.calls.emplace(id, std::move(abandon));
  return id;
}

void detail::unwatch_call(const std::shared_ptr<natsConnection>& conn, std::uint64_t id) {
  if (id == 0) return;
  const Owner* owner = std::get_deleter<Owner>(conn);
  if (owner == nullptr) return;
  std::lock_guard lock(owner->link->calls_mutex);
  owner->link->calls.erase(id);
}

bool known_down(const std::shared_ptr<natsConnection>& conn) {
  const Owner* owner = std::get_deleter<Owner>(conn);
  return owner != nullptr && owner->link->down.load(std::memory_order_relaxed);
}

}  // namespace nats
