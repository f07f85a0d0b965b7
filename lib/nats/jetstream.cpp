#include "lib/nats/jetstream.hpp"

#include "lib/nats/connection.hpp"
#include "lib/nats/replies.hpp"
#include "lib/nats/run_blocking.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace nats {
namespace asio = boost::asio;
namespace {

using boost::asio::awaitable;

// While the connection is known to be down a call fails at once, holding no blocking thread and
// waiting for no time limit; a message published meanwhile would only wait in the client's buffer.
template <class R>
std::optional<R> refused_while_down(const std::shared_ptr<natsConnection>& conn) {
  if (!known_down(conn)) return std::nullopt;
  if constexpr (std::is_same_v<typename R::error_type, PublishError>) {
    return R(std::unexpected(PublishError{PublishStage::publish, down_error()}));
  } else if constexpr (std::is_same_v<typename R::error_type, UpdateError>) {
    return R(std::unexpected(UpdateError{UpdateStage::get, down_error(), {}}));
  } else {
    return R(std::unexpected(down_error()));
  }
}

// The frame of every call that waits on the server. While the connection is known to be down it
// fails at once; else `f(handle)` runs on the blocking pool with the connection watched, so that a
// disconnection ends the wait at once, and with the client's thread-local error cleared first. The
// closure made here owns `handle`; `f` gets the raw pointer and owns the rest of what it touches.
// Nothing in it may own the pool: it dies on a pool thread, and the pool's last owner would then
// join the pool from inside. With a connected `cancel`, an emission abandons the call.
template <class Handle, class F>
auto server_call(BlockingPool& pool, const std::shared_ptr<natsConnection>& conn, std::shared_ptr<Handle> handle, F f,
                 asio::cancellation_slot cancel = {}) -> awaitable<std::invoke_result_t<F&, Handle*>> {
  using R = std::invoke_result_t<F&, Handle*>;
  if (auto refused = refused_while_down<R>(conn)) return detail::ready(std::move(*refused));
  auto call = [handle = std::move(handle), f = std::move(f)]() mutable -> R { return f(handle.get()); };
  if (cancel.is_connected()) {
    return detail::async_run_blocking(pool, std::move(call), asio::bind_cancellation_slot(cancel, asio::use_awaitable),
                                      conn);
  }
  return detail::async_run_blocking(pool, std::move(call), asio::use_awaitable, conn);
}

// Ends a pull subscription (detail::end_subscription). It may wait for the server: it runs on the
// blocking pool (see ~PullSubscription).
struct SubscriptionEnd {
  std::shared_ptr<natsConnection> conn;
  void operator()(natsSubscription* sub) const { detail::end_subscription(conn, sub); }
};

template <class T, void (*Destroy)(T*)>
struct Owned {
  T* ptr = nullptr;
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr != nullptr) Destroy(ptr);
  }
};

using OwnedStreamInfo = Owned<jsStreamInfo, jsStreamInfo_Destroy>;
using OwnedConsumerInfo = Owned<jsConsumerInfo, jsConsumerInfo_Destroy>;
using OwnedPubAck = Owned<jsPubAck, jsPubAck_Destroy>;
using OwnedEntry = Owned<kvEntry, kvEntry_Destroy>;

// Durations in the C client's nanoseconds, saturating instead of overflowing for huge settings.
template <class Rep, class Period>
std::int64_t to_nanos(std::chrono::duration<Rep, Period> d) {
  using std::chrono::nanoseconds;
  constexpr auto max = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(nanoseconds::max());
  if (d >= max) return nanoseconds::max().count();
  if (d <= std::chrono::duration<Rep, Period>::zero()) return 0;
  return std::chrono::duration_cast<nanoseconds>(d).count();
}

jsStorageType to_c(Storage s) { return s == Storage::memory ? js_MemoryStorage : js_FileStorage; }
Storage from_c(jsStorageType s) { return s == js_MemoryStorage ? Storage::memory : Storage::file; }

jsRetentionPolicy to_c(Retention r) {
  switch (r) {
    case Retention::interest: return js_InterestPolicy;
    case Retention::work_queue: return js_WorkQueuePolicy;
    case Retention::limits: break;
  }
  return js_LimitsPolicy;
}

Retention from_c(jsRetentionPolicy r) {
  switch (r) {
    case js_InterestPolicy: return Retention::interest;
    case js_WorkQueuePolicy: return Retention::work_queue;
    default: return Retention::limits;
  }
}

