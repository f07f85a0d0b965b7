/*
 * Runs the JetStream and key-value layer against a live NATS server. The fixture opens a
 * connection, a pool of blocking threads and the layer on top of both; a test then drives a
 * coroutine through rt_.run. Streams and buckets get unique names and are deleted at the end,
 * since they live on the server and not in the connection. Where the layer cannot show something
 * itself, the C client is used directly on the same connection. Several tests race an operation
 * against a timer, and the index of the result tells which side finished first.
 */
#include "lib/nats/jetstream.hpp"
#include "lib/nats/replies.hpp"
#include "tests/nats/support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// gtest builds a new fixture for each test, so connection, pool and layer are not shared between
// tests. Members are destroyed in reverse order: the runtime first, then the layer's pointer, the
// pool's and the connection's.
class NatsLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = nats_test::services_url();
    // A skip in SetUp also keeps the test body from running, so without a server address no test
    // touches the null members.
    if (url_.empty()) GTEST_SKIP() << "MEETWISP_NATS_URL is not set";
    conn_ = nats_test::connect(url_);
    // Tests that hold every blocking thread post four waiting jobs. This number and theirs have to
    // change together.
    pool_ = std::make_shared<nats::BlockingPool>(4);
    auto js = nats::JetStream::make(conn_, pool_, 2s);
    ASSERT_TRUE(js) << js.error().text;
    js_ = *js;
  }

  std::string url_;
  std::shared_ptr<natsConnection> conn_;
  std::shared_ptr<nats::BlockingPool> pool_;
  std::shared_ptr<nats::JetStream> js_;
  nats_test::Runtime rt_;
};

TEST_F(NatsLayer, PublishesWithMessageIdAndFetchesAcknowledgesWorkQueueMessages) {
  const std::string name = nats_test::unique_name("jobs");
  const std::string subject = name + ".add.offer";
  // The captures live in a temporary closure that lasts to the end of this statement, so run has
  // to finish the coroutine before it returns. Inside, checks use EXPECT with explicit co_return,
  // because gtest's ASSERT macros contain a plain return, which a coroutine does not allow.
  rt_.run([&]() -> awaitable<void> {
    nats::StreamConfig cfg{name, {name + ".>"}, nats::Retention::work_queue, nats::Storage::file, 7200s, 1};
    auto created = co_await js_->create_or_update_stream(cfg);
    EXPECT_TRUE(created) << created.error().text;
    // The second call meets an existing stream and must change it: the age read back below is 3600
    // s, not the 7200 s it was made with.
    cfg.max_age = 3600s;
    auto updated = co_await js_->create_or_update_stream(cfg);
    EXPECT_TRUE(updated) << updated.error().text;
    auto info = co_await js_->stream_info(name);
    EXPECT_TRUE(info);
    EXPECT_EQ(info->max_age, 3600s);
    EXPECT_EQ(info->retention, nats::Retention::work_queue);

    auto first = co_await js_->publish(subject, R"({"job_id":"j1"})", std::string("j1"));
    EXPECT_TRUE(first) << first.error().error.text;
    // The repeated message id makes the server drop the copy and answer with the first one's
    // sequence. One message is therefore stored, and the stream is empty once it is acknowledged.
    auto copy = co_await js_->publish(subject, R"({"job_id":"j1"})", std::string("j1"));
    EXPECT_TRUE(copy);
    EXPECT_TRUE(copy->duplicate);
    EXPECT_EQ(copy->sequence, first->sequence);

    // Asked before the consumer is made. The JetStream error code has to survive into js_code, so
    // that a caller can tell a missing consumer from other failures.
    auto missing = co_await js_->consumer_info(name, "worker");
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.error().js_code, nats::js_consumer_not_found);
    nats::ConsumerConfig cc{"worker", subject, 30s, 5, 10};
    auto consumer = co_await js_->add_consumer(name, cc);
    EXPECT_TRUE(consumer) << consumer.error().text;
    auto sub = co_await js_->pull_subscribe(name, "worker");
    EXPECT_TRUE(sub) << sub.error().text;

    auto batch = co_await (*sub)->fetch(nats::FetchRequest{1, 15s, true});
    EXPECT_TRUE(batch) << batch.error().text;
    EXPECT_EQ(batch->size(), 1u);
    if (batch->size() == 1) {
      nats::Message& m = batch->front();
      EXPECT_EQ(m.data(), R"({"job_id":"j1"})");
      EXPECT_EQ(m.subject(), subject);
      EXPECT_EQ(m.header("Nats-Msg-Id"), std::optional<std::string>("j1"));
      EXPECT_FALSE(m.reply().empty());
      // The count includes the current delivery, so a first delivery reads 1.
      EXPECT_EQ(m.delivered(), 1u);
      // Reporting progress leaves the message open, so the final acknowledgement can still follow
      // it.
      auto wpi = co_await m.in_progress();
      EXPECT_TRUE(wpi) << wpi.error().text;
      auto ack = co_await m.ack();
      EXPECT_TRUE(ack) << ack.error().text;
    }
    // Acknowledged work-queue messages leave the stream; an empty pull is no error.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 200ms);
    // Gives the server time to process the acknowledgement and remove the message before the
    // stream is counted.
    co_await t.async_wait(use_awaitable);
    auto after = co_await js_->stream_info(name);
    EXPECT_EQ(after->messages, 0u);
    auto empty = co_await (*sub)->fetch(nats::FetchRequest{1, 1s, true});
    EXPECT_TRUE(empty) << empty.error().text;
    EXPECT_TRUE(empty->empty());

    auto no_stream = co_await js_->publish(nats_test::unique_name("nostream"), "x");
    EXPECT_FALSE(no_stream);
    // Nothing is wrong with the sending itself: no stream listens on the subject, so what fails is
    // the wait for the stream's acknowledgement.
    EXPECT_EQ(no_stream.error().stage, nats::PublishStage::ack);
    co_await js_->delete_stream(name);
  }());
}

