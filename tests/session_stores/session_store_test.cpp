/*
 * Runs the admin session and add-offer draft stores against a private nats-server and checks what
 * they store, refuse and report. SetUpTestSuite starts the server and one connection for the tests
 * to share; SetUp then makes a new JetStream handle and deletes both buckets, so a test begins
 * without the values of the one before. A test body is a coroutine handed to rt_.run: it creates a
 * store, calls the server:: functions on it and compares the results. The helpers raw and put_raw
 * go round those functions to the bucket itself, to see the exact stored text or to plant one.
 */
#include "repositories/add_offer_session_repository.hpp"
#include "common/json.hpp"
#include "admin/session_store.hpp"
#include "tests/nats/support.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::StepSession;
using server::AddOfferSessionRepository;
using server::AddOfferSessionStoreError;
using server::AdminSessionRepository;
using server::AdminSessionStoreError;

// Lower-case UUID text with hyphens, the one form both stores take as a session id. The key tests
// below use id1 in upper case or without its hyphens as ids to be refused.
const std::string id1 = "0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60";
const std::string id2 = "7e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
// Parts as named values: g++ 12 mishandles braced temporaries inside co_await expressions.
const server::StepSessionPart describe_part = common::DescribeStep{"Title", "Offer"};
// Differs from describe_part in both texts, so saving it gives the same draft other values and
// with them another revision.
const server::StepSessionPart other_describe_part = common::DescribeStep{"x", "y"};
const server::StepSessionPart own_hobby_part = common::HobbyStep{common::OwnHobby{"Chess", "en"}};
const server::StepSessionPart hobby_id_part = common::HobbyStep{common::HobbyId{"h"}};

// Waits on a timer of the coroutine's own executor, which leaves the thread free for other work;
// std::this_thread::sleep_for would hold it for the whole time.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// The server removes expired values on its own schedule: polls until `present` says no, for at
// most 15 seconds. Gives the time it took.
template <class Present>
awaitable<std::chrono::milliseconds> wait_until_gone(Present present) {
  // The steady clock keeps the measured time right when the system time is changed during the
  // wait.
  auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 15s) {
    // `present` is taken by value, so the callable lives in this coroutine's frame and stays valid
    // across the suspensions, even when the caller passed a temporary lambda.
    if (!co_await present()) break;
    co_await sleep_for(200ms);
  }
  // Without a "no" from `present` the loop ends at 15 seconds or later, so a result below 15s
  // proves that the value was seen to go. A poll at 14.9s that still finds it, for example, is
  // followed by the 200ms pause and gives about 15.1s.
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
}