StreamInfo to_info(const jsStreamInfo* si) {
  StreamInfo info;
  if (si == nullptr || si->Config == nullptr) return info;
  const jsStreamConfig& c = *si->Config;
  if (c.Name != nullptr) info.name = c.Name;
  for (int i = 0; i < c.SubjectsLen; ++i) info.subjects.emplace_back(c.Subjects[i]);
  info.retention = from_c(c.Retention);
  info.storage = from_c(c.Storage);
  info.max_age = std::chrono::nanoseconds(c.MaxAge);
  info.replicas = c.Replicas;
  info.max_msgs_per_subject = c.MaxMsgsPerSubject;
  info.allow_direct = c.AllowDirect;
  info.messages = si->State.Msgs;
  return info;
}

ConsumerInfo to_info(const jsConsumerInfo* ci) {
  ConsumerInfo info;
  if (ci == nullptr) return info;
  if (ci->Stream != nullptr) info.stream = ci->Stream;
  if (ci->Name != nullptr) info.name = ci->Name;
  info.num_pending = ci->NumPending;
  info.num_ack_pending = ci->NumAckPending;
  info.num_redelivered = static_cast<std::uint64_t>(ci->NumRedelivered);
  return info;
}

// Fills a C stream configuration that points into `config` and `subjects`; both must outlive it.
void fill(jsStreamConfig& c, const StreamConfig& config, std::vector<const char*>& subjects) {
  jsStreamConfig_Init(&c);
  c.Name = config.name.c_str();
  for (const auto& s : config.subjects) subjects.push_back(s.c_str());
  c.Subjects = subjects.data();
  c.SubjectsLen = static_cast<int>(subjects.size());
  c.Retention = to_c(config.retention);
  c.Storage = to_c(config.storage);
  c.MaxAge = to_nanos(config.max_age);
  c.Replicas = config.replicas;
}

