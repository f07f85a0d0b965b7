#pragma once
// JetStream over an already connected NATS connection: streams, publishing with acknowledgement,
// durable pull consumers, and key-value buckets. Every call that waits on the server runs on the
// BlockingPool, but for the key-value reads that the stream answers itself (see KeyValue);
// acknowledgements of messages and those reads go out from threads of the context's own. Results
// are std::expected values. Over a connection made by nats::connect, the
// calls that wait on the server fail at once while it is known to be down (connection.hpp).
//
//   auto pool = std::make_shared<nats::BlockingPool>();          // once per process
//   auto js = nats::JetStream::make(connection, pool).value();   // connection: shared_ptr<natsConnection>
//   auto kv = co_await js->create_key_value({"bucket", std::chrono::minutes(30), nats::Storage::file, 1, 1});
//
// At shutdown close the connection before the pool is joined, so that waiting calls end at once.
#include "lib/nats/blocking.hpp"
#include "lib/nats/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nats/nats.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nats {

namespace detail {
class Replies;
}  // namespace detail

template <class T>
using Result = std::expected<T, Error>;

enum class Storage { file, memory };
enum class Retention { limits, interest, work_queue };

// The stream settings we set; everything else stays at the JetStream default.
struct StreamConfig {
  std::string name;
  std::vector<std::string> subjects;
  Retention retention = Retention::limits;
  Storage storage = Storage::file;
  std::chrono::seconds max_age{0};  // 0: no limit
  int replicas = 1;
};

struct StreamInfo {
  std::string name;
  std::vector<std::string> subjects;
  Retention retention = Retention::limits;
  Storage storage = Storage::file;
  std::chrono::nanoseconds max_age{0};
  std::int64_t replicas = 1;
  std::int64_t max_msgs_per_subject = -1;
  bool allow_direct = false;
  std::uint64_t messages = 0;
};

struct ConsumerConfig {
  std::string durable;
  std::string filter_subject;
  std::chrono::seconds ack_wait{30};
  std::int64_t max_deliver = -1;
  std::int64_t max_ack_pending = 1000;
};

struct ConsumerInfo {
  std::string stream;
  std::string name;
  std::uint64_t num_pending = 0;
  std::int64_t num_ack_pending = 0;
  std::uint64_t num_redelivered = 0;
};

struct PubAck {
  std::string stream;
  std::uint64_t sequence = 0;
  bool duplicate = false;
};

// Where a publication failed: the publish call itself, or the wait for the stream's answer
// (an error answer or no answer in time).
enum class PublishStage { publish, ack };

struct PublishError {
  PublishStage stage = PublishStage::publish;
  Error error;
};

// One JetStream message taken from a pull consumer. Acknowledgements go to its reply subject from
// one thread per JetStream context, in the order they were asked for: a publication waits for no
// answer, but the client holds its connection lock through a reconnect attempt (up to the connect
// timeout), so it never runs on an I/O thread nor behind the calls on the blocking pool. Each
// completes once published (into the client's buffer while the connection is
// down, sent on the reconnection). A cancellation (a stop) ends the wait at once with a cancelled
// error: one still queued is never sent, one being sent goes out without its caller, and JetStream
// delivers the message again after its acknowledgement wait. After a final one (ack, nak, term)
// went out, every further acknowledgement of the message is a no-op that succeeds.
class Message {
 public:
  Message(std::shared_ptr<natsConnection> conn, std::shared_ptr<BlockingPool> acks, natsMsg* msg);
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  ~Message();

  std::string_view subject() const;
  std::string_view reply() const;  // empty when the message has none
  std::string_view data() const;
  std::optional<std::string> header(const char* name) const;
  // How many times JetStream has delivered this message (1 on the first delivery), 0 if unknown.
  std::uint64_t delivered() const;

  // The plain acknowledgement (not confirmed by the server).
  boost::asio::awaitable<Result<void>> ack();
  // The in-progress acknowledgement "+WPI": restarts the message's acknowledgement wait.
  boost::asio::awaitable<Result<void>> in_progress();
  // The termination "+TERM": JetStream never delivers the message again.
  boost::asio::awaitable<Result<void>> term();
  // The negative acknowledgement "-NAK": JetStream delivers the message again after `delay` (at
  // once when it is zero).
  boost::asio::awaitable<Result<void>> nak(std::chrono::milliseconds delay);

 private:
  struct State;
  boost::asio::awaitable<Result<void>> acknowledge(std::string payload, bool final);
  std::shared_ptr<BlockingPool> acks_;
  std::shared_ptr<State> state_;  // shared with the acknowledgements on their way
};