// One private nats-server for the whole suite: the bucket names are fixed, so the shared test
// server cannot be used while other tests run.
class SessionStores : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the suite. The objects are made here and
  // held by pointer, so that no server is started during static initialization.
  static void SetUpTestSuite() {
    server_ = new nats_test::PrivateServer();
    conn_ = new std::shared_ptr<natsConnection>(nats_test::connect(server_->url()));
  }
  // The connection's reference is given up before its server is deleted. The fixtures are
  // destroyed by then, and with them the handles that SetUp made from the connection.
  static void TearDownTestSuite() {
    delete conn_;
    delete server_;
  }

  // Runs before each test, on a new fixture object. The buckets have to go because a leftover one
  // with other settings would make the next create fail, and leftover values would show up in
  // lookups.
  void SetUp() override {
    pool_ = std::make_shared<nats::BlockingPool>(4);
    js_ = nats::JetStream::make(*conn_, pool_, 2s).value();
    rt_.run([this]() -> awaitable<void> {
      // The results of both deletions are ignored: before the first test there is no bucket to
      // delete.
      co_await js_->delete_key_value(AdminSessionRepository::bucket_name);
      co_await js_->delete_key_value(AddOfferSessionRepository::bucket_name);
    }());
  }

  // A store over a bucket with a maximum age shorter than the one minute the configuration allows.
  template <class Store>
  std::shared_ptr<Store> short_lived(nats::Storage storage, std::chrono::seconds max_age) {
    // Goes round Store::create, which takes its timeout in whole minutes, and wraps a bucket made
    // directly with an age in seconds. The lambda may capture by reference because run hands back
    // the coroutine's result, so the captured arguments outlive it.
    return rt_.run([&]() -> awaitable<std::shared_ptr<Store>> {
      nats::KeyValueConfig cfg{Store::bucket_name, max_age, storage, 1, 1};
      auto kv = co_await js_->create_key_value(cfg);
      EXPECT_TRUE(kv) << kv.error().text;
      co_return std::make_shared<Store>(*kv);
    }());
  }

  // Reads the stored text without the store's decoding. Tests call it from a coroutine that rt_ is
  // already running; that coroutine does not go on until this inner run has returned.
  std::string raw(const std::string& bucket, const std::string& key) {
    return rt_.run([&]() -> awaitable<std::string> {
      auto kv = co_await js_->key_value(bucket);
      auto e = co_await (*kv)->get(key);
      co_return (e && *e) ? (*e)->value : std::string("<none>");
    }());
  }

  // Plants a value without the store's checks on id and content, such as a draft that does not
  // decode. The bucket has to exist already, so tests create their store first.
  void put_raw(const std::string& bucket, const std::string& key, const std::string& value) {
    rt_.run([&]() -> awaitable<void> {
      auto kv = co_await js_->key_value(bucket);
      EXPECT_TRUE(co_await (*kv)->put(key, value));
    }());
  }

  // Static, because the server and its connection outlive the single fixture objects;
  // SetUpTestSuite creates both and TearDownTestSuite deletes them.
  static nats_test::PrivateServer* server_;
  static std::shared_ptr<natsConnection>* conn_;
  std::shared_ptr<nats::BlockingPool> pool_;
  std::shared_ptr<nats::JetStream> js_;
  // Declared last and therefore destroyed first: the runtime is gone before js_ and pool_ give up
  // their references.
  nats_test::Runtime rt_;
};

// Null until SetUpTestSuite has run; deleting a null pointer does nothing, so the teardown also
// copes with a setup that did not get that far.
nats_test::PrivateServer* SessionStores::server_ = nullptr;
std::shared_ptr<natsConnection>* SessionStores::conn_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Admin sessions

TEST_F(SessionStores, AdminBucketSettingsAndRecreation) {
  rt_.run([&]() -> awaitable<void> {
    auto store = co_await AdminSessionRepository::create(js_, 30, 0);
    EXPECT_TRUE(store) << store.error().display();
    if (!store) co_return;
    // A key-value bucket is a JetStream stream named "KV_" plus the bucket's name. The key k is
    // stored under the subject $KV.admin_sessions.k, which the wildcard subject below covers.
    auto info = co_await js_->stream_info("KV_admin_sessions");
    EXPECT_EQ(info->subjects, std::vector<std::string>{"$KV.admin_sessions.>"});
    // The timeout is given in minutes: 30 * 60 = 1800 seconds.
    EXPECT_EQ(info->max_age, 1800s);
    EXPECT_EQ(info->storage, nats::Storage::file);
    // One message per subject means that the bucket keeps the latest value of a key and no
    // history.
    EXPECT_EQ(info->max_msgs_per_subject, 1);
    EXPECT_EQ(info->replicas, 1);  // 0 is taken as 1

    // This session is looked up again through the second store object, which shows that the second
    // create did not empty the bucket.
    EXPECT_TRUE(co_await server::admin_session_create(**store, id1));
    // Unchanged settings: the bucket and its sessions are used as they are.
    auto again = co_await AdminSessionRepository::create(js_, 30, 0);
    EXPECT_TRUE(again) << again.error().display();
    EXPECT_EQ((co_await server::admin_session_get(**again, id1)).value(), id1);
    // Changed settings are refused by the server.
    auto changed = co_await AdminSessionRepository::create(js_, 31, 0);
    // 31 minutes are 1860 seconds, against the 1800 of the existing bucket. A new timeout
    // therefore needs the bucket deleted first.
    EXPECT_FALSE(changed);
    if (!changed) {
      EXPECT_EQ(changed.error().kind, AdminSessionStoreError::Kind::StoreCreationError);
      EXPECT_TRUE(changed.error().display().starts_with("Store creation error: ")) << changed.error().display();
    }
  }());
}