Result<StreamInfo> stream_call(jsCtx* js, const StreamConfig& config, bool update) {
  jsStreamConfig c;
  std::vector<const char*> subjects;
  fill(c, config, subjects);
  OwnedStreamInfo si;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = update ? js_UpdateStream(&si.ptr, js, &c, nullptr, &jerr) : js_AddStream(&si.ptr, js, &c, nullptr, &jerr);
  if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
  return to_info(si.ptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message

namespace {

// Joined before it goes, so that acknowledgements still queued go out.
std::shared_ptr<BlockingPool> make_ack_thread() {
  return std::shared_ptr<BlockingPool>(new BlockingPool(1), [](BlockingPool* p) {
    p->wait();
    delete p;
  });
}

}  // namespace

// Touched by the ack thread only, apart from the handles.
struct Message::State {
  State(std::shared_ptr<natsConnection> c, natsMsg* m) : conn(std::move(c)), msg(m) {}
  ~State() { natsMsg_Destroy(msg); }
  std::shared_ptr<natsConnection> conn;
  natsMsg* msg;
  bool finished = false;  // a final acknowledgement went out
};

Message::Message(std::shared_ptr<natsConnection> conn, std::shared_ptr<BlockingPool> acks, natsMsg* msg)
    : acks_(std::move(acks)), state_(std::make_shared<State>(std::move(conn), msg)) {}

Message::~Message() = default;

std::string_view Message::subject() const {
  const char* s = natsMsg_GetSubject(state_->msg);
  return s == nullptr ? std::string_view{} : std::string_view{s};
}

std::string_view Message::reply() const {
  const char* s = natsMsg_GetReply(state_->msg);
  return s == nullptr ? std::string_view{} : std::string_view{s};
}

std::string_view Message::data() const {
  const char* d = natsMsg_GetData(state_->msg);
  int n = natsMsg_GetDataLength(state_->msg);
  if (d == nullptr || n <= 0) return {};
  return {d, static_cast<std::size_t>(n)};
}

std::optional<std::string> Message::header(const char* name) const {
  const char* value = nullptr;
  if (natsMsgHeader_Get(state_->msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint64_t Message::delivered() const {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, state_->msg) != NATS_OK) return 0;
  std::uint64_t n = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return n;
}

awaitable<Result<void>> Message::acknowledge(std::string payload, bool final) {
  const char* reply = natsMsg_GetReply(state_->msg);
  if (reply == nullptr || *reply == '\0') {
    co_return std::unexpected(Error::invalid_argument("No reply subject, not a JetStream message"));
  }
  // The closure owns the message's state, never the ack thread: it dies on that thread. Named, not
  // a temporary inside the co_await: g++ 12 would destroy its captures twice.
  auto publish = [state = state_, payload = std::move(payload), final]() -> Result<void> {
    if (state->finished) return {};
    detail::clear_last_error();
    natsStatus s = natsConnection_Publish(state->conn.get(), natsMsg_GetReply(state->msg), payload.data(),
                                          static_cast<int>(payload.size()));
    if (s != NATS_OK) {
      Error e = Error::from_status(s);
      detail::clear_last_error();
      return std::unexpected(std::move(e));
    }
    if (final) state->finished = true;
    return {};
  };
  // Cancellable: a stop does not wait out a reconnect attempt, and an abandoned acknowledgement
  // that goes out later posts nothing to the caller's executor, which may be gone by then.
  co_return co_await detail::async_run_blocking(*acks_, std::move(publish), asio::use_awaitable);
}

awaitable<Result<void>> Message::ack() { return acknowledge("", true); }

awaitable<Result<void>> Message::in_progress() { return acknowledge("+WPI", false); }

awaitable<Result<void>> Message::term() { return acknowledge("+TERM", true); }

awaitable<Result<void>> Message::nak(std::chrono::milliseconds delay) {
  if (delay <= std::chrono::milliseconds::zero()) return acknowledge("-NAK", true);
  return acknowledge("-NAK {\"delay\":" + std::to_string(to_nanos(delay)) + "}", true);
}

// ---------------------------------------------------------------------------------------------
// PullSubscription

PullSubscription::PullSubscription(std::shared_ptr<BlockingPool> pool, std::shared_ptr<natsConnection> conn,
                                   std::shared_ptr<BlockingPool> acks, std::shared_ptr<natsSubscription> sub)
    : pool_(std::move(pool)), conn_(std::move(conn)), acks_(std::move(acks)), sub_(std::move(sub)) {}

PullSubscription::~PullSubscription() {
  // A fetch still running keeps the subscription until it ends, on the pool too.
  asio::post(pool_->executor(), [sub = std::move(sub_)]() mutable { sub.reset(); });
}

awaitable<Result<std::vector<Message>>> PullSubscription::fetch(FetchRequest request) {
  return fetch(request, {});
}

awaitable<Result<std::vector<Message>>> PullSubscription::fetch(FetchRequest request, asio::cancellation_slot cancel) {
  auto pool = pool_;
  auto conn = conn_;
  using Owned = std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)>;
  auto call = [fetching = fetching_, request](natsSubscription* sub) -> Result<std::vector<Owned>> {
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = request.batch;
    req.Expires = std::chrono::duration_cast<std::chrono::nanoseconds>(request.expires).count();
    req.NoWait = request.no_wait;
    natsMsgList list{nullptr, 0};
    std::unique_lock one_at_a_time(*fetching);
    natsStatus s = natsSubscription_FetchRequest(&list, sub, &req);
    one_at_a_time.unlock();
    std::vector<Owned> out;
    if (s != NATS_OK && list.Count == 0) {
      // No message waiting, or the request expired: an empty batch.
      if (s == NATS_TIMEOUT || s == NATS_NOT_FOUND) {
        detail::clear_last_error();
        natsMsgList_Destroy(&list);
        return out;
      }
      Error e = Error::from_status(s);
      natsMsgList_Destroy(&list);
      return std::unexpected(std::move(e));
    }
    detail::clear_last_error();
    out.reserve(static_cast<std::size_t>(list.Count));
    for (int i = 0; i < list.Count; ++i) {
      out.emplace_back(list.Msgs[i], natsMsg_Destroy);
      list.Msgs[i] = nullptr;  // owned by `out` now
    }
    natsMsgList_Destroy(&list);
    return out;
  };
  auto raw = co_await server_call(*pool, conn, sub_, std::move(call), cancel);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  std::vector<Message> out;
  out.reserve(raw->size());
  for (Owned& msg : *raw) out.emplace_back(conn, acks_, msg.release());
  co_return out;
}

// ---------------------------------------------------------------------------------------------
// KeyValue

KeyValue::KeyValue(std::shared_ptr<BlockingPool> pool, std::shared_ptr<natsConnection> conn, std::shared_ptr<jsCtx> js,
                   std::shared_ptr<kvStore> kv, std::string bucket, std::shared_ptr<detail::Replies> replies,
                   bool direct)
    : pool_(std::move(pool)),
      conn_(std::move(conn)),
      js_(std::move(js)),
      kv_(std::move(kv)),
      bucket_(std::move(bucket)),
      replies_(std::move(replies)),
      direct_(direct && replies_) {}

bool KeyValue::valid_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_bytes || key.front() == '.' || key.back() == '.') return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == '_' || c == '=' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {
Error invalid_key_error() { return Error::invalid_argument("Invalid key"); }
}  // namespace

awaitable<Result<std::uint64_t>> KeyValue::put(std::string key, std::string value) {
  using R = Result<std::uint64_t>;
  if (!valid_key(key)) return detail::ready(R(std::unexpected(invalid_key_error())));
  return server_call(*pool_, conn_, kv_, [key = std::move(key), value = std::move(value)](kvStore* kv) -> R {
    std::uint64_t rev = 0;
    natsStatus s = kvStore_Put(&rev, kv, key.c_str(), value.data(), static_cast<int>(value.size()));
    if (s != NATS_OK) return std::unexpected(Error::from_status(s));
    return rev;
  });
}

namespace {

// The latest entry of a key, on the calling (pool) thread.
Result<std::optional<KeyValueEntry>> get_entry(kvStore* kv, const std::string& key) {
  OwnedEntry e;
  natsStatus s = kvStore_Get(&e.ptr, kv, key.c_str());
  if (s == NATS_NOT_FOUND) {
    detail::clear_last_error();
    return std::optional<KeyValueEntry>{};
  }
  if (s != NATS_OK) return std::unexpected(Error::from_status(s));
  KeyValueEntry entry;
  entry.key = key;
  const void* v = kvEntry_Value(e.ptr);
  int n = kvEntry_ValueLen(e.ptr);
  if (v != nullptr && n > 0) entry.value.assign(static_cast<const char*>(v), static_cast<std::size_t>(n));
  entry.revision = kvEntry_Revision(e.ptr);
  return std::optional<KeyValueEntry>{std::move(entry)};
}

}  // namespace

awaitable<std::expected<std::uint64_t, UpdateError>> KeyValue::update(
    std::string key, ChangeFn change, std::optional<std::optional<KeyValueEntry>> read) {
  using R = std::expected<std::uint64_t, UpdateError>;
  if (!valid_key(key)) return detail::ready(R(std::unexpected(UpdateError{UpdateStage::get, invalid_key_error(), {}})));
  return server_call(
      *pool_, conn_, kv_, [key = std::move(key), change = std::move(change), read = std::move(read)](kvStore* kv) -> R {
        for (int attempt = 1;; ++attempt) {
          auto current = attempt == 1 && read ? Result<std::optional<KeyValueEntry>>(*read) : get_entry(kv, key);
          if (!current) return std::unexpected(UpdateError{UpdateStage::get, std::move(current.error()), {}});
          auto next = change(*current);
          if (!next) return std::unexpected(UpdateError{UpdateStage::change, {}, std::move(next.error())});
          // Written only over the entry that was read: a write in between makes this one fail, and
          // the change is made again on what that write left.
          std::uint64_t rev = 0;
          const auto* data = next->data();
          const int size = static_cast<int>(next->size());
          natsStatus s = *current ? kvStore_Update(&rev, kv, key.c_str(), data, size, (*current)->revision)
                                  : kvStore_Create(&rev, kv, key.c_str(), data, size);
          if (s == NATS_OK) return rev;
          Error failed = Error::from_status(s);
          // Another writer got in between when the entry is no longer the one that was read.
          detail::clear_last_error();
          bool raced = false;
          if (auto now = get_entry(kv, key)) {
            const auto& before = *current;
            const auto& after = *now;
            raced = before.has_value() != after.has_value() || (before && after && before->revision != after->revision);
          }
          if (attempt >= max_update_attempts || !raced)
            return std::unexpected(UpdateError{UpdateStage::put, std::move(failed), {}});
        }
      });
}

namespace {

bool is_marker(natsMsg* msg) {
  const char* operation = nullptr;
  if (natsMsgHeader_Get(msg, "KV-Operation", &operation) != NATS_OK || operation == nullptr) return false;
  const std::string_view op = operation;
  return op == "DEL" || op == "PURGE";
}

// The key's last message: erased when it is a delete or purge marker.
KeyValueLatest latest_of(natsMsg* msg, const std::string& key, std::uint64_t revision) {
  const char* data = natsMsg_GetData(msg);
  const int n = natsMsg_GetDataLength(msg);
  if (is_marker(msg)) {
    KeyValueLatest erased{std::nullopt, true, {}};
    if (data != nullptr && n > 0) erased.note.assign(data, static_cast<std::size_t>(n));
    return erased;
  }
  KeyValueEntry entry;
  entry.key = key;
  if (data != nullptr && n > 0) entry.value.assign(data, static_cast<std::size_t>(n));
  entry.revision = revision;
  return KeyValueLatest{std::move(entry), false, {}};
}

Error answer_error(std::string text) { return Error{NATS_ERR, 0, std::move(text), false, {}}; }

// A direct get's answer: the key's last message with its sequence in a header, or a status with no
// body. Nothing when the stream takes no direct gets (no one answered).
std::optional<Result<KeyValueLatest>> from_direct_answer(natsMsg* msg, const std::string& key) {
  using R = Result<KeyValueLatest>;
  if (natsMsg_IsNoResponders(msg)) return std::nullopt;
  const char* status = nullptr;
  if (natsMsg_GetDataLength(msg) == 0 && natsMsgHeader_Get(msg, "Status", &status) == NATS_OK && status != nullptr) {
    if (std::string_view(status) == "404") return R(KeyValueLatest{});
    const char* description = nullptr;
    natsMsgHeader_Get(msg, "Description", &description);
    return R(
        std::unexpected(answer_error(std::string("error getting message: ") + (description ? description : status))));
  }
  const char* sequence = nullptr;
  std::uint64_t revision = 0;
  const std::string_view text =
      natsMsgHeader_Get(msg, "Nats-Sequence", &sequence) == NATS_OK && sequence != nullptr ? sequence : "";
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), revision);
  if (ec != std::errc() || end != text.data() + text.size() || revision == 0) {
    return R(std::unexpected(answer_error("missing or invalid sequence")));
  }
  return R(latest_of(msg, key, revision));
}