struct FetchRequest {
  int batch = 1;
  std::chrono::milliseconds expires{15000};
  bool no_wait = false;
};

// A subscription on a durable pull consumer.
class PullSubscription {
 public:
  PullSubscription(std::shared_ptr<BlockingPool> pool, std::shared_ptr<natsConnection> conn,
                   std::shared_ptr<BlockingPool> acks, std::shared_ptr<natsSubscription> sub);
  PullSubscription(const PullSubscription&) = delete;
  PullSubscription& operator=(const PullSubscription&) = delete;
  ~PullSubscription();

  // One pull request. A request that ends with no message (nothing waiting, or expired) gives an
  // empty list, not an error. Cancelling the awaiting operation abandons the request: a message it
  // still receives is dropped unacknowledged and JetStream delivers it again after the ack wait.
  // The client allows one request at a time per subscription, so a fetch made while an abandoned
  // one is still running waits for it to end.
  boost::asio::awaitable<Result<std::vector<Message>>> fetch(FetchRequest request);
  // The same, abandoned when `cancel` is emitted instead of when the awaiting operation is.
  boost::asio::awaitable<Result<std::vector<Message>>> fetch(FetchRequest request, boost::asio::cancellation_slot cancel);

 private:
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<natsConnection> conn_;
  std::shared_ptr<BlockingPool> acks_;
  std::shared_ptr<natsSubscription> sub_;
  std::shared_ptr<std::mutex> fetching_ = std::make_shared<std::mutex>();
};

struct KeyValueConfig {
  std::string bucket;
  std::chrono::seconds max_age{0};  // 0: values never expire
  Storage storage = Storage::file;
  int replicas = 1;
  int history = 1;
};

struct KeyValueEntry {
  std::string key;
  std::string value;
  std::uint64_t revision = 0;
};

// The latest entry of a key as a read that keeps "erased" apart: a delete or purge marker is the
// latest entry (erased, no value), against nothing there at all (never written, or expired).
struct KeyValueLatest {
  std::optional<KeyValueEntry> entry;
  bool erased = false;
  std::string note;  // what the delete marker carries (erase with a note); empty otherwise
};

// What a read-modify-write of one key reports when it fails.
enum class UpdateStage { get, change, put };

struct ChangeError {
  int code = 0;  // the caller's own classification
  std::string text;
};

struct UpdateError {
  UpdateStage stage = UpdateStage::get;
  Error error;          // for get and put
  ChangeError change;   // for change
};

// Computes the new value from the current entry (nothing when there is none). Runs on a pool
// thread: it must only compute, not wait or touch shared state.
using ChangeFn = std::function<std::expected<std::string, ChangeError>(const std::optional<KeyValueEntry>&)>;

// A key-value bucket. Keys are checked against the key rule before anything is sent, because a key
// becomes part of a subject.
//
// The reads of a bucket with one replica whose stream answers direct gets take no blocking
// thread: they are answered by the stream itself, over `replies`. Replicated buckets are read
// from the stream's leader on the blocking pool, since another replica may answer a direct get
// with what it has not caught up on.
class KeyValue {
 public:
  KeyValue(std::shared_ptr<BlockingPool> pool, std::shared_ptr<natsConnection> conn, std::shared_ptr<jsCtx> js,
           std::shared_ptr<kvStore> kv, std::string bucket, std::shared_ptr<detail::Replies> replies = {},
           bool direct = false);

  const std::string& bucket() const { return bucket_; }

  // Longer keys would not fit the server's control line (4096 bytes), which costs the connection.
  static constexpr std::size_t max_key_bytes = 1024;
  // How often update reads and changes again after another writer got in between.
  static constexpr int max_update_attempts = 10;

  // Only A-Z, a-z, 0-9 and "-", "/", "_", "=", "."; not empty, at most max_key_bytes; no "." at
  // either end.
  static bool valid_key(std::string_view key);

  // The latest value of the key; nothing when there is none or the latest entry is a delete or
  // purge marker.
  boost::asio::awaitable<Result<std::optional<KeyValueEntry>>> get(std::string key);
  // The same read, telling an erased key from one never there or expired.
  boost::asio::awaitable<Result<KeyValueLatest>> latest(std::string key);
  // Stores the value and waits for the stream's acknowledgement; gives the new revision.
  boost::asio::awaitable<Result<std::uint64_t>> put(std::string key, std::string value);
  // Writes a delete marker and waits for the acknowledgement. Deleting an absent key is no error.
  // A note rides in the marker's body: the key reads as deleted everywhere, and latest gives the
  // note back until the marker expires with the bucket's maximum age. With `over`, the marker is
  // written only while the entry of that revision is the key's latest; otherwise the stream
  // refuses it (js_wrong_last_sequence) and what was written since stays.
  boost::asio::awaitable<Result<void>> erase(std::string key, std::string note = {},
                                             std::optional<std::uint64_t> over = std::nullopt);