TEST_F(SessionStores, AdminSessionsAreStoredLookedUpAndExpire) {
  auto store = short_lived<AdminSessionRepository>(nats::Storage::file, 1s);
  rt_.run([&]() -> awaitable<void> {
    // An unknown session is a successful call with an empty optional, not an error; value()
    // unwraps the call's result and leaves that optional to compare.
    EXPECT_EQ((co_await server::admin_session_get(*store, id1)).value(), std::nullopt);
    EXPECT_TRUE(co_await server::admin_session_create(*store, id1));
    EXPECT_EQ((co_await server::admin_session_get(*store, id1)).value(), id1);
    // The age is one second, but the entry may stay readable a little longer, so the test polls
    // instead of looking once after a fixed pause.
    auto took = co_await wait_until_gone([&]() -> awaitable<bool> {
      co_return (co_await server::admin_session_get(*store, id1)).value().has_value();
    });
    // Fails when the wait ran out, since wait_until_gone then gives at least 15 seconds.
    EXPECT_LT(took, 15s);
    EXPECT_EQ((co_await server::admin_session_get(*store, id1)).value(), std::nullopt);
  }());
}

TEST_F(SessionStores, AdminZeroTimeoutMeansNoMaximumAge) {
  rt_.run([&]() -> awaitable<void> {
    auto store = co_await AdminSessionRepository::create(js_, 0, 1);
    EXPECT_TRUE(store);
    auto info = co_await js_->stream_info("KV_admin_sessions");
    // The zero reaches the stream unchanged, and JetStream reads a maximum age of 0 as no limit.
    // The replica count differs: there a 0 becomes 1.
    EXPECT_EQ(info->max_age, 0s);
  }());
}

TEST_F(SessionStores, AdminRefusesKeysAndTakesOnlySessionIds) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AdminSessionRepository::create(js_, 30, 1)).value();
    // Texts that break the key rule are errors; ">" and "*" would otherwise address other entries.
    for (const std::string& key : std::vector<std::string>{"a b", ">", "*", "", ".x", "x.", "a.>", "id\n"}) {
      // A broken key is reported as an error, apart from the empty result of an unknown session,
      // so a caller can tell the two cases apart.
      auto got = co_await server::admin_session_get(*store, key);
      EXPECT_FALSE(got) << key;
      if (!got) {
        EXPECT_EQ(got.error().kind, AdminSessionStoreError::Kind::GetError);
        EXPECT_EQ(got.error().display(), "Get error: Invalid key");
      }
      auto put = co_await server::admin_session_create(*store, key);
      EXPECT_FALSE(put) << key;
      if (!put) {
        EXPECT_TRUE(put.error().display().starts_with("Put error: "));
      }
    }
    // Valid keys that are not a canonical UUID text are no session, and none can be opened.
    put_raw("admin_sessions", "abc", "abc");
    // The last two are id1 in upper case and id1 without hyphens. They name the same UUID, but
    // accepting them would give one session several keys.
    for (const std::string& key : std::vector<std::string>{"abc", "a.b", "0B5F3C1E-8A4D-4C2B-9F6E-1D2C3B4A5F60",
                                                           "0b5f3c1e8a4d4c2b9f6e1d2c3b4a5f60"}) {
      // "abc" does have an entry in the bucket, planted above, and still reads as no session: the
      // form of the id decides, not what the bucket holds.
      EXPECT_EQ((co_await server::admin_session_get(*store, key)).value(), std::nullopt) << key;
      auto put = co_await server::admin_session_create(*store, key);
      EXPECT_FALSE(put) << key;
      if (!put) {
        // Lookup and creation treat such an id differently: the lookup succeeds with nothing,
        // while the creation has to fail, as a success would tell the caller that a session
        // exists.
        EXPECT_EQ(put.error().display(), "Put error: Invalid session id");
      }
    }
  }());
}