TEST_F(NatsLayer, UnacknowledgedMessageIsDeliveredAgainAndAbandonedFetchReturnsAtOnce) {
  const std::string name = nats_test::unique_name("jobs");
  rt_.run([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    nats::StreamConfig cfg{name, {name + ".>"}, nats::Retention::work_queue, nats::Storage::memory, 0s, 1};
    auto created = co_await js_->add_stream(cfg);
    EXPECT_TRUE(created) << created.error().text;
    // One second here, against 30 in the other work-queue tests, so that a message left
    // unacknowledged comes back while the test still waits for it.
    nats::ConsumerConfig cc{"worker", name + ".a", 1s, 5, 10};
    EXPECT_TRUE(co_await js_->add_consumer(name, cc));
    auto sub = co_await js_->pull_subscribe(name, "worker");
    EXPECT_TRUE(sub);

    // A long pull raced against a short timer: the timer wins and the pull is abandoned.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, 200ms);
    auto started = std::chrono::steady_clock::now();
    auto raced = co_await ((*sub)->fetch(nats::FetchRequest{1, 10s, false}) || timer.async_wait(use_awaitable));
    // The index follows the operands of "||": 0 is the fetch, 1 the timer.
    EXPECT_EQ(raced.index(), 1u);
    // `||` waits for the loser: a pull that ignored the cancellation would end at its expiry.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    EXPECT_TRUE(co_await js_->publish(name + ".a", "payload"));
    std::vector<nats::Message> got;
    // Up to 20 pulls of one second. Should the server hand the message to the abandoned pull, it
    // becomes available again after the acknowledgement wait, and a later round gets it.
    for (int i = 0; i < 20 && got.empty(); ++i) {
      auto b = co_await (*sub)->fetch(nats::FetchRequest{1, 1s, false});
      EXPECT_TRUE(b) << b.error().text;
      if (b) got = std::move(*b);
    }
    EXPECT_EQ(got.size(), 1u);
    // The sequences are copied out now, because the message is destroyed by the clear that
    // follows.
    const nats_test::Delivery first = got.empty() ? nats_test::Delivery{} : nats_test::delivery_of(got.front());
    got.clear();  // dropped without acknowledgement
    std::vector<nats::Message> again;
    for (int i = 0; i < 10 && again.empty(); ++i) {
      auto b = co_await (*sub)->fetch(nats::FetchRequest{1, 1s, false});
      if (b) again = std::move(*b);
    }
    EXPECT_EQ(again.size(), 1u);
    if (!again.empty()) {
      EXPECT_EQ(again.front().data(), "payload");
      const nats_test::Delivery second = nats_test::delivery_of(again.front());
      // The stream sequence belongs to the stored message and stays the same; the consumer
      // sequence counts deliveries and grows. Together they prove that the same message was
      // delivered anew and not that a second one was stored.
      EXPECT_EQ(second.stream_sequence, first.stream_sequence);
      EXPECT_GT(second.consumer_sequence, first.consumer_sequence);
      EXPECT_TRUE(co_await again.front().ack());
    }
    co_await js_->delete_stream(name);
  }());
}

