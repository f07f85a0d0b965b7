// The final submit: draft checks, image upload, job message and publication with retries.
#include "repositories/session_key.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "add_offer/route_handlers.hpp"
#include "localization/fluent_translator.hpp"
#include "streams/job_publisher.hpp"
#include "tests/wizard/fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <regex>

namespace {

using namespace wizard_test;
using namespace server::next::add_offer;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::DescribeStep;
using common::HobbyId;
using common::LocationStep;
using common::OwnHobby;
using common::StepSession;
using server::add_offer::SessionExpiredResponse;
using server::add_offer::validate_add_offer_step4;

// Submits drafts and checks the job stream, the object store and the draft store together, since a
// submit has to leave the three in agreement. load_submittable_draft checks the id and the
// revision the page shows; handle_add_offer_step4 then stores the image, publishes the job with
// the draft id as message id and removes the draft. When the upload or the publish fails the draft
// stays, so the same submit can be repeated. After a publish, the published id and the renewed one
// answer for the draft that went. The last tests check the retry policy, the retry loop and the
// mapping of errors to answers on their own.
const std::string sid = "7e9d8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b";
const common::User user{"u1", "Ann", std::nullopt, std::nullopt, std::nullopt};
// The longitude is a whole number on purpose of the JSON check, which expects it written as 13.0.
const LocationStep berlin{{{52.52}, {13.0}}, "de", std::nullopt, "Berlin"};
// The quotes in the offer text make the expected job show that strings are escaped.
const StepSession complete{HobbyId{hobby_chess}, DescribeStep{"Title", "Offer \"text\""}, berlin};

// Calls the handler without a loaded draft, so it looks the draft up by id and no revision is
// compared. Tests about revisions load the draft first and pass it in. An empty id is a visitor
// without a session.
class Submit : public Wizard {
 protected:
  std::string submit(std::optional<OfferImage> image, std::optional<std::string> id = sid) {
    auto r = run(handle_add_offer_step4(std::move(image), *state_, user, std::move(id)));
    return r ? "ok" : r.error().debug();
  }
};

TEST_F(Submit, MissingOrIncompleteDraftsPublishNothing) {
  // No id, an id without a draft and a malformed id all get the same answer.
  EXPECT_EQ(submit(std::nullopt, std::nullopt), "SessionMissing");
  EXPECT_EQ(submit(std::nullopt, sid), "SessionMissing");
  EXPECT_EQ(submit(std::nullopt, "not-a-session-id"), "SessionMissing");

  put_draft(sid, StepSession{HobbyId{hobby_chess}, DescribeStep{"Title", "Offer text"}, std::nullopt});
  // An image is sent along so that the empty object store at the end proves that the draft is
  // checked before the upload.
  OfferImage image{"image/webp", {1, 2, 3}};
  EXPECT_EQ(submit(image), "SessionIncomplete { step2_present: true, step3_present: false }");
  // The log carries a fingerprint of the session id, not the id itself.
  EXPECT_EQ(capture().lines().back(),
            "server::next::add_offer::handlers::step4 warning Incomplete session data for step 4. Session ID: " +
                server::session_fingerprint(sid) + ". Step2 data present: true, Step3 data present: false");
  // The placeholder hobby of a draft whose hobby step never ran.
  put_draft(sid, StepSession{HobbyId{""}, DescribeStep{"Title", "Offer text"}, berlin});
  // Both flags are true and the draft is still incomplete: they cover steps 2 and 3 only, and here
  // the hobby is missing.
  EXPECT_EQ(submit(image), "SessionIncomplete { step2_present: true, step3_present: true }");

  EXPECT_TRUE(objects_->objects.empty());
  EXPECT_TRUE(take_jobs().empty());
  // A refused submit keeps the draft, so the visitor can complete it.
  EXPECT_TRUE(draft(sid).has_value());
}

// The page names the version of the draft it shows; a draft saved since from another window, or
// submitted already, is refused, and nothing is stored or published.
TEST_F(Submit, ADraftChangedOrSubmittedElsewhereIsNotPublished) {
  // Each save writes one part and returns the revision of the whole draft after it. So shown
  // stands for all three steps, and changed for the same draft with another description.
  auto save = [&](server::StepSessionPart part) { return run(server::add_offer_session_update_step(*state_->sessions, sid, part)).value(); };
  save(complete.hobby);
  save(*complete.describe);
  const std::string shown = save(*complete.location);
  const std::string changed = save(DescribeStep{"Another title", "Offer from the other window"});
  // Gives the title on success, which tells which version would be published, and otherwise the
  // error.
  auto load = [&](std::optional<std::string> revision) {
    auto r = run(load_submittable_draft(*state_, sid, revision));
    return r ? r->session.describe->title : r.error().debug();
  };
  EXPECT_EQ(load(shown), "DraftChanged");
  EXPECT_EQ(load("not a revision"), "DraftChanged");
  EXPECT_EQ(load(std::nullopt), "Another title");  // a caller that names none takes it as stored
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_TRUE(objects_->objects.empty());

  auto draft = run(load_submittable_draft(*state_, sid, changed));
  ASSERT_TRUE(draft);
  // The draft that was checked is the one handed on, so what is published is the version whose
  // revision was compared.
  ASSERT_TRUE(run(handle_add_offer_step4(std::nullopt, *state_, user, sid, *draft)));
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].first.find(R"("title":"Another title")"), std::string::npos);

  // Once the draft has gone, a page that names either revision hears that it was submitted. A
  // caller that names none is only told that there is no draft.
  EXPECT_EQ(load(changed), "AlreadySubmitted");
  EXPECT_EQ(load(shown), "AlreadySubmitted");
  EXPECT_EQ(load(std::nullopt), "SessionMissing");
  // A draft never stored is missing, whatever the page names.
  auto other = run(load_submittable_draft(*state_, std::string("0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60"), changed));
  EXPECT_EQ(other.error().debug(), "SessionMissing");
  EXPECT_TRUE(take_jobs().empty());
}