TEST_F(SessionStores, StoreErrorsShowThePositionOnlyInTheirDebugForm) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AdminSessionRepository::create(js_, 30, 1)).value();
    auto got = co_await server::admin_session_get(*store, "a b");
    const auto& e = got.error();
    // The error carries the place in the store's source where it arose, not the place of the call
    // in this test.
    EXPECT_EQ(e.location().file, "server/src/admin/session_store.cpp");
    // The debug form is put together from the kind's name, the quoted source text and the
    // location. The expected text takes the location from the error itself, so it does not depend
    // on a line number.
    EXPECT_EQ(e.debug(), "GetError { source: \"Invalid key\", location: " + e.location().debug() + " }");
    EXPECT_EQ(e.display().find("session_store.cpp"), std::string::npos);
  }());
}

// ---------------------------------------------------------------------------------------------
// Add-offer drafts

TEST_F(SessionStores, AddOfferBucketSettings) {
  rt_.run([&]() -> awaitable<void> {
    auto store = co_await AddOfferSessionRepository::create(js_, 60, 1);
    EXPECT_TRUE(store) << store.error().display();
    auto info = co_await js_->stream_info("KV_add_offer_sessions");
    // 60 minutes are 3600 seconds. The bucket is kept in memory, unlike that of the admin
    // sessions, so drafts do not outlive a restart of the server.
    EXPECT_EQ(info->max_age, 3600s);
    EXPECT_EQ(info->storage, nats::Storage::memory);
    EXPECT_EQ(info->max_msgs_per_subject, 1);
    // The same settings are accepted for the existing bucket; 61 minutes, or 3660 seconds, are
    // not.
    EXPECT_TRUE(co_await AddOfferSessionRepository::create(js_, 60, 1));
    EXPECT_FALSE(co_await AddOfferSessionRepository::create(js_, 61, 1));
    EXPECT_EQ(server::add_offer_job_subject(), "jobs.add.offer");
  }());
  rt_.run([&]() -> awaitable<void> {
    // The bucket from the first run has a maximum age of 3600 seconds, and create would refuse a
    // different one, so it is deleted before the zero timeout is tried.
    co_await js_->delete_key_value(AddOfferSessionRepository::bucket_name);
    EXPECT_TRUE(co_await AddOfferSessionRepository::create(js_, 0, 1));
    EXPECT_EQ((co_await js_->stream_info("KV_add_offer_sessions"))->max_age, 0s);
  }());
}

TEST_F(SessionStores, AddOfferUpdatesReplaceOnePartAndAreStoredAsSortedJson) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    EXPECT_EQ((co_await server::add_offer_session_get(*store, id1)).value(), std::nullopt);

    // A first update starts from the empty draft.
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, describe_part));
    // The members come out in alphabetical order, whatever order the parts were saved in. The
    // hobby is written although none was saved yet, whereas a missing location is null.
    EXPECT_EQ(raw("add_offer_sessions", id1),
              R"({"describe":{"offer":"Offer","title":"Title"},"hobby":{"HobbyId":""},"location":null})");

    // Has no region, unlike first_part, so a save that merged the two places instead of replacing
    // the whole part would leave "Bavaria" behind. The quotes in the city check the JSON escaping.
    const common::LocationStep second{{{-33.5}, {151.25}}, "AU", std::nullopt, std::string("Sydney \"CBD\"")};
    const server::StepSessionPart first_part = common::LocationStep{{{48.1374}, {11.5755}}, "DE", std::string("Bavaria"), std::string("Munich")};
    const server::StepSessionPart second_part = second;
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, first_part));
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, second_part));
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, own_hobby_part));
    // After three more saves the describe part is still there, the hobby has replaced the one of
    // the empty draft, and the location is wholly that of `second`, with a null region.
    EXPECT_EQ(raw("add_offer_sessions", id1),
              R"({"describe":{"offer":"Offer","title":"Title"},"hobby":{"OwnHobby":{"hobby":"Chess","language_code":"en"}},)"
              R"("location":{"city":"Sydney \"CBD\"","coordinates":{"latitude":-33.5,"longitude":151.25},"country_code":"AU","region":null}})");

    StepSession expected{common::OwnHobby{"Chess", "en"}, common::DescribeStep{"Title", "Offer"}, second};
    EXPECT_EQ((co_await server::add_offer_session_get(*store, id1)).value(), expected);
    // Other drafts are separate.
    EXPECT_EQ((co_await server::add_offer_session_get(*store, id2)).value(), std::nullopt);

    EXPECT_TRUE(co_await server::add_offer_session_delete(*store, id1));
    EXPECT_EQ((co_await server::add_offer_session_get(*store, id1)).value(), std::nullopt);
    // Deleting a draft that is already gone succeeds as well, so a repeated delete needs no
    // special care from the caller.
    EXPECT_TRUE(co_await server::add_offer_session_delete(*store, id1));
  }());
}