// Acknowledgements take no blocking thread: with every one of them held by slow calls, a job's
// in-progress, negative and final acknowledgements still go out at once.
TEST_F(NatsLayer, AcknowledgementsGoOutWhileEveryBlockingThreadIsHeld) {
  const std::string name = nats_test::unique_name("jobs");
  rt_.run([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    nats::StreamConfig cfg{name, {name + ".>"}, nats::Retention::work_queue, nats::Storage::memory, 0s, 1};
    EXPECT_TRUE(co_await js_->add_stream(cfg));
    nats::ConsumerConfig cc{"worker", name + ".a", 30s, 5, 10};
    EXPECT_TRUE(co_await js_->add_consumer(name, cc));
    auto sub = co_await js_->pull_subscribe(name, "worker");
    EXPECT_TRUE(co_await js_->publish(name + ".a", "job"));
    auto batch = co_await (*sub)->fetch(nats::FetchRequest{1, 5s, false});
    if (!batch || batch->size() != 1) {
      ADD_FAILURE() << "no message";
      co_return;
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One waiting job per pool thread. The jobs hold their own copy of the shared future, so one
    // set_value lets all four go.
    for (int i = 0; i < 4; ++i) boost::asio::post(pool_->executor(), [released] { released.wait(); });
    auto acknowledge = [&]() -> awaitable<bool> {
      nats::Message& m = batch->front();
      // The second call is made only if the first succeeded. A negative acknowledgement with no
      // delay asks for redelivery at once, which the pull further down relies on.
      const bool sent = (co_await m.in_progress()).has_value() && (co_await m.nak(0ms)).has_value();
      co_return sent;
    };
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, 10s);
    auto raced = co_await (acknowledge() || limit.async_wait(use_awaitable));
    // Let go before the checks and before the next pull, so that whatever needs a blocking thread
    // can run again.
    release.set_value();
    EXPECT_EQ(raced.index(), 0u) << "the acknowledgements waited for a blocking thread";
    if (raced.index() == 0) {
      // Winning the race is not enough: both acknowledgements must also have been reported as
      // sent.
      EXPECT_TRUE(std::get<0>(raced));
    }
    // The negative acknowledgement went out: the message comes again.
    auto again = co_await (*sub)->fetch(nats::FetchRequest{1, 5s, false});
    EXPECT_TRUE(again && again->size() == 1);
    if (again && again->size() == 1) {
      EXPECT_TRUE(co_await again->front().ack());
    }
    co_await js_->delete_stream(name);
  }());
}

// What goes to a message's reply subject: the acknowledgements asked for at once keep their order,
// and after the final one every further acknowledgement is a no-op that succeeds.
TEST_F(NatsLayer, AcknowledgementsKeepTheirOrderAndNothingFollowsTheFinalOne) {
  const std::string name = nats_test::unique_name("jobs");
  rt_.run([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    nats::StreamConfig cfg{name, {name + ".>"}, nats::Retention::work_queue, nats::Storage::memory, 0s, 1};
    EXPECT_TRUE(co_await js_->add_stream(cfg));
    nats::ConsumerConfig cc{"worker", name + ".a", 30s, 5, 10};
    EXPECT_TRUE(co_await js_->add_consumer(name, cc));
    auto sub = co_await js_->pull_subscribe(name, "worker");
    EXPECT_TRUE(co_await js_->publish(name + ".a", "job"));
    auto batch = co_await (*sub)->fetch(nats::FetchRequest{1, 5s, false});
    if (!batch || batch->size() != 1) {
      ADD_FAILURE() << "no message";
      co_return;
    }
    nats::Message& m = batch->front();
    natsSubscription* raw = nullptr;
    // A core NATS subscription on the message's reply subject gets its own copy of what the layer
    // publishes there, so the acknowledgements can be read exactly as they go out.
    if (natsConnection_SubscribeSync(&raw, conn_.get(), std::string(m.reply()).c_str()) != NATS_OK) {
      ADD_FAILURE() << "no subscription on the reply subject";
      co_return;
    }
    std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> watch(raw, natsSubscription_Destroy);
    // Subscribing does not wait for the server. The flush makes a round trip, so the subscription
    // is in place before the first acknowledgement is published.
    EXPECT_EQ(natsConnection_Flush(conn_.get()), NATS_OK);

    // Started together, as the in-progress ticker and the job's end meet.
    auto [a, b, c, d] = co_await (m.in_progress() && m.in_progress() && m.nak(0ms) && m.ack());
    EXPECT_TRUE(a && b && c && d);
    EXPECT_TRUE(co_await m.term());
    EXPECT_TRUE(co_await m.in_progress());
    EXPECT_EQ(natsConnection_Flush(conn_.get()), NATS_OK);

    std::vector<std::string> seen;
    // Reads until nothing arrives for 500 ms. Payloads are copied with their length, since they
    // are bytes and not C strings, and each message is destroyed after it is copied.
    for (natsMsg* got = nullptr; natsSubscription_NextMsg(&got, watch.get(), 500) == NATS_OK; got = nullptr) {
      seen.emplace_back(natsMsg_GetData(got), static_cast<std::size_t>(natsMsg_GetDataLength(got)));
      natsMsg_Destroy(got);
    }
    // Six acknowledgements were asked for and three went out: both progress reports and the
    // "-NAK". The ack, the term and the late progress report left no trace.
    EXPECT_EQ(seen, (std::vector<std::string>{"+WPI", "+WPI", "-NAK"}));
    auto again = co_await (*sub)->fetch(nats::FetchRequest{1, 5s, false});
    if (again && again->size() == 1) {
      EXPECT_TRUE(co_await again->front().ack());
    }
    co_await js_->delete_stream(name);
  }());
}