  // get, change, put in one trip to the blocking pool. The put is conditional on the revision
  // read; when another write came in between, the three steps run again (at most
  // max_update_attempts times), so concurrent updates all land. Gives the new revision.
  // `read`: the key's entry as the caller read it just before (nothing inside: none there); the
  // first change starts from it instead of a get of its own.
  boost::asio::awaitable<std::expected<std::uint64_t, UpdateError>> update(
      std::string key, ChangeFn change, std::optional<std::optional<KeyValueEntry>> read = std::nullopt);

  // For a bucket made by JetStream::create_key_value: when the server is reachable but the bucket's
  // stream is gone (a memory bucket does not outlive a server restart), sends the create request
  // again with the same settings. Gives whether it did.
  boost::asio::awaitable<Result<bool>> restore_if_missing();

  void set_config(KeyValueConfig config) { config_ = std::move(config); }

 private:
  boost::asio::awaitable<Result<KeyValueLatest>> read_direct(std::string key);

  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<natsConnection> conn_;
  std::shared_ptr<jsCtx> js_;
  std::shared_ptr<kvStore> kv_;
  std::string bucket_;
  std::optional<KeyValueConfig> config_;
  std::shared_ptr<detail::Replies> replies_;
  bool direct_ = false;  // reads go to the stream over replies_
};

class JetStream {
 public:
  // The connection must already be connected; it is shared, not owned. The context is cheap to
  // make and safe to use from many tasks at once.
  static Result<std::shared_ptr<JetStream>> make(std::shared_ptr<natsConnection> conn,
                                                 std::shared_ptr<BlockingPool> pool,
                                                 std::chrono::milliseconds api_wait = std::chrono::seconds(5));

  JetStream(std::shared_ptr<natsConnection> conn, std::shared_ptr<BlockingPool> pool, std::shared_ptr<jsCtx> js,
            std::shared_ptr<BlockingPool> acks, std::shared_ptr<detail::Replies> replies);

  const std::shared_ptr<natsConnection>& connection() const { return conn_; }
  const std::shared_ptr<BlockingPool>& pool() const { return pool_; }

  boost::asio::awaitable<Result<StreamInfo>> stream_info(std::string name);
  boost::asio::awaitable<Result<StreamInfo>> add_stream(StreamConfig config);
  // Creates the stream, or updates it to these settings when it exists already.
  boost::asio::awaitable<Result<StreamInfo>> create_or_update_stream(StreamConfig config);
  boost::asio::awaitable<Result<void>> delete_stream(std::string name);

  // Publishes and waits for the stream's acknowledgement. With a message id the message carries
  // the single header "Nats-Msg-Id" (JetStream drops copies within its duplicate window).
  boost::asio::awaitable<std::expected<PubAck, PublishError>> publish(std::string subject, std::string payload,
                                                                      std::optional<std::string> msg_id = {});

  boost::asio::awaitable<Result<ConsumerInfo>> consumer_info(std::string stream, std::string durable);
  boost::asio::awaitable<Result<ConsumerInfo>> add_consumer(std::string stream, ConsumerConfig config);
  // Binds to an existing durable consumer of the stream.
  boost::asio::awaitable<Result<std::shared_ptr<PullSubscription>>> pull_subscribe(std::string stream,
                                                                                   std::string durable);

  // Sends the create request of a key-value bucket. An existing bucket with the same settings is
  // used as it is; the server refuses one with other settings.
  boost::asio::awaitable<Result<std::shared_ptr<KeyValue>>> create_key_value(KeyValueConfig config);
  // Opens an existing bucket.
  boost::asio::awaitable<Result<std::shared_ptr<KeyValue>>> key_value(std::string bucket);
  boost::asio::awaitable<Result<void>> delete_key_value(std::string bucket);

 private:
  std::shared_ptr<natsConnection> conn_;
  std::shared_ptr<BlockingPool> pool_;
  std::shared_ptr<jsCtx> js_;
  std::shared_ptr<BlockingPool> acks_;
  std::shared_ptr<detail::Replies> replies_;
};

// JetStream API error codes the callers look at.
inline constexpr int js_consumer_not_found = 10014;
inline constexpr int js_stream_not_found = 10059;
inline constexpr int js_no_message_found = 10037;
inline constexpr int js_wrong_last_sequence = 10071;

}  // namespace nats