// The revision names the stored values: saving the same values again keeps it, another part
// changes it, the same values written by another hand read back as the same, and a submitted
// draft reads as erased.
TEST_F(SessionStores, AddOfferRevisionNamesTheStoredValues) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    // A named local, because the coroutine reaches its captures through the closure, which has to
    // live until the awaited call is done.
    auto read = [&]() -> awaitable<server::StoredDraft> {
      co_return (co_await server::add_offer_session_read(*store, id1)).value();
    };
    // A successful update returns a revision. Given no revision shown by a page, as here, it is
    // that of the draft now stored, which the read below confirms.
    const std::string first = (co_await server::add_offer_session_update_step(*store, id1, describe_part)).value();
    EXPECT_EQ((co_await read()).revision, first);

    const std::string second = (co_await server::add_offer_session_update_step(*store, id1, own_hobby_part)).value();
    EXPECT_NE(second, first);
    EXPECT_EQ((co_await server::add_offer_session_update_step(*store, id1, own_hobby_part)).value(), second);
    server::StoredDraft stored = co_await read();
    EXPECT_EQ(stored.revision, second);
    EXPECT_EQ(stored.session, (StepSession{common::OwnHobby{"Chess", "en"}, common::DescribeStep{"Title", "Offer"}, std::nullopt}));

    // The same draft with its members in the written order, put by someone else.
    EXPECT_TRUE(co_await store->bucket()->put(
        id1, R"({"hobby":{"OwnHobby":{"hobby":"Chess","language_code":"en"}},"describe":{"title":"Title","offer":"Offer"},"location":null})"));
    stored = co_await read();
    // Shows that the other text was really taken in and parsed, before its revision is compared.
    EXPECT_EQ(stored.session->describe->title, "Title");
    // The order of the members differs from what the store writes, yet the revision is equal: it
    // follows from the decoded values, not from the stored text or a count of writes.
    EXPECT_EQ(stored.revision, second);

    EXPECT_TRUE(co_await server::add_offer_session_delete(*store, id1));
    stored = co_await read();
    EXPECT_EQ(stored.session, std::nullopt);
    // The flag tells a deleted draft from one that was never written. Both have no session, so a
    // caller that looks at the session alone cannot see the difference.
    EXPECT_TRUE(stored.erased);
    EXPECT_EQ(stored.revision, server::no_draft_revision());
    // Never written, and not a session id: nothing, not erased.
    for (const std::string& id : {id2, std::string("not-a-session")}) {
      stored = (co_await server::add_offer_session_read(*store, id)).value();
      EXPECT_FALSE(stored.session || stored.erased) << id;
    }
    // A draft started again after the submit reads as stored.
    const std::string again =
        (co_await server::add_offer_session_update_step(*store, id1, describe_part, server::no_draft_revision())).value();
    stored = co_await read();
    // The new write clears the erased state, so the flag describes the present entry and not the
    // history of the id.
    EXPECT_FALSE(stored.erased);
    EXPECT_EQ(stored.revision, again);
  }());
}