TEST_F(Submit, WithoutImagePublishesNullsAndDeletesTheDraft) {
  put_draft(sid, complete);
  ASSERT_EQ(submit(std::nullopt), "ok");
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The whole text is compared, which fixes the order of the fields, the explicit nulls and the
  // number format. The hobby is wrapped in the name of its kind, HobbyId here and OwnHobby in the
  // next test.
  EXPECT_EQ(jobs[0].first,
            R"({"job_id":")" + sid + R"(","image_file_name":null,"image_content_type":null,"step_session":{"step1_data":{"HobbyId":")" +
                hobby_chess +
                R"("},"step2_data":{"title":"Title","offer":"Offer \"text\""},"step3_data":{"coordinates":{"latitude":52.52,"longitude":13.0},"country_code":"de","region":null,"city":"Berlin"}},"user_id":"u1"})");
  // The message id is the draft id. JetStream recognises duplicates by it, which the tests of
  // double submits rely on.
  EXPECT_EQ(jobs[0].second, sid);
  EXPECT_FALSE(draft(sid).has_value());
  EXPECT_EQ(capture().lines().front(),
            "server::next::add_offer::handlers::step4 info No image uploaded for session_id " +
                server::session_fingerprint(sid));
}

TEST_F(Submit, ImageIsStoredUnderAFreshKeyBeforePublishing) {
  put_draft(sid, StepSession{OwnHobby{"Go", "en"}, complete.describe, complete.location});
  ASSERT_EQ(submit(OfferImage{"image/webp", {9, 8, 7}}), "ok");
  ASSERT_EQ(objects_->objects.size(), 1u);
  const auto& object = objects_->objects[0];
  EXPECT_EQ(object.bucket, "unverified-offer-images");
  // The key is the user id, an underscore, six letters or digits and an extension that fits the
  // content type, such as u1_aB3xY9.webp.
  EXPECT_TRUE(std::regex_match(object.key, std::regex("u1_[A-Za-z0-9]{6}\\.webp"))) << object.key;
  EXPECT_EQ(object.content_type, "image/webp");
  EXPECT_EQ(object.body, (std::vector<std::uint8_t>{9, 8, 7}));
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The job must name the very key the object was stored under, or its reader could not find the
  // image.
  EXPECT_NE(jobs[0].first.find(R"("image_file_name":")" + object.key + R"(","image_content_type":"image/webp")"),
            std::string::npos);
  EXPECT_NE(jobs[0].first.find(R"("step1_data":{"OwnHobby":{"hobby":"Go","language_code":"en"}})"), std::string::npos);
}

