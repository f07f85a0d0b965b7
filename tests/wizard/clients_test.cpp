// The wizard through the process's real geocoder and object-store clients: the hosted-service
// stand-in answers the geocoder, s3rver stores the images, and the faults come from programmed
// stand-in cases, a refusing store and a nats-server that goes away during the publish.
#include "repositories/session_key.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/log/repeats.hpp"
#include "lib/s3/client.hpp"
#include "next/add_offer/handlers/clients.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/standin.hpp"
#include "tests/wizard/fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <regex>
#include <thread>

namespace {

using namespace wizard_test;
using namespace server::next::add_offer;
using namespace std::chrono_literals;
using boost::asio::awaitable;

const std::string sid = "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a";
const common::User user{"u7", std::nullopt, std::nullopt, std::nullopt, std::nullopt};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Stops a nats-server right after the image is stored, that is, just before the job is published.
struct StopNatsAfterUpload final : ObjectStore {
  std::shared_ptr<const ObjectStore> store;
  nats_test::PrivateServer* nats = nullptr;
  awaitable<std::expected<void, std::string>> put_object(std::string bucket, std::string key,
                                                         std::span<const std::uint8_t> body,
                                                         std::optional<std::string> content_type) const override {
    auto put = co_await store->put_object(std::move(bucket), std::move(key), body, std::move(content_type));
    nats->stop();
    co_return put;
  }
  awaitable<std::expected<void, std::string>> delete_object(std::string bucket, std::string key) const override {
    return store->delete_object(std::move(bucket), std::move(key));
  }
};

class RealClients : public Wizard {
 protected:
  void SetUp() override {
    Wizard::SetUp();
    ASSERT_FALSE(!standin_.available() || env("MEETWISP_S3_ENDPOINT").empty())
        << "start scripts/services and eval its env (the stand-in and s3rver)";
    http_ = std::make_shared<httpclient::Client>(runtime_->io().get_executor());
    use_geocoder(10s);
    s3_settings_ = s3::resolve_settings(
        s3::Settings{env("MEETWISP_S3_ENDPOINT"), "us-east-1",
                     {env("MEETWISP_S3_ACCESS_KEY_ID"), env("MEETWISP_S3_SECRET_ACCESS_KEY"), std::nullopt}, true});
    s3_ = std::make_shared<s3::Client>(http_, s3_settings_);
    state_->object_store = std::make_shared<S3ObjectStore>(s3_);
  }

  void use_geocoder(std::chrono::milliseconds timeout) {
    state_->geocoder = std::make_shared<NominatimGeocoder>(std::make_shared<server::geocode::NominatimClient>(
        http_, standin_.base("mapsco"), "meetwisp-test", "wizard-key", timeout));
  }

  void program(const std::string& rule) { ASSERT_TRUE(standin_.program(rule)) << rule; }

  std::string step3(const std::string& text) {
    auto r = run(handle_add_offer_step3(sid, text, "en", *state_));
    return r ? "ok" : r.error().debug();
  }
  // The step's error for a geocoder failure of this kind: a point without a place is Unexpected,
  // a geocoder that gives no answer is unavailable.
  static bool geocoder_error(const std::string& answer, std::string_view kind) {
    if (kind != "FailToParseJson") return answer == "GeocoderUnavailable(" + std::string(kind) + ")";
    return answer.starts_with("Unexpected(GeoCodeError { source: " + std::string(kind) + ",");
  }
  std::string submit(std::optional<OfferImage> image) {
    auto r = run(handle_add_offer_step4(std::move(image), *state_, user, sid));
    return r ? "ok" : r.error().debug();
  }
  void steps_1_and_2() {
    ASSERT_TRUE(run(handle_add_offer_step1(common::HobbyId{hobby_chess}, sid, *state_)));
    ASSERT_TRUE(run(handle_add_offer_step2(common::DescribeStep{"Chess in the park", "Games every Sunday"}, sid, *state_)));
  }
  // The key of the one stored image named in the one published job.
  std::string image_key_of(const std::string& job) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(job, m, std::regex(R"re("image_file_name":"(u7_\w{6}\.webp)","image_content_type":"image/webp")re")))
        << job;
    return m.size() > 1 ? m[1].str() : "";
  }

  test_support::StandInCase standin_{"wizard"};
  std::shared_ptr<httpclient::Client> http_;
  s3::Settings s3_settings_;
  std::shared_ptr<s3::Client> s3_;
};