// A page that saves its part shows that part as stored and its other parts as it showed them:
// where another window saved another part in between, that is not the stored draft; once the
// page shows every part as stored, it is. The same save sent twice gives the same answer.
TEST_F(SessionStores, AddOfferStepShowsThePartSavedBesideThePagesOthers) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    // `shown` is the revision of the draft as the page displayed it, and the result is the
    // revision the page displays after the save. It equals the stored one when page and store
    // agree in all parts.
    auto save = [&](const server::StepSessionPart& part, std::optional<std::string> shown) -> awaitable<std::string> {
      co_return (co_await server::add_offer_session_update_step(*store, id1, part, std::move(shown))).value();
    };
    auto stored = [&]() -> awaitable<std::string> {
      co_return (co_await server::add_offer_session_read(*store, id1)).value().revision;
    };
    const std::string a = co_await save(own_hobby_part, server::no_draft_revision());
    EXPECT_EQ(a, co_await stored());
    const std::string b = co_await save(describe_part, a);  // the other window, which showed a too
    EXPECT_EQ(b, co_await stored());
    // The first window saves a place over b: stored, but its page shows no title.
    const server::StepSessionPart place = common::LocationStep{{{52.52}, {13.405}}, "de", std::nullopt, "Berlin"};
    // Traced through: a is the hobby alone, b is hobby and title. Saving the place from a page
    // that showed a stores hobby, title and place, but the page shows hobby and place, so the
    // result must differ from the stored revision. Saving the title from that page then makes the
    // two equal.
    const std::string without_title = co_await save(place, a);
    EXPECT_NE(without_title, co_await stored());
    // Sent again (its answer lost), the save gives the same answer.
    EXPECT_EQ(co_await save(place, a), without_title);
    // The other window's title saved again: now the page shows every part as stored.
    EXPECT_EQ(co_await save(describe_part, without_title), co_await stored());
    // Its own other title beside the stored place.
    EXPECT_EQ(co_await save(other_describe_part, without_title), co_await stored());
    // A text that is no revision stays as it is, and is no stored one.
    EXPECT_EQ(co_await save(describe_part, "not a revision"), "not a revision");
  }());
}

TEST_F(SessionStores, AddOfferUnreadableDraftIsADecodeErrorAndStaysAsItWas) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    // Members in any order, null or missing optional parts, unknown members: all readable.
    put_raw("add_offer_sessions", id2, R"({"extra":1,"hobby":{"HobbyId":"h1"},"describe":null})");
    // The absent location reads like the null describe part, as nothing, and the unknown member
    // "extra" is passed over.
    const StepSession h1{common::HobbyId{"h1"}, std::nullopt, std::nullopt};
    EXPECT_EQ((co_await server::add_offer_session_get(*store, id2)).value(), h1);

    // The second text lacks the hobby, which is required although the other two parts may be null.
    // The third names two kinds of hobby at once, where one is expected.
    for (const std::string& text : std::vector<std::string>{"not json", R"({"describe":null,"location":null})",
                                                            R"({"hobby":{"HobbyId":"a","OwnHobby":null}})"}) {
      put_raw("add_offer_sessions", id1, text);
      auto got = co_await server::add_offer_session_get(*store, id1);
      EXPECT_FALSE(got) << text;
      if (!got) {
        EXPECT_EQ(got.error().kind, AddOfferSessionStoreError::Kind::DecodeError);
        EXPECT_TRUE(got.error().display().starts_with("Decode error: ")) << got.error().display();
        // Something has to follow the prefix: the decoder's own account of what is wrong.
        EXPECT_GT(got.error().display().size(), std::string("Decode error: ").size());
      }
      // An update reads the draft before it changes a part, so it meets the same decode error.
      // Starting from an empty draft instead would wipe out the parts that could not be read.
      auto updated = co_await server::add_offer_session_update_step(*store, id1, describe_part);
      EXPECT_FALSE(updated);
      if (!updated) {
        EXPECT_EQ(updated.error().kind, AddOfferSessionStoreError::Kind::DecodeError);
      }
      // The refused update left the stored text untouched, down to the byte.
      EXPECT_EQ(raw("add_offer_sessions", id1), text);
    }
  }());
}