// The key's last message as the stream's leader has it, on the blocking pool.
awaitable<Result<KeyValueLatest>> leader_read(BlockingPool& pool, const std::shared_ptr<natsConnection>& conn,
                                              std::shared_ptr<jsCtx> js, const std::string& bucket, std::string key) {
  using R = Result<KeyValueLatest>;
  auto call = [stream = "KV_" + bucket, subject = "$KV." + bucket + "." + key, key](jsCtx* js) -> R {
    natsMsg* raw = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetLastMsg(&raw, js, stream.c_str(), subject.c_str(), nullptr, &jerr);
    std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> msg(raw, natsMsg_Destroy);
    if (s == NATS_NOT_FOUND || jerr == js_no_message_found) {
      detail::clear_last_error();
      return KeyValueLatest{};
    }
    if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
    detail::clear_last_error();
    return latest_of(msg.get(), key, natsMsg_GetSequence(msg.get()));
  };
  return server_call(pool, conn, std::move(js), std::move(call));
}

// A read that hides a delete or purge marker.
awaitable<Result<std::optional<KeyValueEntry>>> value_of(awaitable<Result<KeyValueLatest>> read) {
  auto latest = co_await std::move(read);
  if (!latest) co_return std::unexpected(std::move(latest.error()));
  co_return std::move(latest->entry);
}

}  // namespace

