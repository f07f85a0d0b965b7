// Wizard steps 1 to 3 against the real draft store and database.
#include "add_offer/wizard_steps.hpp"
#include "common/step_command.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "tests/support/shared_table.hpp"
#include "tests/wizard/fixture.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <functional>
#include <future>
#include <memory>

namespace {

using namespace wizard_test;
using namespace server::next::add_offer;
using common::DescribeStep;
using common::HobbyId;
using common::HobbyStep;
using common::OwnHobby;
using common::StepSession;

// Runs the step handlers one call at a time and checks two things after each: the text of the
// result and the draft left in the session store. Input tables pair a value with the expected
// text, and small wrappers turn a handler's result into that text. The store tests use the same
// draft id, and within a test a draft left by one call is the starting state of the next, so the
// order of calls matters. The tests after them check session ids, step names, page URLs and the
// session cookie without a draft.
const std::string sid = "0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60";

// Reduces each handler's result to a string and drops the revision that a success returns. step1
// and step2 give the debug text, which carries the limit, as in TitleTooShort(5), while step3
// gives the display text. None of them names a revision; tests that need one call the handlers
// directly.
class Steps : public Wizard {
 protected:
  std::string step1(HobbyStep hobby, const std::string& id = sid) {
    auto r = run(handle_add_offer_step1(std::move(hobby), id, *state_));
    return r ? "ok" : r.error().debug();
  }
  std::string step2(std::string title, std::string offer, const std::string& id = sid) {
    auto r = run(handle_add_offer_step2(DescribeStep{std::move(title), std::move(offer)}, id, *state_));
    return r ? "ok" : r.error().debug();
  }
  std::string step3(std::string text, const std::string& id = sid) {
    // The page language is fixed here, and LocationTextsAndRanges relies on it when it expects
    // "es" in the geocoder call.
    auto r = run(handle_add_offer_step3(id, std::move(text), "es", *state_));
    return r ? "ok" : std::string(r.error().display());
  }
};

TEST_F(Steps, HobbyChoiceIsCheckedCleanedAndStored) {
  struct Case {
    HobbyStep in;
    std::string result;
    // Empty means that the step must be refused and leave no draft behind.
    std::optional<HobbyStep> stored;
  };
  const std::string upper = "AAAAAAAA-0000-4000-8000-000000000001";
  // Names are cleaned before they are counted: three spaces trim to nothing and fail on length,
  // whereas an empty name is refused earlier as IncorrectData. A script element goes with its
  // content, an event attribute is dropped and a bare ampersand is escaped. The "en" of three
  // bytes carries a trailing NUL, which a comparison stopping at NUL would take for "en". Hobby
  // ids may be in upper case or braces and are stored in that spelling.
  const std::vector<Case> cases{
      {OwnHobby{"a", "en"}, "HobbyNameTooShort(2)", {}},
      {OwnHobby{"ab", "en"}, "ok", OwnHobby{"ab", "en"}},
      {OwnHobby{"   ", "en"}, "HobbyNameTooShort(2)", {}},
      {OwnHobby{"", "en"}, "IncorrectData", {}},
      {OwnHobby{"<script>alert(1)</script>", "en"}, "HobbyNameTooShort(2)", {}},
      {OwnHobby{"  Arts & <b>crafts</b><img src=x onerror=alert(1)> ", "uk"}, "ok",
       OwnHobby{"Arts &amp; <b>crafts</b><img src=\"x\">", "uk"}},
      // Only a configured language, exactly as configured.
      {OwnHobby{"Chess", "zz"}, "IncorrectData", {}},
      {OwnHobby{"Chess", ""}, "IncorrectData", {}},
      {OwnHobby{"Chess", "EN"}, "IncorrectData", {}},
      {OwnHobby{"Chess", std::string("en\0", 3)}, "IncorrectData", {}},
      {OwnHobby{"Chess", std::string(5000, 'e')}, "IncorrectData", {}},
      {HobbyId{""}, "IncorrectData", {}},
      {HobbyId{"abc"}, "IncorrectData", {}},
      {HobbyId{"bbbbbbbb-0000-4000-8000-000000000002"}, "HobbyNotFound", {}},
      {HobbyId{upper}, "ok", HobbyId{upper}},  // kept as given
      {HobbyId{"{" + hobby_chess + "}"}, "ok", HobbyId{"{" + hobby_chess + "}"}},
  };
  for (const auto& c : cases) {
    // Rows share one id, so the draft of an accepted row has to go before the next, or a refused
    // row would find it and fail. The lambda's closure lives until the end of this statement,
    // which keeps its captures valid while run waits.
    run([&]() -> boost::asio::awaitable<void> { co_await server::add_offer_session_delete(*state_->sessions, sid); }());
    EXPECT_EQ(step1(c.in), c.result) << common::diagnostic_text(c.in);
    auto stored = draft(sid);
    if (c.stored) {
      // Stops the test before an empty optional is dereferenced.
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->hobby, *c.stored);
    } else {
      EXPECT_FALSE(stored.has_value()) << "a refused step writes nothing";
    }
  }
}