TEST_F(Submit, ObjectStoreDownKeepsTheDraftAndPublishesNothing) {
  put_draft(sid, complete);
  objects_->failure = "connection refused";
  // The visitor gets a general error; the cause appears only in the log line checked below.
  EXPECT_EQ(submit(OfferImage{"image/webp", {1}}), "Unexpected");
  EXPECT_TRUE(draft(sid).has_value());
  // The upload comes before the publish, so a failed upload means that no job is sent.
  EXPECT_TRUE(take_jobs().empty());
  auto line = capture().lines().back();
  // A regular expression is needed because the six characters in the key differ from run to run.
  EXPECT_TRUE(std::regex_search(
      line,
      std::regex(
          R"(error S3 upload failed for session_id )" + server::session_fingerprint(sid) +
          R"(: UploadFailed \{ bucket: "unverified-offer-images", key: "u1_\w{6}\.webp", source: "connection refused" \})")))
      << line;
}

TEST_F(Submit, JobStreamGoneRetriesThenKeepsTheDraft) {
  put_draft(sid, complete);
  // Without the stream nothing acknowledges the job, so each attempt fails.
  drop_job_stream();
  EXPECT_EQ(submit(std::nullopt), "Unexpected");
  EXPECT_TRUE(draft(sid).has_value());
  auto lines = capture().lines();
  int retries = 0;
  // The prefix fits both kinds of warning, a failed publish and a missing ack, since both use up
  // the same retries. Adding the bool counts the matches.
  for (const auto& l : lines) retries += l.starts_with("server::streams warning Failed to");
  // Five retries follow the first attempt, so six publishes were tried.
  EXPECT_EQ(retries, 5);
  EXPECT_NE(lines.back().find(
                "Failed to publish message for session_id " + server::session_fingerprint(sid) +
                ": NatsError { nats_error: \"Failed to publish message to subject 'jobs.add.offer' after all retries:"),
            std::string::npos)
      << lines.back();

  // Once the stream is back the same draft goes through under the same message id.
  make_job_stream();
  EXPECT_EQ(submit(std::nullopt), "ok");
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // The failed attempts did not use up the message id: it is the draft id again, and the job is
  // still accepted.
  EXPECT_EQ(jobs[0].second, sid);
  EXPECT_FALSE(draft(sid).has_value());
}

// Two submits of one draft that both passed its checks (two windows, a double click): JetStream
// keeps the job that came first; the other's image is deleted again and its page hears that the
// draft went.
TEST_F(Submit, ASecondSubmitOfOneDraftLeavesNoImage) {
  put_draft(sid, complete);
  // Both loads come before either publish, so both pass the draft checks and only the publish can
  // tell the two submits apart.
  auto first = run(load_submittable_draft(*state_, sid));
  auto second = run(load_submittable_draft(*state_, sid));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(run(handle_add_offer_step4(OfferImage{"image/webp", {1, 1}}, *state_, user, sid, *first)));
  // This submit has already stored its own image when JetStream reports the message id as a
  // duplicate, so it has to remove that image again.
  auto late = run(handle_add_offer_step4(OfferImage{"image/webp", {2, 2}}, *state_, user, sid, *second));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().debug(), "AlreadySubmitted");
  // The one object left holds the bytes of the first submit, and the single job names its key.
  ASSERT_EQ(objects_->objects.size(), 1u);
  EXPECT_EQ(objects_->objects[0].body, (std::vector<std::uint8_t>{1, 1}));
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].first.find(objects_->objects[0].key), std::string::npos);

  // A draft stored again under a published id, without image: still the one job, and the draft
  // goes as the first one did.
  put_draft(sid, complete);
  // The draft is back in the store, so the checks pass. The refusal comes from the publish, whose
  // message id the stream already knows.
  EXPECT_EQ(submit(std::nullopt), "AlreadySubmitted");
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_EQ(objects_->objects.size(), 1u);
  EXPECT_FALSE(draft(sid).has_value());
}