awaitable<Result<KeyValueLatest>> KeyValue::read_direct(std::string key) {
  // What the rest needs, held by the call: the bucket may go while it waits.
  auto pool = pool_;
  auto conn = conn_;
  auto js = js_;
  auto replies = replies_;
  const std::string bucket = bucket_;
  // Awaitables are named, never temporaries inside a co_await: g++ 12 mishandles those.
  auto request = replies->request("$JS.API.DIRECT.GET.KV_" + bucket + ".$KV." + bucket + "." + key, {});
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto read = from_direct_answer(answer->get(), key)) co_return std::move(*read);
  // No one answered: a stream that takes no direct gets, or none at all (gone with a restart of
  // the server), which the leader's answer tells apart.
  auto from_leader = leader_read(*pool, conn, std::move(js), bucket, std::move(key));
  co_return co_await std::move(from_leader);
}

awaitable<Result<std::optional<KeyValueEntry>>> KeyValue::get(std::string key) {
  using R = Result<std::optional<KeyValueEntry>>;
  if (!valid_key(key)) return detail::ready(R(std::unexpected(invalid_key_error())));
  if (!direct_)
    return server_call(*pool_, conn_, kv_, [key = std::move(key)](kvStore* kv) -> R { return get_entry(kv, key); });
  return value_of(read_direct(std::move(key)));
}

awaitable<Result<KeyValueLatest>> KeyValue::latest(std::string key) {
  using R = Result<KeyValueLatest>;
  if (!valid_key(key)) return detail::ready(R(std::unexpected(invalid_key_error())));
  if (direct_) return read_direct(std::move(key));
  return leader_read(*pool_, conn_, js_, bucket_, std::move(key));
}