TEST_F(Steps, DescriptionNeedsADraftAndMinimumCharacters) {
  // Both texts are long enough, so the refusal can only come from the missing draft.
  EXPECT_EQ(step2("Long enough", "Long enough text"), "IncorrectData");
  ASSERT_EQ(step1(HobbyId{hobby_chess}), "ok");
  EXPECT_EQ(step2("abcd", "Long enough text"), "TitleTooShort(5)");
  // Both texts are too short and only the title is reported, so the title is checked first.
  EXPECT_EQ(step2("ab", "x"), "TitleTooShort(5)");
  // "too short" has nine characters, one below the limit.
  EXPECT_EQ(step2("Title", "too short"), "DescriptionTooShort(10)");
  // Cleaning removes the script element and the outer spaces, which leaves "Tit", three characters
  // of the five needed.
  EXPECT_EQ(step2(" <script>x</script>Tit  ", "Long enough text"), "TitleTooShort(5)");
  // The title is exactly at the limit: five characters, in six bytes of UTF-8. The hex escape ends
  // before the "s", which is no hex digit.
  EXPECT_EQ(step2("Caf\xC3\xA9s", " Lessons & games "), "ok");
  EXPECT_EQ(draft(sid)->describe, (DescribeStep{"Caf\xC3\xA9s", "Lessons &amp; games"}));

  // A later hobby change keeps the description.
  ASSERT_EQ(step1(OwnHobby{"Go", "en"}), "ok");
  EXPECT_EQ(draft(sid)->describe, (DescribeStep{"Caf\xC3\xA9s", "Lessons &amp; games"}));
}