// The answer to a publish was lost and the page sends it again, under the published id or under
// the renewed one whose cookie did arrive: the same visitor's same page (its publish attempt),
// naming the revision that went, hears it went as the first answer would have said; another
// window, another visitor or a page that showed another version hears that it was published.
TEST_F(Submit, APublishSentAgainIsAnsweredAsTheFirst) {
  // Saves the hobby alone to obtain a real but outdated revision; put_draft then replaces the
  // draft with the complete one.
  const std::string older = run(server::add_offer_session_update_step(*state_->sessions, sid, complete.hobby)).value();
  put_draft(sid, complete);
  const std::string revision = common::draft_revision(complete);
  auto draft = run(load_submittable_draft(*state_, sid, revision));
  ASSERT_TRUE(draft);
  // The last argument is the page's publish attempt. It is remembered with the publish, so that
  // the same page can be recognised when it sends again.
  ASSERT_TRUE(run(handle_add_offer_step4(std::nullopt, *state_, user, sid, *draft, "page-a")));
  // The renewed id is given the same user, revision and attempt, because the repeated request may
  // arrive under it instead of the published id.
  const std::string renewed = run(session_after_submit(*state_, {user.user_id, revision, "page-a"}));
  ASSERT_EQ(take_jobs().size(), 1u);
  struct Case {
    std::optional<std::string> revision;
    std::string user_id, attempt, answer;
  };
  // "Submitted" needs the revision, the user and the attempt to match together. Each following row
  // changes one of them and gets the plain refusal, except that without a revision the draft
  // counts as missing.
  const std::vector<Case> cases{
      {revision, user.user_id, "page-a", "Submitted"},
      {revision, user.user_id, "page-b", "AlreadySubmitted"},  // another window
      {revision, user.user_id, "", "AlreadySubmitted"},
      {revision, "u2", "page-a", "AlreadySubmitted"},
      {older, user.user_id, "page-a", "AlreadySubmitted"},  // an older version of the draft
      {std::nullopt, user.user_id, "page-a", "SessionMissing"},
  };
  for (const std::string& id : {sid, renewed})
    for (const auto& c : cases) {
      // The load alone answers the repeated request, so it never reaches a second publish.
      auto r = run(load_submittable_draft(*state_, id, c.revision, PublishSender{c.user_id, c.attempt}));
      EXPECT_EQ(r ? "draft" : r.error().debug(), c.answer)
          << id << " " << c.revision.value_or("-") << " " << c.user_id << " " << c.attempt;
    }
  EXPECT_TRUE(take_jobs().empty());
}