awaitable<Result<void>> KeyValue::erase(std::string key, std::string note, std::optional<std::uint64_t> over) {
  using R = Result<void>;
  if (!valid_key(key)) return detail::ready(R(std::unexpected(invalid_key_error())));
  if (note.empty() && !over) {
    return server_call(*pool_, conn_, kv_, [key = std::move(key)](kvStore* kv) -> R {
      natsStatus s = kvStore_Delete(kv, key.c_str());
      if (s != NATS_OK) return std::unexpected(Error::from_status(s));
      return {};
    });
  }
  // The client's delete takes neither a body nor an expected revision, so the marker it writes is
  // written here by hand, on the subject of the bucket as created here. That passes by what the
  // client's key-value layer would add: its key check (valid_key above stands for it) and the other
  // subject prefix of a bucket reached through a JetStream domain or mirroring another, which the
  // buckets of this server never are.
  return server_call(
      *pool_, conn_, js_, [subject = "$KV." + bucket_ + "." + key, note = std::move(note), over](jsCtx* js) -> R {
        natsMsg* raw = nullptr;
        natsStatus s = natsMsg_Create(&raw, subject.c_str(), nullptr, note.data(), static_cast<int>(note.size()));
        std::unique_ptr<natsMsg, decltype(&natsMsg_Destroy)> msg(raw, natsMsg_Destroy);
        if (s == NATS_OK) s = natsMsgHeader_Set(msg.get(), "KV-Operation", "DEL");
        if (s != NATS_OK) return std::unexpected(Error::from_status(s));
        jsPubOptions options;
        jsPubOptions_Init(&options);
        // Sent as Nats-Expected-Last-Subject-Sequence: the key's revision is its
        // subject's last sequence in the bucket's stream.
        if (over) options.ExpectLastSubjectSeq = *over;
        jsPubAck* ack = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        s = js_PublishMsg(&ack, js, msg.get(), &options, &jerr);
        jsPubAck_Destroy(ack);
        if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
        return {};
      });
}

namespace {

void fill(kvConfig& c, const KeyValueConfig& config) {
  kvConfig_Init(&c);
  c.Bucket = config.bucket.c_str();
  c.History = static_cast<uint8_t>(config.history);
  c.TTL = to_nanos(config.max_age);
  c.StorageType = to_c(config.storage);
  c.Replicas = config.replicas;
}

}  // namespace

namespace {

// On the calling (pool or callback) thread: sends the bucket's create request again when the
// server is reachable but the bucket's stream is gone. Gives whether it did.
Result<bool> restore_bucket(jsCtx* js, natsConnection* conn, const KeyValueConfig& config) {
  if (natsConnection_Status(conn) != NATS_CONN_STATUS_CONNECTED) return false;
  const std::string stream = "KV_" + config.bucket;
  OwnedStreamInfo si;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si.ptr, js, stream.c_str(), nullptr, &jerr);
  if (s == NATS_OK) return false;
  if (jerr != JSStreamNotFoundErr) return std::unexpected(Error::from_status(s, jerr));
  detail::clear_last_error();
  kvConfig c;
  fill(c, config);
  kvStore* kv = nullptr;
  s = js_CreateKeyValue(&kv, js, &c);
  if (s != NATS_OK) return std::unexpected(Error::from_status(s));
  kvStore_Destroy(kv);  // the existing handle addresses the same stream
  return true;
}

}  // namespace

awaitable<Result<bool>> KeyValue::restore_if_missing() {
  if (!config_ || known_down(conn_)) return detail::ready(Result<bool>(false));
  auto js = js_;
  auto conn = conn_;
  return detail::run_blocking(*pool_, [js, conn, config = *config_]() -> Result<bool> {
    return restore_bucket(js.get(), conn.get(), config);
  });
}

// ---------------------------------------------------------------------------------------------
// JetStream

Result<std::shared_ptr<JetStream>> JetStream::make(std::shared_ptr<natsConnection> conn,
                                                   std::shared_ptr<BlockingPool> pool,
                                                   std::chrono::milliseconds api_wait) {
  if (!conn) return std::unexpected(Error::invalid_argument("No NATS connection"));
  if (!pool) return std::unexpected(Error::invalid_argument("No blocking pool"));
  jsOptions opts;
  jsOptions_Init(&opts);
  opts.Wait = api_wait.count();
  jsCtx* js = nullptr;
  // Only allocates and retains the connection; nothing is sent.
  natsStatus s = natsConnection_JetStream(&js, conn.get(), &opts);
  if (s != NATS_OK) return std::unexpected(Error::from_status(s));
  auto replies = std::make_shared<detail::Replies>(conn, api_wait);
  return std::make_shared<JetStream>(std::move(conn), std::move(pool), std::shared_ptr<jsCtx>(js, jsCtx_Destroy),
                                     make_ack_thread(), std::move(replies));
}