// The worker's pull (no-wait with a 15-second expiry) on an empty consumer waits as a long poll:
// a message published meanwhile ends it at once.
TEST_F(NatsLayer, AWaitingPullTakesAMessagePublishedMeanwhileAtOnce) {
  const std::string name = nats_test::unique_name("jobs");
  rt_.run([&]() -> awaitable<void> {
    nats::StreamConfig cfg{name, {name + ".>"}, nats::Retention::work_queue, nats::Storage::memory, 0s, 1};
    EXPECT_TRUE(co_await js_->add_stream(cfg));
    nats::ConsumerConfig cc{"worker", name + ".a", 30s, 5, 10};
    EXPECT_TRUE(co_await js_->add_consumer(name, cc));
    auto sub = co_await js_->pull_subscribe(name, "worker");
    EXPECT_TRUE(sub);
    auto ex = co_await boost::asio::this_coro::executor;
    auto publish_later = [&]() -> awaitable<void> {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, 300ms);
      // The delay lets the pull below reach the server first, so the message arrives while the
      // pull is waiting and not before it.
      co_await wait.async_wait(use_awaitable);
      EXPECT_TRUE(co_await js_->publish(name + ".a", "late"));
    };
    boost::asio::co_spawn(ex, publish_later(), boost::asio::detached);
    const auto asked = std::chrono::steady_clock::now();
    auto batch = co_await (*sub)->fetch(nats::FetchRequest{1, 15s, true});
    // A pull that did not see the message would wait out its expiry.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    EXPECT_TRUE(batch) << batch.error().text;
    if (batch && batch->size() == 1) {
      EXPECT_EQ(batch->front().data(), "late");
      EXPECT_TRUE(co_await batch->front().ack());
    } else {
      ADD_FAILURE() << "no message";
    }
    co_await js_->delete_stream(name);
  }());
}

TEST_F(NatsLayer, KeyValueBucketPutGetEraseAndSettings) {
  const std::string bucket = nats_test::unique_name("kv");
  rt_.run([&]() -> awaitable<void> {
    nats::KeyValueConfig cfg{bucket, 120s, nats::Storage::memory, 1, 1};
    auto kv = co_await js_->create_key_value(cfg);
    EXPECT_TRUE(kv) << kv.error().text;
    if (!kv) co_return;
    // A bucket is a stream called "KV_" plus its name, with a key as the last part of the subject
    // "$KV.<bucket>.<key>". One message per subject means that a new value replaces the old one.
    auto info = co_await js_->stream_info("KV_" + bucket);
    EXPECT_TRUE(info) << info.error().text;
    if (!info) co_return;
    EXPECT_EQ(info->subjects, std::vector<std::string>{"$KV." + bucket + ".>"});
    EXPECT_EQ(info->max_age, 120s);
    EXPECT_EQ(info->storage, nats::Storage::memory);
    EXPECT_EQ(info->max_msgs_per_subject, 1);
    EXPECT_TRUE(info->allow_direct);

    // The same settings again are accepted; other settings are refused by the server.
    EXPECT_TRUE(co_await js_->create_key_value(cfg));
    nats::KeyValueConfig changed{bucket, 60s, nats::Storage::memory, 1, 1};
    auto other = co_await js_->create_key_value(changed);
    EXPECT_FALSE(other);

    auto& store = **kv;
    // A key without a value is a successful read of nothing, not an error. Failures of the read
    // itself stay in the outer result.
    EXPECT_EQ((co_await store.get("k1")).value(), std::nullopt);
    auto rev = co_await store.put("k1", "v1");
    EXPECT_TRUE(rev) << rev.error().text;
    EXPECT_TRUE(co_await store.put("k1", "v2"));
    auto got = co_await store.get("k1");
    EXPECT_TRUE(got && *got);
    EXPECT_EQ((*got)->value, "v2");
    EXPECT_GT((*got)->revision, *rev);
    // A marker over a revision that is no longer the latest is refused and leaves the value;
    // over the latest it is written, with its note.
    auto stale = co_await store.erase("k1", "note", *rev);
    EXPECT_FALSE(stale);
    if (!stale) {
      EXPECT_EQ(stale.error().js_code, nats::js_wrong_last_sequence) << stale.error().text;
    }
    auto kept = co_await store.get("k1");
    EXPECT_TRUE(kept && *kept && (*kept)->value == "v2");
    EXPECT_TRUE(co_await store.erase("k1", "note", (*got)->revision));
    // get hides a marker as a missing value; latest shows it, together with the note it was
    // written with.
    auto marked = co_await store.latest("k1");
    EXPECT_TRUE(marked && marked->erased && marked->note == "note");
    // A put over a marker brings the key back to life, after which an erase without a revision
    // applies to whatever is latest.
    EXPECT_TRUE(co_await store.put("k1", "v3"));
    EXPECT_TRUE(co_await store.erase("k1"));
    EXPECT_EQ((co_await store.get("k1")).value(), std::nullopt);
    EXPECT_TRUE(co_await store.erase("never-stored"));
    co_await js_->delete_key_value(bucket);
  }());
}