// Two pages publish one draft at once and the job of one is kept. The marker is that page's,
// whichever of the two writes first: sent again after its answer was lost, the page that won
// hears that its draft went; the other hears that the draft was published.
TEST_F(Submit, TwoRacingPublishesLeaveTheMarkerOfTheOneThatWent) {
  const std::string revision = common::draft_revision(complete);
  struct Order {
    std::string id;
    bool at_once;
  };
  // The second round needs its own id, since the first is already published and would be refused
  // at once.
  for (const Order& order : {Order{sid, false}, Order{"0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60", true}}) {
    put_draft(order.id, complete);
    // Both pages must hold a loaded draft before either publishes; a later load would already be
    // refused.
    auto a = run(load_submittable_draft(*state_, order.id, revision));
    auto b = run(load_submittable_draft(*state_, order.id, revision));
    ASSERT_TRUE(a && b);
    // The draft is taken by reference into a coroutine, which is sound only because a and b
    // outlive the run that completes it.
    auto one = [&](const SubmittableDraft& draft, std::string attempt) -> awaitable<std::string> {
      auto r = co_await handle_add_offer_step4(std::nullopt, *state_, user, order.id, draft, std::move(attempt));
      co_return r ? "ok" : r.error().debug();
    };
    std::array<std::string, 2> answers;
    if (order.at_once) {
      auto both = [&]() -> awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto first = boost::asio::co_spawn(ex, one(*a, "page-a"), boost::asio::use_awaitable);
        auto second = boost::asio::co_spawn(ex, one(*b, "page-b"), boost::asio::use_awaitable);
        answers[0] = co_await std::move(first);
        answers[1] = co_await std::move(second);
      };
      run(both());
    } else {
      // A braced list is evaluated from left to right, so page-a has finished before page-b
      // begins.
      answers = {run(one(*a, "page-a")), run(one(*b, "page-b"))};
    }
    ASSERT_EQ(take_jobs().size(), 1u);
    // The test does not fix which page wins; it takes the winner from the answers and expects the
    // refusal from the other.
    const bool a_won = answers[0] == "ok";
    EXPECT_EQ(answers[a_won ? 1 : 0], "AlreadySubmitted") << order.at_once;
    // Neither answer arrived: both pages send again.
    const std::string winner = a_won ? "page-a" : "page-b", loser = a_won ? "page-b" : "page-a";
    // Each page now sends its own attempt with the same user and revision, so only the attempt can
    // decide between the two answers.
    for (const auto& [attempt, answer] : {std::pair{winner, "Submitted"}, std::pair{loser, "AlreadySubmitted"}}) {
      auto r = run(load_submittable_draft(*state_, order.id, revision, PublishSender{user.user_id, attempt}));
      EXPECT_EQ(r ? "draft" : r.error().debug(), answer)
          << attempt << (order.at_once ? " at once" : " one after the other");
    }
  }
}

TEST(RetryPolicy, WaitsDoubleFromOneSecondFiveTimes) {
  server::streams::RetryPolicy policy;
  std::vector<std::int64_t> waits;
  // wait takes the number of the retry, counted from 0, and gives no value once the retries are
  // used up, which ends the loop.
  for (int i = 0; auto w = policy.wait(i); ++i) waits.push_back(w->count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000}));
  server::streams::RetryPolicy capped{10, 20000ms, 2.0, 60000ms};
  // The uncapped wait would be 20000 ms doubled three times, 160000 ms, so the limit of 60000 ms
  // applies.
  EXPECT_EQ(capped.wait(3), 60000ms);
}