// A window still on steps 1 to 3 of a draft that another window published: its next step hears
// that the draft went, under the published id as under the one the publish renewed. A page that
// shows no draft starts one under the renewed id, and a draft that merely expired is missing.
TEST_F(Steps, AStepOfAPublishedDraftSaysItWent) {
  const common::User user{"u1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const common::LocationStep berlin{{{52.52}, {13.4}}, "de", std::nullopt, "Berlin"};
  put_draft(sid, StepSession{HobbyId{hobby_chess}, DescribeStep{"Chess night", "Weekly games in the park"}, berlin});
  // The revision is computed from the draft's content, so it can still be named after the draft
  // has gone.
  const std::string shown = common::draft_revision(*draft(sid));
  auto loaded = run(load_submittable_draft(*state_, sid, shown));
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(run(handle_add_offer_step4(std::nullopt, *state_, user, sid, *loaded)));
  const std::string renewed = run(session_after_submit(*state_));
  // A well-formed id under which nothing was stored or published before the table runs.
  const std::string expired = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
  auto answer = [](const auto& r) { return r ? std::string("ok") : std::string(r.error().display()); };
  struct Case {
    std::string id;
    std::optional<std::string> revision;
    std::string step1, step2, step3;
  };
  // The order of the rows matters. The last one starts a new draft under the renewed id, and run
  // earlier it would give the second row a live draft instead of a published one.
  const std::vector<Case> cases{
      {sid, shown, "AlreadySubmitted", "AlreadySubmitted", "AlreadySubmitted"},
      {renewed, shown, "AlreadySubmitted", "AlreadySubmitted", "AlreadySubmitted"},
      {expired, shown, "ok", "ok", "ok"},  // step 1 starts the draft again
      {renewed, server::no_draft_revision(), "ok", "ok", "ok"},
  };
  // The steps run in order because steps 2 and 3 need the draft that step 1 starts. All three name
  // the row's revision, although each accepted step changes the draft, so an outdated revision
  // alone does not make a step fail while a draft is there.
  for (const auto& c : cases) {
    EXPECT_EQ(answer(run(handle_add_offer_step1(HobbyId{hobby_chess}, c.id, *state_, c.revision))), c.step1) << c.id;
    EXPECT_EQ(answer(run(handle_add_offer_step2(DescribeStep{"Chess night", "Weekly games in the park"}, c.id, *state_,
                                                c.revision))),
              c.step2)
        << c.id;
    EXPECT_EQ(answer(run(handle_add_offer_step3(c.id, "52.52,13.4", "en", *state_, c.revision))), c.step3) << c.id;
  }
  // The refused steps must not have brought the draft back under the published id.
  EXPECT_FALSE(draft(sid).has_value());
}

// A step reads the draft once: its checks and its write start from the same read. Counted as the
// reads the bucket's stream is asked for.
TEST_F(Steps, EachStepReadsTheDraftOnce) {
  const std::string bucket = state_->sessions->bucket()->bucket();
  std::vector<std::unique_ptr<natsSubscription, decltype(&natsSubscription_Destroy)>> subs;
  // A key-value bucket is backed by a stream named KV_ plus the bucket, and a read is a request on
  // one of these JetStream API subjects. An ordinary subscription to them receives a copy of each
  // request, whichever form of get the client uses.
  for (const std::string& subject : {"$JS.API.DIRECT.GET.KV_" + bucket, "$JS.API.DIRECT.GET.KV_" + bucket + ".>",
                                     "$JS.API.STREAM.MSG.GET.KV_" + bucket}) {
    natsSubscription* sub = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&sub, conn_->get(), subject.c_str()), NATS_OK);
    // From here the unique_ptr owns the subscription, so a later failing assertion still releases
    // it.
    subs.emplace_back(sub, natsSubscription_Destroy);
  }
  // Counts and removes the requests queued since the last call. The flush is a round trip to the
  // server, so what the server sent before its answer has arrived, and a timeout of zero then
  // takes only what is already queued.
  auto reads = [&] {
    EXPECT_EQ(natsConnection_Flush(conn_->get()), NATS_OK);
    int n = 0;
    for (auto& sub : subs)
      for (natsMsg* msg = nullptr; natsSubscription_NextMsg(&msg, sub.get(), 0) == NATS_OK; ++n) natsMsg_Destroy(msg);
    return n;
  };
  std::string shown = server::no_draft_revision();
  // Keeps the revision a step returns, so that the next step names the version it would see on its
  // page. A refused step leaves the last one in place.
  auto keep = [&](const auto& r) {
    if (r) shown = *r;
    return r ? std::string("ok") : std::string(r.error().display());
  };
  struct Case {
    const char* step;
    std::function<std::string()> run_step;
  };
  // Each row builds on the draft of the one before. The lambdas capture by reference, so they read
  // shown when they run and not when the table is built.
  const std::vector<Case> cases{
      {"hobby", [&] { return keep(run(handle_add_offer_step1(HobbyId{hobby_chess}, sid, *state_, shown))); }},
      {"describe",
       [&] {
    return keep(run(handle_add_offer_step2(DescribeStep{"Chess night", "Weekly games"}, sid, *state_, shown)));
       }},
      {"location", [&] { return keep(run(handle_add_offer_step3(sid, "52.52,13.4", "en", *state_, shown))); }},
      {"hobby again",
       [&] {
    return keep(run(handle_add_offer_step1(OwnHobby{"Go", "en"}, sid, *state_, shown)));
       }},
      };
  for (const auto& c : cases) {
    // Empties the queues and, on the first pass, makes sure through the flush that the server
    // knows the subscriptions before the step runs.
    reads();
    EXPECT_EQ(c.run_step(), "ok") << c.step;
    EXPECT_EQ(reads(), 1) << c.step;
  }
  // Checked after the loop, so that this look at the draft is in none of the counts.
  EXPECT_EQ(draft(sid)->hobby, HobbyStep(OwnHobby{"Go", "en"}));
}

// The table the browser's hints run as well: the same trimming and count, and the server's own verdicts.
TEST_F(Steps, SharedTextTable) {
  const auto table = test_support::read_shared_table("step-text-cases.json");
  // The companions fill the field that is not under test: a title case is sent with the fixed
  // description, and a description case with the fixed title.
  const auto& companions = table.at("companions").as_object();
  const std::string title(companions.at("title").as_string());
  const std::string description(companions.at("description").as_string());
  // Step 2 refuses to run without a draft, so one must exist before the first title or description
  // case.
  ASSERT_EQ(step1(HobbyId{hobby_chess}), "ok");
  for (const auto& value : table.at("cases").as_array()) {
    const auto& c = value.as_object();
    const std::string field(c.at("field").as_string());
    const std::string typed(c.at("text").as_string());
    const std::string name(c.at("name").as_string());
    EXPECT_EQ(sanitize::trim_unicode_space(typed), std::string_view(c.at("trimmed").as_string())) << name;
    // The count is taken on the cleaned text, not on what was typed.
    EXPECT_EQ(text_chars(clean_user_text(typed)), c.at("chars").to_number<std::size_t>()) << name;
    std::string verdict;
    if (field == "hobby") {
      verdict = step1(OwnHobby{typed, "en"});
      ASSERT_EQ(step1(HobbyId{hobby_chess}), "ok");  // a refused name keeps the draft as it was
    } else if (field == "title") {
      verdict = step2(typed, description);
    } else {
      // Any field name other than hobby and title ends up here, so a misspelt one in the table
      // would run as a description.
      verdict = step2(title, typed);
    }
    EXPECT_EQ(verdict, std::string_view(c.at("server").as_string())) << field << ": " << name;
  }
}