TEST_F(SessionStores, AddOfferCoordinatesWithoutJsonFormAreASerializationError) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    const server::StepSessionPart ok = common::LocationStep{{{1.0}, {2.0}}, "FR", std::nullopt, std::nullopt};
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, ok));
    const std::string before = raw("add_offer_sessions", id1);
    // Whole numbers keep their fraction, 1.0 and not 1, so a coordinate is written as a
    // floating-point number.
    EXPECT_NE(before.find(R"("coordinates":{"latitude":1.0,"longitude":2.0})"), std::string::npos) << before;
    // JSON has no form for NaN. The store must report this and not write a null, which would leave
    // a draft without a usable latitude.
    const server::StepSessionPart bad = common::LocationStep{{{std::nan("")}, {2.0}}, "FR", std::nullopt, std::nullopt};
    auto r = co_await server::add_offer_session_update_step(*store, id1, bad);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().display().starts_with("Serialization error: "));
    }
    // The draft is turned into text before anything is put, so a failure there leaves the earlier
    // draft in place.
    EXPECT_EQ(raw("add_offer_sessions", id1), before);
  }());
}

TEST_F(SessionStores, AddOfferTextThatIsNotUtf8IsASerializationError) {
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, describe_part));
    const std::string before = raw("add_offer_sessions", id1);
    // In UTF-8 the byte E9 opens a sequence of three bytes, but here the text ends after it.
    const server::StepSessionPart bad_describe = common::DescribeStep{"Caf\xE9", "Offer"};
    // C3 opens a sequence of two bytes and is the last one here, as when a text is cut in the
    // middle of a character.
    const server::StepSessionPart bad_hobby = common::HobbyStep{common::OwnHobby{"Chess\xC3", "en"}};
    for (const auto* part : {&bad_describe, &bad_hobby}) {
      auto r = co_await server::add_offer_session_update_step(*store, id1, *part);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().kind, AddOfferSessionStoreError::Kind::SerializationError);
      }
      // Checked after each bad part, so a write by the first could not be hidden by the second.
      EXPECT_EQ(raw("add_offer_sessions", id1), before);
    }
    // The draft stays readable and can still be changed.
    EXPECT_TRUE(co_await server::add_offer_session_get(*store, id1));
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, own_hobby_part));
  }());
}

TEST_F(SessionStores, AddOfferUpdatesAtTheSameMomentBothLand) {
  using namespace boost::asio::experimental::awaitable_operators;
  rt_.run([&]() -> awaitable<void> {
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    const server::StepSessionPart location_part = common::LocationStep{{{1.5}, {2.5}}, "FR", std::nullopt, std::nullopt};
    for (int round = 0; round < 25; ++round) {
      // Each round has its own draft. The number fills the last group with 12 hex digits, so the
      // id stays a canonical UUID text: round 24 gives 000000000018.
      const std::string id = fmt::format("0b5f3c1e-8a4d-4c2b-9f6e-{:012x}", round);
      // The second writer of a round sometimes starts from an existing draft, sometimes from none.
      if (round % 2) {
        // Odd rounds store a hobby first, so both writers change an existing draft; in even rounds
        // both try to create it.
        EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id, hobby_id_part));
      }
      // The && operator runs both updates together and waits for both. Each reads the draft, sets
      // its part and writes the whole draft back, so a plain overwrite would drop the part of
      // whichever wrote first.
      auto [a, b] = co_await (server::add_offer_session_update_step(*store, id, describe_part) &&
                              server::add_offer_session_update_step(*store, id, location_part));
      // Neither caller may see the clash as an error; the store has to settle it within the call.
      EXPECT_TRUE(a && b) << round;
      auto got = co_await server::add_offer_session_get(*store, id);
      EXPECT_TRUE(got && *got) << round;
      // Leaves the test here, because the checks below would reach into a draft that does not
      // exist.
      if (!got || !*got) co_return;
      EXPECT_TRUE((*got)->describe) << "round " << round << " lost the describe step";
      EXPECT_TRUE((*got)->location) << "round " << round << " lost the location step";
    }
    // A draft deleted (after a submit, say) starts again under the same id.
    EXPECT_TRUE(co_await server::add_offer_session_delete(*store, id1));
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, describe_part));
    EXPECT_TRUE(co_await server::add_offer_session_delete(*store, id1));
    // Here both writers start from a key that was deleted, a third case beside the existing draft
    // and the key without an entry.
    auto [c, d] = co_await (server::add_offer_session_update_step(*store, id1, describe_part) &&
                            server::add_offer_session_update_step(*store, id1, location_part));
    EXPECT_TRUE(c && d);
    auto again = co_await server::add_offer_session_get(*store, id1);
    EXPECT_TRUE(again && *again && (*again)->describe && (*again)->location);
  }());
}