JetStream::JetStream(std::shared_ptr<natsConnection> conn, std::shared_ptr<BlockingPool> pool,
                     std::shared_ptr<jsCtx> js, std::shared_ptr<BlockingPool> acks,
                     std::shared_ptr<detail::Replies> replies)
    : conn_(std::move(conn)),
      pool_(std::move(pool)),
      js_(std::move(js)),
      acks_(std::move(acks)),
      replies_(std::move(replies)) {}

awaitable<Result<StreamInfo>> JetStream::stream_info(std::string name) {
  return server_call(*pool_, conn_, js_, [name = std::move(name)](jsCtx* js) -> Result<StreamInfo> {
    OwnedStreamInfo si;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si.ptr, js, name.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
    return to_info(si.ptr);
  });
}

awaitable<Result<StreamInfo>> JetStream::add_stream(StreamConfig config) {
  return server_call(*pool_, conn_, js_, [config = std::move(config)](jsCtx* js) -> Result<StreamInfo> {
    return stream_call(js, config, false);
  });
}

awaitable<Result<StreamInfo>> JetStream::create_or_update_stream(StreamConfig config) {
  return server_call(*pool_, conn_, js_, [config = std::move(config)](jsCtx* js) -> Result<StreamInfo> {
    auto added = stream_call(js, config, false);
    if (added || added.error().js_code != JSStreamNameExistErr) return added;
    detail::clear_last_error();
    return stream_call(js, config, true);
  });
}

awaitable<Result<void>> JetStream::delete_stream(std::string name) {
  return server_call(*pool_, conn_, js_, [name = std::move(name)](jsCtx* js) -> Result<void> {
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_DeleteStream(js, name.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
    return {};
  });
}

awaitable<std::expected<PubAck, PublishError>> JetStream::publish(std::string subject, std::string payload,
                                                                  std::optional<std::string> msg_id) {
  auto call = [subject = std::move(subject), payload = std::move(payload),
               msg_id = std::move(msg_id)](jsCtx* js) -> std::expected<PubAck, PublishError> {
    jsPubOptions opts;
    jsPubOptions_Init(&opts);
    if (msg_id) opts.MsgId = msg_id->c_str();
    OwnedPubAck ack;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s =
        js_Publish(&ack.ptr, js, subject.c_str(), payload.data(), static_cast<int>(payload.size()), &opts, &jerr);
    if (s != NATS_OK) {
      Error e = Error::from_status(s, jerr);
      // The request went out when the failure is about its answer: none in time, none at all, or an
      // error answer from the stream.
      bool ack_stage = s == NATS_TIMEOUT || s == NATS_NO_RESPONDERS || jerr != 0;
      return std::unexpected(PublishError{ack_stage ? PublishStage::ack : PublishStage::publish, std::move(e)});
    }
    PubAck out;
    if (ack.ptr->Stream != nullptr) out.stream = ack.ptr->Stream;
    out.sequence = ack.ptr->Sequence;
    out.duplicate = ack.ptr->Duplicate;
    return out;
  };
  return server_call(*pool_, conn_, js_, std::move(call));
}

awaitable<Result<ConsumerInfo>> JetStream::consumer_info(std::string stream, std::string durable) {
  auto call = [stream = std::move(stream), durable = std::move(durable)](jsCtx* js) -> Result<ConsumerInfo> {
    OwnedConsumerInfo ci;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetConsumerInfo(&ci.ptr, js, stream.c_str(), durable.c_str(), nullptr, &jerr);
    if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
    return to_info(ci.ptr);
  };
  return server_call(*pool_, conn_, js_, std::move(call));
}

awaitable<Result<ConsumerInfo>> JetStream::add_consumer(std::string stream, ConsumerConfig config) {
  auto call = [stream = std::move(stream), config = std::move(config)](jsCtx* js) -> Result<ConsumerInfo> {
    jsConsumerConfig c;
    jsConsumerConfig_Init(&c);
    c.Durable = config.durable.c_str();
    if (!config.filter_subject.empty()) c.FilterSubject = config.filter_subject.c_str();
    c.AckPolicy = js_AckExplicit;
    c.AckWait = to_nanos(config.ack_wait);
    c.MaxDeliver = config.max_deliver;
    c.MaxAckPending = config.max_ack_pending;
    OwnedConsumerInfo ci;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&ci.ptr, js, stream.c_str(), &c, nullptr, &jerr);
    if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
    return to_info(ci.ptr);
  };
  return server_call(*pool_, conn_, js_, std::move(call));
}