// What a bucket holds for the read tests: a key written twice, one erased, one purged.
struct ReadFixture {
  std::uint64_t kept_revision = 0;
};

// Writes the keys of ReadFixture through the layer, the purge through the client itself (the
// layer has none).
awaitable<ReadFixture> write_read_fixture(nats::KeyValue& kv, const std::shared_ptr<natsConnection>& conn) {
  ReadFixture out;
  EXPECT_TRUE(co_await kv.put("kept", "v1"));
  auto rev = co_await kv.put("kept", "v2");
  EXPECT_TRUE(rev) << rev.error().text;
  // After a failed put the revision stays 0, and the comparison in expect_reads then reports it
  // instead of an access to a missing value.
  out.kept_revision = rev.value_or(0);
  EXPECT_TRUE(co_await kv.put("gone", "x"));
  EXPECT_TRUE(co_await kv.erase("gone"));
  EXPECT_TRUE(co_await kv.put("purged", "x"));
  jsCtx* js = nullptr;
  kvStore* raw = nullptr;
  // A second JetStream context on the same connection, owned by this function. The store made from
  // it is destroyed before the context.
  EXPECT_EQ(natsConnection_JetStream(&js, conn.get(), nullptr), NATS_OK);
  EXPECT_EQ(js_KeyValue(&raw, js, kv.bucket().c_str()), NATS_OK);
  // A purge marks the key differently from an erase, so the readers have to recognise both kinds
  // of marker.
  EXPECT_EQ(kvStore_Purge(raw, "purged", nullptr), NATS_OK);
  kvStore_Destroy(raw);
  jsCtx_Destroy(js);
  co_return out;
}

// The reads of every kind, kept for checking after they ran; one not made is an error.
struct Reads {
  static inline const nats::Error not_read{NATS_ERR, 0, "not read", false, {}};
  nats::Result<nats::KeyValueLatest> kept{std::unexpect, not_read}, gone{std::unexpect, not_read},
      purged{std::unexpect, not_read}, never{std::unexpect, not_read};
  nats::Result<std::optional<nats::KeyValueEntry>> kept_value{std::unexpect, not_read},
      gone_value{std::unexpect, not_read}, purged_value{std::unexpect, not_read};
};

// One after another; a failed read (a cancelled one, say) ends the rest.
awaitable<Reads> read_all(nats::KeyValue& kv) {
  Reads r;
  // The assignment sits inside the condition: a failed result stays in its field, and the fields
  // after it keep "not read". The checks can then name the read that went wrong.
  if (!(r.kept = co_await kv.latest("kept"))) co_return r;
  if (!(r.gone = co_await kv.latest("gone"))) co_return r;
  if (!(r.purged = co_await kv.latest("purged"))) co_return r;
  if (!(r.never = co_await kv.latest("never"))) co_return r;
  if (!(r.kept_value = co_await kv.get("kept"))) co_return r;
  if (!(r.gone_value = co_await kv.get("gone"))) co_return r;
  r.purged_value = co_await kv.get("purged");
  co_return r;
}