TEST_F(RealClients, StepsAndSubmitReachTheGeocoderAndTheStore) {
  steps_1_and_2();
  ASSERT_EQ(step3("52.52,13.405"), "ok");
  auto berlin = draft(sid)->location.value();
  EXPECT_EQ(berlin.country_code, "de");
  EXPECT_EQ(berlin.city, "Berlin");
  // A town in a country without a row: the reverse answer's town is the city, the country is added.
  ASSERT_EQ(step3("38.8,-9.38"), "ok");
  auto sintra = draft(sid)->location.value();
  EXPECT_EQ(sintra.city, "Sintra");
  EXPECT_EQ(count("SELECT count(*) FROM country WHERE code = '" + sintra.country_code + "'"), 1);

  const std::vector<std::uint8_t> bytes{'R', 'I', 'F', 'F', 0, 1, 2, 250, 251};
  ASSERT_EQ(submit(OfferImage{"image/webp", bytes}), "ok");
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string key = image_key_of(jobs[0].first);
  auto stored = run(s3_->get_object("unverified-offer-images", key));
  ASSERT_TRUE(stored) << stored.error().debug();
  EXPECT_EQ(stored->content_type, "image/webp");
  EXPECT_EQ(stored->data, std::string(bytes.begin(), bytes.end()));
  EXPECT_FALSE(draft(sid).has_value());
}

// Two publishes of one draft at the same moment, both past its checks: one job, and one object
// in the bucket, the one the job names.
TEST_F(RealClients, ConcurrentPublishesOfOneDraftLeaveOneObject) {
  const common::User racer{"race" + std::to_string(::getpid()) + "x" + std::to_string(std::time(nullptr)), std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt};
  put_draft(sid, common::StepSession{common::HobbyId{hobby_chess},
                                     common::DescribeStep{"Chess in the park", "Games every Sunday"},
                                     common::LocationStep{{{52.52}, {13.405}}, "de", std::nullopt, "Berlin"}});
  auto a = run(load_submittable_draft(*state_, sid));
  auto b = run(load_submittable_draft(*state_, sid));
  ASSERT_TRUE(a && b);
  auto both = [&]() -> awaitable<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto one = [&](std::vector<std::uint8_t> bytes, const SubmittableDraft& draft) -> awaitable<std::string> {
      std::optional<OfferImage> image = OfferImage{"image/webp", std::move(bytes)};  // named for g++ 12
      auto r = co_await handle_add_offer_step4(std::move(image), *state_, racer, sid, draft);
      co_return r ? "ok" : r.error().debug();
    };
    auto first = boost::asio::co_spawn(ex, one({'R', 'I', 'F', 'F', 1}, *a), boost::asio::use_awaitable);
    auto second = boost::asio::co_spawn(ex, one({'R', 'I', 'F', 'F', 2}, *b), boost::asio::use_awaitable);
    std::vector<std::string> answers;
    answers.push_back(co_await std::move(first));
    answers.push_back(co_await std::move(second));
    co_return answers;
  };
  auto answers = run(both());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"AlreadySubmitted", "ok"}));
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  httpclient::Request list;
  list.url = env("MEETWISP_S3_ENDPOINT") + "/unverified-offer-images?list-type=2&prefix=" + racer.user_id + "_";
  auto listed = run(http_->send(list));
  ASSERT_TRUE(listed && listed->status == 200);
  std::vector<std::string> keys;
  const std::regex key_element("<Key>([^<]+)</Key>");
  for (std::sregex_iterator it(listed->body.begin(), listed->body.end(), key_element), end; it != end; ++it)
    keys.push_back((*it)[1].str());
  ASSERT_EQ(keys.size(), 1u) << listed->body;
  EXPECT_NE(jobs[0].first.find("\"image_file_name\":\"" + keys[0] + "\""), std::string::npos) << jobs[0].first;
}

TEST_F(RealClients, GeocoderFaultsAnswerTheStepErrorAndLeaveTheDraft) {
  steps_1_and_2();
  ASSERT_EQ(step3("52.52,13.405"), "ok");
  const auto before = draft(sid);
  // A place the gazetteer does not know has no address: the answer cannot be read.
  const auto unknown = step3("40,-30");
  EXPECT_TRUE(geocoder_error(unknown, "FailToParseJson")) << unknown;
  const std::pair<std::string, std::string_view> faults[] = {{R"({"times":1,"status":503,"json":{}})", "RequestFailed"},
                                                             {R"({"times":2,"cut":"head"})", "RequestFailed"},
                                                             {R"({"times":1,"cut":"body"})", "EmptyResponse"},
                                                             {R"({"times":1,"body":"<html>busy</html>"})", "FailToParseJson"}};
  for (const auto& [rule, kind] : faults) {
    program(rule);
    const auto r = step3("48.1,11.5");
    EXPECT_TRUE(geocoder_error(r, kind)) << rule << ": " << r;
  }
  EXPECT_EQ(draft(sid), before);

  // A stalled geocoder: the step answers at the client's time-out, not when the service wakes
  // (whose answer would be no request failure).
  use_geocoder(500ms);
  program(R"({"times":1,"delay_ms":8000})");
  const auto stalled = step3("48.1,11.5");
  EXPECT_TRUE(geocoder_error(stalled, "RequestFailed")) << stalled;
  EXPECT_EQ(draft(sid), before);
}