// The wrappers that own the pool are made back on the caller's side.
awaitable<Result<std::shared_ptr<PullSubscription>>> JetStream::pull_subscribe(std::string stream,
                                                                               std::string durable) {
  auto conn = conn_;
  auto pool = pool_;
  auto call = [stream = std::move(stream), durable = std::move(durable),
               conn](jsCtx* js) -> Result<std::shared_ptr<natsSubscription>> {
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = stream.c_str();
    so.Consumer = durable.c_str();
    so.ManualAck = true;
    natsSubscription* sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_PullSubscribe(&sub, js, nullptr, durable.c_str(), nullptr, &so, &jerr);
    if (s != NATS_OK) return std::unexpected(Error::from_status(s, jerr));
    return std::shared_ptr<natsSubscription>(sub, SubscriptionEnd{conn});
  };
  auto sub = co_await server_call(*pool, conn, js_, std::move(call));
  if (!sub) co_return std::unexpected(std::move(sub.error()));
  co_return std::make_shared<PullSubscription>(pool, conn, acks_, std::move(*sub));
}

namespace {

struct OpenedBucket {
  std::shared_ptr<kvStore> kv;
  bool direct = false;  // see KeyValue
};

// On the pool, after the bucket was opened: whether its stream answers direct gets and has one
// replica. Read as not when the stream's settings cannot be read.
Result<OpenedBucket> opened(jsCtx* js, const std::string& bucket, kvStore* kv) {
  OpenedBucket out{std::shared_ptr<kvStore>(kv, kvStore_Destroy), false};
  const std::string stream = "KV_" + bucket;
  OwnedStreamInfo si;
  if (js_GetStreamInfo(&si.ptr, js, stream.c_str(), nullptr, nullptr) == NATS_OK && si.ptr->Config != nullptr) {
    out.direct = si.ptr->Config->AllowDirect && si.ptr->Config->Replicas <= 1;
  }
  detail::clear_last_error();
  return out;
}

}  // namespace

awaitable<Result<std::shared_ptr<KeyValue>>> JetStream::create_key_value(KeyValueConfig config) {
  auto js = js_;
  auto conn = conn_;
  auto pool = pool_;
  auto call = [config](jsCtx* js) -> Result<OpenedBucket> {
    kvConfig c;
    fill(c, config);
    kvStore* made = nullptr;
    natsStatus s = js_CreateKeyValue(&made, js, &c);
    if (s != NATS_OK) return std::unexpected(Error::from_status(s));
    return opened(js, config.bucket, made);
  };
  auto kv = co_await server_call(*pool, conn, js, std::move(call));
  if (!kv) co_return std::unexpected(std::move(kv.error()));
  auto out = std::make_shared<KeyValue>(pool, conn, js, std::move(kv->kv), config.bucket, replies_, kv->direct);
  out->set_config(config);
  if (config.storage == Storage::memory) {
    // A memory bucket does not outlive a restart of the server: made again before the connection
    // counts as up, so that no call after the reconnection waits out the time limit on it.
    on_reconnect(conn, [weak_js = std::weak_ptr<jsCtx>(js), config](natsConnection* nc) {
      if (auto js = weak_js.lock()) {
        detail::clear_last_error();
        (void)restore_bucket(js.get(), nc, config);
      }
    });
  }
  co_return out;
}

awaitable<Result<std::shared_ptr<KeyValue>>> JetStream::key_value(std::string bucket) {
  auto js = js_;
  auto conn = conn_;
  auto pool = pool_;
  auto call = [bucket](jsCtx* js) -> Result<OpenedBucket> {
    kvStore* found = nullptr;
    natsStatus s = js_KeyValue(&found, js, bucket.c_str());
    if (s != NATS_OK) return std::unexpected(Error::from_status(s));
    return opened(js, bucket, found);
  };
  auto kv = co_await server_call(*pool, conn, js, std::move(call));
  if (!kv) co_return std::unexpected(std::move(kv.error()));
  co_return std::make_shared<KeyValue>(pool, conn, js, std::move(kv->kv), std::move(bucket), replies_, kv->direct);
}

awaitable<Result<void>> JetStream::delete_key_value(std::string bucket) {
  return server_call(*pool_, conn_, js_, [bucket = std::move(bucket)](jsCtx* js) -> Result<void> {
    natsStatus s = js_DeleteKeyValue(js, bucket.c_str());
    if (s != NATS_OK) return std::unexpected(Error::from_status(s));
    return {};
  });
}

}  // namespace nats