// The latest value with the revision its write gave; a delete or purge marker as erased and as
// no value; a key never written as neither.
void expect_reads(const Reads& r, const ReadFixture& fixture, const std::string& bucket) {
  // An ASSERT leaves this function alone and not the calling test, so the caller still goes on to
  // delete its bucket.
  ASSERT_TRUE(r.kept && r.kept->entry) << bucket << ": " << (r.kept ? "no entry" : r.kept.error().text);
  EXPECT_EQ(r.kept->entry->key, "kept");
  EXPECT_EQ(r.kept->entry->value, "v2");
  EXPECT_EQ(r.kept->entry->revision, fixture.kept_revision);
  EXPECT_FALSE(r.kept->erased);
  ASSERT_TRUE(r.kept_value && *r.kept_value) << bucket;
  EXPECT_EQ((*r.kept_value)->value, "v2");
  EXPECT_EQ((*r.kept_value)->revision, fixture.kept_revision);
  for (const auto* erased : {&r.gone, &r.purged}) {
    ASSERT_TRUE(*erased) << bucket << ": " << erased->error().text;
    EXPECT_TRUE((*erased)->erased) << bucket;
    EXPECT_FALSE((*erased)->entry) << bucket;
  }
  for (const auto* value : {&r.gone_value, &r.purged_value}) {
    ASSERT_TRUE(*value) << bucket << ": " << value->error().text;
    // The outer result must be a success and the optional inside it empty. An error would also
    // lack a value, hence the check before this one.
    EXPECT_EQ(**value, std::nullopt) << bucket;
  }
  ASSERT_TRUE(r.never) << r.never.error().text;
  EXPECT_FALSE(r.never->entry || r.never->erased) << bucket;
}

// Key-value reads take no blocking thread: with every one of them held by slow calls, reads of
// each kind are answered at once, and answered right.
TEST_F(NatsLayer, KeyValueReadsAreAnsweredWhileEveryBlockingThreadIsHeld) {
  const std::string bucket = nats_test::unique_name("kv");
  rt_.run([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    nats::KeyValueConfig cfg{bucket, 0s, nats::Storage::memory, 1, 1};
    auto kv = co_await js_->create_key_value(cfg);
    EXPECT_TRUE(kv) << kv.error().text;
    if (!kv) co_return;
    // The keys are written while the pool is still free, so the race below measures the reads
    // alone.
    const ReadFixture fixture = co_await write_read_fixture(**kv, conn_);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Must match the pool's four threads. With one left free, a read that needs a blocking thread
    // would still be answered and the test would prove nothing.
    for (int i = 0; i < 4; ++i) boost::asio::post(pool_->executor(), [released] { released.wait(); });
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, 10s);
    auto raced = co_await (read_all(**kv) || limit.async_wait(use_awaitable));
    release.set_value();
    EXPECT_EQ(raced.index(), 0u) << "the reads waited for a blocking thread";
    // The result holds the reads only when they won; otherwise it holds the timer's side, and
    // std::get would throw.
    if (raced.index() == 0) expect_reads(std::get<0>(raced), fixture, bucket);
    co_await js_->delete_key_value(bucket);
  }());
}