TEST_F(Steps, LocationTextsAndRanges) {
  EXPECT_EQ(step3("nonsense"), "SessionExpiredOrInvalid");  // the draft is checked first
  ASSERT_EQ(step1(HobbyId{hobby_chess}), "ok");
  struct Case {
    const char* text;
    const char* result;
  };
  // Exactly two numbers are accepted, spaces around them allowed and both limits included: 90,180
  // passes and 90.0001 does not. Exponents, a plus sign and a bare decimal point are fine; hex,
  // NaN and infinity are not. 1e-400 is too small for a double and is read as 0 instead of being
  // refused. It has to stay the last accepted row, because the check after the loop expects its
  // latitude.
  const Case cases[] = {
      {"52.52,13.405", "ok"},    {" 52.52 , 13.405 ", "ok"}, {"52.52", "InvalidInput"},
      {"1,2,3", "InvalidInput"}, {"90,180", "ok"},           {"-90,-180", "ok"},
      {"90.0001,0", "InvalidInput"}, {"0,180.5", "InvalidInput"}, {"NaN,0", "InvalidInput"},
      {"inf,0", "InvalidInput"}, {"0,-infinity", "InvalidInput"}, {"1e1,2e1", "ok"},
      {"+1,-.5", "ok"},          {"a,b", "InvalidInput"},    {",", "InvalidInput"},
      {"1e-400,0", "ok"},        {"0x10,0", "InvalidInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(step3(c.text), c.result) << c.text;
  auto stored = draft(sid)->location.value();
  // The refused hex row came after it; had that been read as 16 and stored, the latitude would not
  // be 0.
  EXPECT_EQ(stored.coordinates.latitude.value, 0.0);  // the last accepted text
  ASSERT_EQ(step3("1e1,2e1"), "ok");
  stored = draft(sid)->location.value();
  EXPECT_EQ(stored.coordinates.latitude.value, 10.0);
  EXPECT_EQ(stored.coordinates.longitude.value, 20.0);
  // Country and city come from the geocoder's place, not from the text the page sent.
  EXPECT_EQ(stored.country_code, "de");
  EXPECT_EQ(stored.city, "Berlin");
  EXPECT_EQ(stored.region, std::nullopt);
  // The point goes to the geocoder in the page's language.
  EXPECT_EQ(geocoder_->take().back(), "reverse(es|10|20)");
}

TEST_F(Steps, NewCountryIsInsertedOnceAndLogged) {
  ASSERT_EQ(step1(HobbyId{hobby_chess}), "ok");
  ASSERT_EQ(step3("52.52,13.405"), "ok");  // "de" has a row
  // A known country logs nothing, so the full comparison of log lines further down sees only those
  // of the insert.
  EXPECT_TRUE(capture().lines().empty());

  // The members are country name, code, city and region, in that order: Madrid is stored as the
  // region and the city stays empty.
  geocoder_->place = {"España", "ES", std::nullopt, "Madrid"};
  ASSERT_EQ(step3("40.4,-3.7"), "ok");
  EXPECT_EQ(count("SELECT count(*) FROM country WHERE code = 'ES'"), 1);
  const std::vector<std::string> expected{
      "server::next::add_offer::handlers::step3 info Country code 'ES' not found in repository. Attempting to insert "
      "it. Full country name from geocoding: 'España'.",
      "server::next::add_offer::handlers::step3 info Successfully inserted new country code: 'ES' into repository."};
  EXPECT_EQ(capture().lines(), expected);
  auto stored = draft(sid)->location.value();
  EXPECT_EQ(stored.country_code, "ES");  // case unchanged
  EXPECT_EQ(stored.region, "Madrid");
  EXPECT_EQ(stored.city, std::nullopt);

  // Concurrent steps in one new country: every one succeeds, one row.
  geocoder_->place = {"France", "fr", "Paris", std::nullopt};
  std::vector<std::future<bool>> steps;
  // All eight are started before the first is waited for, so their lookups and inserts can
  // overlap, and one that finds the row already inserted must still succeed. The lambda is passed
  // uncalled, so co_spawn keeps it alive until its coroutine ends.
  for (int i = 0; i < 8; ++i)
    steps.push_back(boost::asio::co_spawn(
        runtime_->io(),
        [this]() -> boost::asio::awaitable<bool> {
          co_return (co_await handle_add_offer_step3(sid, "48.85,2.35", "en", *state_)).has_value();
        },
        boost::asio::use_future));
  // get waits for the step and rethrows its exception. All must be done before the rows are
  // counted.
  for (auto& s : steps) EXPECT_TRUE(s.get());
  EXPECT_EQ(count("SELECT count(*) FROM country WHERE code = 'fr'"), 1);
}

TEST_F(Steps, GeocoderFailureLeavesTheDraftAlone) {
  ASSERT_EQ(step1(HobbyId{hobby_chess}), "ok");
  ASSERT_EQ(step3("52.52,13.405"), "ok");
  // Taken after a successful step 3, so the comparison at the end also covers the location.
  auto before = draft(sid);
  // A geocoder that gives no answer, and a point it names no place for.
  for (auto [failure, display] : {std::pair{server::GeoCodeErrorKind::RequestFailed, "GeocoderUnavailable"},
                                  std::pair{server::GeoCodeErrorKind::FailToParseJson, "Unexpected"}}) {
    geocoder_->failure = failure;
    auto r = run(handle_add_offer_step3(sid, "1,1", "en", *state_));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), display);
    // The display text is coarse, so the debug text has to name the geocoder's error kind for the
    // causes to be told apart.
    EXPECT_NE(r.error().debug().find(server::name(failure)), std::string::npos) << r.error().debug();
  }
  EXPECT_EQ(draft(sid), before);
}