TEST_F(RealClients, RefusingOrMissingStoreKeepsTheDraftAndPublishesNothing) {
  steps_1_and_2();
  ASSERT_EQ(step3("52.52,13.405"), "ok");
  struct Case {
    const char* name;
    s3::Settings settings;
    const char* source;  // in the error line
  };
  auto no_bucket = s3_settings_;
  auto down = s3_settings_;
  down.endpoint = "http://127.0.0.1:" + std::to_string(test_support::free_port());
  const Case cases[] = {{"missing bucket", no_bucket, "NoSuchBucket"}, {"store down", down, "refused"}};
  for (const auto& c : cases) {
    state_->object_store = std::make_shared<S3ObjectStore>(std::make_shared<s3::Client>(http_, c.settings));
    if (std::string(c.name) == "missing bucket") state_->images_bucket = "no-such-bucket-" + standin_.id();
    logging::set_repeat_interval(10s);  // ends the first case's run of failed uploads: this one's line is written
    capture().clear();
    EXPECT_EQ(submit(OfferImage{"image/webp", {1, 2, 3}}), "Unexpected") << c.name;
    EXPECT_TRUE(draft(sid).has_value()) << c.name;
    EXPECT_TRUE(take_jobs().empty()) << c.name;
    const auto lines = capture().lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(lines.back().find("S3 upload failed for session_id " + server::session_fingerprint(sid)),
              std::string::npos)
        << lines.back();
    EXPECT_NE(lines.back().find(c.source), std::string::npos) << c.name << ": " << lines.back();
    state_->images_bucket = "unverified-offer-images";
  }
}

TEST_F(RealClients, NatsDownDuringPublishRetriesAndKeepsTheDraft) {
  steps_1_and_2();
  ASSERT_EQ(step3("52.52,13.405"), "ok");
  // The jobs go to a nats-server of their own, which dies between the upload and the publish; the
  // drafts' server stays up, so that what becomes of the draft can be seen (its bucket is in memory).
  nats_test::PrivateServer jobs_server;
  auto jobs_conn = nats_test::connect(jobs_server.url());
  js_ = nats::JetStream::make(jobs_conn, *blocking_, 2s).value();
  make_job_stream();
  state_->job_publisher = std::make_shared<server::streams::JobPublisher>(js_, quick_retries());
  auto trap = std::make_shared<StopNatsAfterUpload>();
  trap->store = state_->object_store;
  trap->nats = &jobs_server;
  state_->object_store = trap;

  EXPECT_EQ(submit(OfferImage{"image/webp", {4, 5, 6}}), "Unexpected");
  const auto lines = capture().lines();
  int retries = 0;
  for (const auto& l : lines) retries += l.starts_with("server::streams warning Failed to");
  EXPECT_EQ(retries, 5);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Failed to publish message for session_id " + server::session_fingerprint(sid)),
            std::string::npos)
      << lines.back();
  EXPECT_TRUE(draft(sid).has_value()) << "the draft went without an acknowledgement";

  // The server comes back (the job stream is on disk); the same draft goes through once.
  jobs_server.start();
  for (int i = 0; i < 100 && natsConnection_Status(jobs_conn.get()) != NATS_CONN_STATUS_CONNECTED; ++i)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(natsConnection_Status(jobs_conn.get()), NATS_CONN_STATUS_CONNECTED);
  state_->object_store = trap->store;
  // A publish the dying server took without answering holds the job already: then this one is its
  // copy, says so, and takes its own image away again.
  const std::string again = submit(OfferImage{"image/webp", {4, 5, 6}});
  EXPECT_TRUE(again == "ok" || again == "AlreadySubmitted") << again;
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].second, sid);
  EXPECT_FALSE(draft(sid).has_value());
  auto named = run(s3_->get_object("unverified-offer-images", image_key_of(jobs[0].first)));
  EXPECT_TRUE(named) << "the job's image is gone";
}

}  // namespace