// A bucket whose stream answers no direct reads (made by an older client, say) is read the same.
TEST_F(NatsLayer, KeyValueReadsOfABucketWithoutDirectReads) {
  const std::string bucket = nats_test::unique_name("kv");
  const std::string subject = "$KV." + bucket + ".>";
  const std::string stream = "KV_" + bucket;
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, conn_.get(), nullptr), NATS_OK);
  jsStreamConfig c;
  jsStreamConfig_Init(&c);
  // The configuration stores pointers, so this array and the strings behind it must live until the
  // stream has been added.
  const char* subjects[] = {subject.c_str()};
  c.Name = stream.c_str();
  c.Subjects = subjects;
  c.SubjectsLen = 1;
  c.MaxMsgsPerSubject = 1;
  c.Storage = js_MemoryStorage;
  // Rollup is needed for the purge in write_read_fixture: its marker replaces the key's earlier
  // messages.
  c.AllowRollup = true;
  c.DenyDelete = true;
  // The setting under test. The other fields give the stream the name and subjects by which it is
  // opened as a bucket below.
  c.AllowDirect = false;
  jsStreamInfo* si = nullptr;
  EXPECT_EQ(js_AddStream(&si, js, &c, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(si);
  jsCtx_Destroy(js);
  rt_.run([&]() -> awaitable<void> {
    auto kv = co_await js_->key_value(bucket);
    EXPECT_TRUE(kv) << kv.error().text;
    if (!kv) co_return;
    // Confirms the premise: if the server had direct reads switched on, the checks below would
    // repeat the ordinary case.
    EXPECT_FALSE((co_await js_->stream_info(stream))->allow_direct);
    const ReadFixture fixture = co_await write_read_fixture(**kv, conn_);
    expect_reads(co_await read_all(**kv), fixture, bucket);
    co_await js_->delete_key_value(bucket);
  }());
}

// A request whose answer never comes ends at its time limit; one still waiting when its Replies
// go ends then, with the closed connection; a subject nobody listens on is answered at once.
TEST_F(NatsLayer, RequestsWithoutAnAnswerEndAtTheirLimitOrWithTheirReplies) {
  const std::string silent = nats_test::unique_name("silent");
  natsSubscription* raw = nullptr;
  // Listens but does not answer. With a listener present the server does not report the subject as
  // unserved, so the request has to run into its 300 ms limit.
  ASSERT_EQ(natsConnection_SubscribeSync(&raw, conn_.get(), silent.c_str()), NATS_OK);
  std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)> listener(raw, natsSubscription_Destroy);
  ASSERT_EQ(natsConnection_Flush(conn_.get()), NATS_OK);
  auto replies = std::make_unique<nats::detail::Replies>(conn_, 300ms);
  rt_.run([&]() -> awaitable<void> {
    auto timed_out = co_await replies->request(silent, "x");
    EXPECT_TRUE(!timed_out && timed_out.error().timed_out());
    auto nobody = co_await replies->request(silent + ".nobody", "x");
    // That nobody listens is not an error of the request: it succeeds with the server's "no
    // responders" message, which the caller has to test for.
    EXPECT_TRUE(nobody && natsMsg_IsNoResponders(nobody->get()));
  }());
  auto long_wait = std::make_unique<nats::detail::Replies>(conn_, 60s);
  auto status_of = [](nats::detail::Replies& r, std::string subject) -> awaitable<natsStatus> {
    auto answer = co_await r.request(std::move(subject), "x");
    co_return answer ? NATS_OK : answer.error().status;
  };
  // Runs on the runtime while this thread goes on, so the blocking reads below can watch the
  // request arrive. The future carries the final status back.
  auto waiting = boost::asio::co_spawn(rt_.io(), status_of(*long_wait, silent), boost::asio::use_future);
  natsMsg* seen = nullptr;
  ASSERT_EQ(natsSubscription_NextMsg(&seen, listener.get(), 5000), NATS_OK);  // the first one
  natsMsg_Destroy(seen);
  // The listener queued the timed-out request first, so the second message shows that the long
  // request has gone out. Without waiting for it, the reset below could come before the request
  // was made.
  ASSERT_EQ(natsSubscription_NextMsg(&seen, listener.get(), 5000), NATS_OK);  // the long wait's
  natsMsg_Destroy(seen);
  long_wait.reset();
  // Returns when the Replies object goes, well before the 60 seconds the request was allowed.
  EXPECT_EQ(waiting.get(), NATS_CONNECTION_CLOSED);
}

TEST_F(NatsLayer, RefusedKeysFailBeforeAnythingIsSent) {
  EXPECT_TRUE(nats::KeyValue::valid_key("Ab-9/_=.x"));
  EXPECT_TRUE(nats::KeyValue::valid_key("a.b"));
  const std::string bucket = nats_test::unique_name("kv");
  rt_.run([&]() -> awaitable<void> {
    nats::KeyValueConfig cfg{bucket, 0s, nats::Storage::memory, 1, 1};
    auto kv = co_await js_->create_key_value(cfg);
    EXPECT_TRUE(kv);
    if (!kv) co_return;
    // Covers an empty key, dots at either end, blanks and control characters, wildcards and a
    // non-ASCII letter. In a subject a wildcard would address other keys, and a blank would split
    // the protocol line.
    for (const std::string& key : std::vector<std::string>{"", ".a", "a.", "a b", ">", "*", "a.>", "a.*", "k\xc3\xa4", "a\nb", "a\tb"}) {
      EXPECT_FALSE(nats::KeyValue::valid_key(key)) << key;
      auto g = co_await (*kv)->get(key);
      EXPECT_FALSE(g) << key;
      if (!g) {
        EXPECT_EQ(g.error().status, NATS_INVALID_ARG);
      }
      EXPECT_FALSE(co_await (*kv)->put(key, "x")) << key;
      EXPECT_FALSE(co_await (*kv)->erase(key)) << key;
    }
    // A key longer than the server's control line would cost the connection: refused before sending.
    for (std::size_t length : {1025u, 5000u}) {
      const std::string key(length, 'k');
      EXPECT_FALSE(nats::KeyValue::valid_key(key)) << length;
      auto g = co_await (*kv)->get(key);
      EXPECT_TRUE(!g && g.error().status == NATS_INVALID_ARG) << length;
      auto p = co_await (*kv)->put(key, "x");
      EXPECT_TRUE(!p && p.error().status == NATS_INVALID_ARG) << length;
    }
    // 1024 characters is the last accepted length, and 1025 above is the first refused. The value
    // must also come back from the server, so the limit is not wider than what the server takes.
    const std::string longest(1024, 'k');
    EXPECT_TRUE(co_await (*kv)->put(longest, "x"));
    auto back = co_await (*kv)->get(longest);
    EXPECT_TRUE(back && *back && (*back)->value == "x");
    co_await js_->delete_key_value(bucket);
  }());
}