TEST_F(SessionStores, AddOfferRefusesKeysAndTakesOnlySessionIds) {
  rt_.run([&]() -> awaitable<void> {
    using Kind = AddOfferSessionStoreError::Kind;
    auto store = (co_await AddOfferSessionRepository::create(js_, 60, 1)).value();
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, describe_part));
    // The last text is the bucket's own wildcard subject; taken as a key, it must not reach the
    // entries of other drafts.
    for (const std::string& key : std::vector<std::string>{">", "*", "a b", "", ".", "x.", "$KV.add_offer_sessions.>"}) {
      auto got = co_await server::add_offer_session_get(*store, key);
      EXPECT_FALSE(got) << key;
      if (!got) {
        EXPECT_EQ(got.error().display(), "Get error: Invalid key");
      }
      auto up = co_await server::add_offer_session_update_step(*store, key, other_describe_part);
      EXPECT_FALSE(up) << key;
      if (!up) {
        // A failed update names the get, because reading the draft is its first step; the write is
        // not reached.
        EXPECT_EQ(up.error().kind, Kind::GetError);
      }
      auto del = co_await server::add_offer_session_delete(*store, key);
      EXPECT_FALSE(del) << key;
      if (!del) {
        EXPECT_EQ(del.error().display(), "Delete error: Invalid key");
      }
    }
    // The last one is id1 in upper case. A draft is stored under id1 at this point, so a lookup
    // that ignored case would find it and fail the check for nothing.
    for (const std::string& key : std::vector<std::string>{"abc", "a.b", "0B5F3C1E-8A4D-4C2B-9F6E-1D2C3B4A5F60"}) {
      EXPECT_EQ((co_await server::add_offer_session_get(*store, key)).value(), std::nullopt) << key;
      auto up = co_await server::add_offer_session_update_step(*store, key, other_describe_part);
      EXPECT_FALSE(up) << key;
      if (!up) {
        EXPECT_EQ(up.error().display(), "Get error: Invalid session id");
      }
      // Deleting under an id that cannot have a draft succeeds, as there is nothing to remove,
      // while a text that breaks the key rule is an error.
      EXPECT_TRUE(co_await server::add_offer_session_delete(*store, key)) << key;
      // Confirms at the bucket itself that the refused update wrote nothing; the store's own
      // lookup would report nothing for such an id in either case.
      EXPECT_EQ(raw("add_offer_sessions", key), "<none>");
    }
    // The real draft was not touched by any of it.
    EXPECT_TRUE((co_await server::add_offer_session_get(*store, id1)).value().has_value());
  }());
}

TEST_F(SessionStores, AddOfferDraftsExpireAfterTheirLastWrite) {
  // Two seconds apart either way: the draft's age from the first write has run out, from the
  // second it has not.
  auto store = short_lived<AddOfferSessionRepository>(nats::Storage::memory, 6s);
  rt_.run([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, describe_part));
    co_await sleep_for(4000ms);
    // The write restarts the draft's age: 8 seconds after the first write it is still there.
    EXPECT_TRUE(co_await server::add_offer_session_update_step(*store, id1, hobby_id_part));
    co_await sleep_for(4000ms);
    auto alive = co_await server::add_offer_session_get(*store, id1);
    EXPECT_TRUE(alive && alive->has_value());
    // About two seconds of the draft's age are left here. Polling does not extend it, since a read
    // writes nothing; a read that renewed the age would keep the draft alive until the wait ran
    // out.
    auto took = co_await wait_until_gone([&]() -> awaitable<bool> {
      co_return (co_await server::add_offer_session_get(*store, id1)).value().has_value();
    });
    EXPECT_LT(took, 15s);
    EXPECT_EQ((co_await server::add_offer_session_get(*store, id1)).value(), std::nullopt);
  }());
}

}  // namespace