TEST(SessionIds, NewIdsAreCanonical) {
  auto a = new_add_offer_session_id(), b = new_add_offer_session_id();
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_session_id(a));
  // Index 14 follows eight digits, a hyphen, four digits and another hyphen (8+1+4+1). It holds
  // the UUID version, and 4 marks a random one.
  EXPECT_EQ(a[14], '4');
  // Stricter than for hobby ids: upper case, braces and missing hyphens are refused, as is a last
  // character that is no hex digit.
  for (const char* bad : {"", "0B5F3C1E-8A4D-4C2B-9F6E-1D2C3B4A5F60", "{0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60}",
                          "0b5f3c1e8a4d4c2b9f6e1d2c3b4a5f60", "0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f6g", "../../x"})
    EXPECT_FALSE(is_session_id(bad)) << bad;
}

}  // namespace

namespace {

using server::add_offer::AddOfferStep;

TEST(WizardStepNames, ParseAndUrls) {
  using server::add_offer::parse_add_offer_step;
  EXPECT_EQ(parse_add_offer_step("step1"), AddOfferStep::Step1);
  EXPECT_EQ(parse_add_offer_step("step4"), AddOfferStep::Step4);
  // Matching is exact and case-sensitive, and an unknown name gives no step, not a default one.
  for (const char* bad : {"Step1", "STEP1", "step5", "step", ""}) EXPECT_EQ(parse_add_offer_step(bad), std::nullopt) << bad;
  EXPECT_EQ(server::add_offer::add_offer_step_url(server::add_offer::add_offer_page_url("es"), AddOfferStep::Step3),
            "/es/add-offer.html?step=step3");
  // An empty message still makes a full answer, with its status and content type.
  auto empty = server::add_offer::unprocessable_html_response("");
  EXPECT_EQ(empty.result_int(), 422u);
  EXPECT_EQ(empty.body(), "");
  EXPECT_EQ(empty[http::Field::content_type], "text/html; charset=utf-8");
}

TEST(WizardStepNames, SessionCookieOnlyCanonical) {
  const std::string id = "0b5f3c1e-8a4d-4c2b-9f6e-1d2c3b4a5f60";
  // The cookie is found at any place in the header, with spaces around name and value or with a
  // pair of quotes. What remains must be a canonical session id, so a path, an empty value or an
  // opening quote without its partner yields nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      // clang-format off
      {"lang=es; aos=" + id, id},
      {"aos=\"" + id + "\"", id},  // a cookie's value may come in quotes
      {" aos = " + id + " ; lang=es", id},
      {"aos=../../etc", std::nullopt},
      {"aos=\"" + id, std::nullopt},
      {"aos=\"\"", std::nullopt},
      {"lang=es", std::nullopt},
      // clang-format on
  };
  for (const auto& [header, expected] : cases) {
    http::RequestHeader request;
    request.insert(http::Field::cookie, header);
    EXPECT_EQ(server::add_offer::read_add_offer_session_cookie(request), expected) << header;
  }
}

}  // namespace