TEST_F(NatsLayer, ValuesExpireByTheBucketsMaximumAge) {
  const std::string bucket = nats_test::unique_name("kv");
  rt_.run([&]() -> awaitable<void> {
    nats::KeyValueConfig cfg{bucket, 1s, nats::Storage::file, 1, 1};
    auto kv = co_await js_->create_key_value(cfg);
    EXPECT_TRUE(kv) << kv.error().text;
    if (!kv) co_return;
    EXPECT_TRUE(co_await (*kv)->put("k", "v"));
    EXPECT_TRUE((co_await (*kv)->get("k")).value().has_value());
    // The server removes expired values on its own schedule: wait for it, within bounds.
    auto started = std::chrono::steady_clock::now();
    bool gone = false;
    // Asks again about every 200 ms and gives up after 15 s, so a value that stays ends in a
    // failed check and not in a hang.
    while (!gone && std::chrono::steady_clock::now() - started < 15s) {
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 200ms);
      co_await t.async_wait(use_awaitable);
      gone = !(co_await (*kv)->get("k")).value().has_value();
    }
    EXPECT_TRUE(gone);
    // The clock starts after the put and the first get, when the value has already aged a little,
    // so the lower bound is 800 ms and not the full second.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
    co_await js_->delete_key_value(bucket);
  }());
}

}  // namespace

namespace {

// A pull subscription let go while a batch is still arriving for it: the connection's reader may
// be on its way into the subscription right then. Letting go many times over, with redeliveries
// keeping messages coming, leaves the process whole and the connection working.
TEST_F(NatsLayer, PullSubscriptionsLetGoWhileTheirMessagesArriveTakeNothingWithThem) {
  const std::string name = nats_test::unique_name("letgo");
  rt_.run([&]() -> awaitable<void> {
    // With limits retention the messages stay in the stream whatever consumers do, so the 1000
    // published below can be delivered over and over.
    nats::StreamConfig cfg{name, {name + ".>"}, nats::Retention::limits, nats::Storage::memory, 0s, 1};
    EXPECT_TRUE(co_await js_->add_stream(cfg));
    // Unanswered messages come back after one second. The -1 sets no limit on deliveries, and the
    // large last number keeps unacknowledged messages from stalling the consumer.
    nats::ConsumerConfig cc{"worker", name + ".a", 1s, -1, 1'000'000};
    EXPECT_TRUE(co_await js_->add_consumer(name, cc));
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(co_await js_->publish(name + ".a", std::string(64, 'x')));
    const auto until = std::chrono::steady_clock::now() + 10s;
    int rounds = 0;
    // Ends after 2000 rounds or 10 seconds, whichever comes first. In a round up to 500 messages
    // are asked for with 2 ms to wait, so the subscription goes out of scope while some may still
    // be on their way.
    for (; rounds < 2000 && std::chrono::steady_clock::now() < until; ++rounds) {
      auto sub = co_await js_->pull_subscribe(name, "worker");
      EXPECT_TRUE(sub) << sub.error().text;
      if (!sub) break;
      (void)co_await (*sub)->fetch(nats::FetchRequest{500, 2ms, false});
    }
    auto sub = co_await js_->pull_subscribe(name, "worker");
    EXPECT_TRUE(sub);
    std::vector<nats::Message> got;
    // Messages taken in the rounds were not acknowledged and may be held back for up to a second,
    // so an empty first pull is no failure. One message within 20 tries shows that the connection
    // still works.
    for (int i = 0; i < 20 && got.empty() && sub; ++i) {
      auto b = co_await (*sub)->fetch(nats::FetchRequest{1, 1s, false});
      if (b) got = std::move(*b);
    }
    EXPECT_EQ(got.size(), 1u) << "after " << rounds << " rounds";
    co_await js_->delete_stream(name);
  }());
}

}  // namespace