TEST(PublishWithRetry, OneBudgetForPublishAndAckFailures) {
  nats_test::Runtime rt(1);
  // Runs one publish whose first attempts fail, as many as given, and returns the outcome with the
  // number of attempts made.
  auto run_with = [&](int failures) {
    // Shared with the publisher's lambda, so the count can be read after the run even though the
    // publisher holds its own copy of the lambda.
    auto attempts = std::make_shared<int>(0);
    server::streams::JobPublisher quick(
        [attempts, failures](std::string, std::string, std::optional<std::string> id)
            -> awaitable<std::expected<nats::PubAck, nats::PublishError>> {
          // The message id must be the same on each attempt. A job that was stored but whose ack
          // was lost is then recognised as a duplicate and not stored twice.
          EXPECT_EQ(id, "job-1");
          int n = ++*attempts;
          if (n <= failures) {
            // Odd attempts fail while publishing and even ones while waiting for the ack, so a
            // separate budget for each stage would show up as a different number of attempts.
            nats::PublishStage stage = n % 2 ? nats::PublishStage::publish : nats::PublishStage::ack;
            co_return std::unexpected(nats::PublishError{stage, nats::Error{NATS_TIMEOUT, 0, "timeout", false, {}}});
          }
          co_return nats::PubAck{"jobs", 1, false};
        },
        // The real policy's shape with milliseconds for seconds.
        server::streams::RetryPolicy{5, 1ms, 2.0, 60ms});
    // Leaves only the lines of this run, because they are compared as a whole below.
    capture().clear();
    auto r = rt.run(server::streams::publish_json_with_retry(quick, "jobs.add.offer", "{}", "job-1"));
    return std::make_pair(r.has_value() ? std::string("ok") : r.error().display(), *attempts);
  };
  // Five failures use up the five retries and the sixth attempt succeeds.
  auto [five, attempts5] = run_with(5);
  EXPECT_EQ(five, "ok");
  EXPECT_EQ(attempts5, 6);
  // The waits double from 1 ms to 16 ms and are printed in seconds, while the wording alternates
  // with the stage that failed.
  const std::vector<std::string> expected{
      "server::streams warning Failed to publish to subject 'jobs.add.offer': timeout. Retrying in 0.001s...",
      "server::streams warning Failed to receive ack for publish to subject 'jobs.add.offer': timeout. Retrying in 0.002s...",
      "server::streams warning Failed to publish to subject 'jobs.add.offer': timeout. Retrying in 0.004s...",
      "server::streams warning Failed to receive ack for publish to subject 'jobs.add.offer': timeout. Retrying in 0.008s...",
      "server::streams warning Failed to publish to subject 'jobs.add.offer': timeout. Retrying in 0.016s..."};
  EXPECT_EQ(capture().lines(), expected);

  // One more failure goes past the budget: the sixth attempt is the last, and its error ends up in
  // the message.
  auto [six, attempts6] = run_with(6);
  EXPECT_EQ(six, "Nats error: Failed to publish message to subject 'jobs.add.offer' after all retries: timeout");
  EXPECT_EQ(attempts6, 6);
}

}  // namespace

namespace {

TEST(ValidateStep4, EachErrorHasItsAnswer) {
  nats_test::Runtime rt(1);
  auto translator = server::localization::FluentTranslator::create("en").value();
  std::vector<std::string> expired_for;
  // Takes the place of the page for an expired session and records the id it is given, so the test
  // can see which errors lead to it.
  SessionExpiredResponse expired = [&](std::optional<std::string> id) -> awaitable<http::Response> {
    expired_for.push_back(id.value_or("<none>"));
    co_return http::text_response(http::Status::unprocessable_entity, "expired", "text/html; charset=utf-8");
  };
  // Joins status and body into one string, so that each error is checked in one line.
  auto answer = [&](SubmitStepError e, std::optional<std::string> id = std::nullopt) {
    auto r = rt.run(validate_add_offer_step4(std::move(e), std::move(id), translator, expired));
    return std::to_string(r.result_int()) + " " + r.body().str();
  };
  capture().clear();
  EXPECT_EQ(answer({SubmitStepError::SessionMissing{}}, "s1"), "422 expired");
  // A missing and an incomplete draft both lead to the expired page. The other errors answer with
  // a text of their own; for invalid form data it is the one carried by the error.
  EXPECT_EQ(answer({SubmitStepError::SessionIncomplete{true, false}}), "422 expired");
  EXPECT_EQ(answer({SubmitStepError::InvalidFormData{"no file"}}), "422 no file");
  EXPECT_EQ(answer({SubmitStepError::UnsupportedFormatOrAspectRatio{}}), "422 unsupported format or aspect ratio of the image");
  EXPECT_EQ(answer({SubmitStepError::Unexpected{}}), "422 unexpected error occurred, please try again");
  // The callback ran for the two draft errors only. The first id was passed on unchanged, and the
  // second call had none.
  EXPECT_EQ(expired_for, (std::vector<std::string>{"s1", "<none>"}));
  // Of the five errors only the incomplete draft is logged here. The dash stands for the id that
  // was not given.
  EXPECT_EQ(
      capture().lines(),
      (std::vector<std::string>{"server::add_offer::steps::step4 warning Incomplete session data for step 4. Session "
                                "ID: -. Step2 data present: true, Step3 data present: false"}));
}

}  // namespace
