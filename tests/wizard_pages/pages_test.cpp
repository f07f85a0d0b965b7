// The htmx wizard through the page router and its layers: entry and location scoping, the page
// at each step, the step endpoint's answers and the two search fragments.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "middlewares/location.hpp"
#include "repositories/session_key.hpp"
#include "tests/support/captured_log.hpp"
#include "add_offer/routes.hpp"
#include "lib/http/escape.hpp"
#include "lib/ip2location/reader.hpp"
#include "lib/ip2location/writer.hpp"
#include "routes/auth_routes.hpp"
#include "server/request_limits.hpp"
#include "tests/auth/tokens.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/png_bomb.hpp"
#include "tests/support/shared_table.hpp"
#include "tests/wizard/fixture.hpp"
#include "tests/wizard_pages/pages_fixture.hpp"

namespace {

using namespace wizard_pages;

TEST_F(WizardPages, LocatedVisitorsAreSentToTheScopedPage) {
  const server::add_offer::Location munich{"Germany", "Munich", "Bavaria", {11.5755f, 48.1374f}};
  const std::string value = server::add_offer::encode_location_param(munich);
  auto r = get("/en/add-offer.html", {{"X-Forwarded-For", "203.0.113.7"}});
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("location"), "/en/germany/bavaria/munich/add-offer.html?location=" + value);
  EXPECT_TRUE(r.set_cookies.empty());
  EXPECT_TRUE(get("/es/add-offer.html", {{"X-Forwarded-For", "198.51.100.7"}})
                  .header("location")
                  .starts_with("/es/spain/city/madrid/add-offer.html?location="));
  // A country without region or city, an unknown address: the plain page, whatever "location" says.
  for (const char* address : {"192.0.2.1", "10.1.1.1"}) {
    auto plain = get("/en/add-offer.html?location=" + value, {{"X-Forwarded-For", address}});
    EXPECT_EQ(plain.status, 200) << address;
    EXPECT_NE(plain.body.find("<title>add offer and Meetwisp in your area</title>"), std::string::npos);
    EXPECT_NE(plain.body.find("window.initialCoordinatesExist = false;"), std::string::npos);
  }

  auto scoped = get(r.header("location"), {{"X-Forwarded-For", "203.0.113.7"}});
  ASSERT_EQ(scoped.status, 200) << scoped.body;
  EXPECT_NE(scoped.body.find("<title>add offer and Meetwisp in Germany, Munich, Bavaria</title>"), std::string::npos);
  EXPECT_NE(scoped.body.find("window.initialLatitude = '48.1374';\nwindow.initialLongitude = '11.5755';\n"
                             "window.initialCoordinatesExist = true;"),
            std::string::npos);
  // Its language links stay on the scoped page.
  EXPECT_NE(scoped.body.find("<a href=\"/uk/germany/bavaria/munich/add-offer.html?location=" + value + "\""),
            std::string::npos);
  EXPECT_NE(scoped.body.find("hx-post=\"/en/add-offer.html?step=step1\""), std::string::npos);
}

// The wizard's Previous asks for its page at a step; a located visitor keeps that step through
// the redirect to the scoped page, and step 3 opens on the point the draft holds.
TEST_F(WizardPages, ComingBackKeepsTheStepAndThePoint) {
  const std::string scoped =
      "/en/germany/bavaria/munich/add-offer.html?location=" +
      server::add_offer::encode_location_param({"Germany", "Munich", "Bavaria", {11.5755f, 48.1374f}});
  const std::string id = walk_to_step4();
  const Headers located{{"X-Forwarded-For", "203.0.113.7"}, {"HX-Request", "true"}, {"Cookie", "aos=" + id}};
  struct Case {
    const char* query;
    std::string location;
    const char* fragment_holds;
  } cases[] = {
      {"?step=step1", scoped + "&step=step1", "x-data=\"hobbySearch()\""},
      {"?step=step2", scoped + "&step=step2", "window.initialTitle = 'Chess evenings';"},
      {"?step=step3", scoped + "&step=step3", "window.initialLatitude = '52.52';"},
      {"?step=step4", scoped + "&step=step4", nullptr},
      {"?step=bogus", scoped, "x-data=\"hobbySearch()\""},
      {"?step=step3&location=x", scoped + "&step=step3", "window.initialLatitude = '52.52';"},
  };
  for (const auto& c : cases) {
    auto r = get(std::string("/en/add-offer.html") + c.query, located);
    ASSERT_EQ(r.status, 303) << c.query;
    EXPECT_EQ(r.header("location"), c.location) << c.query;
    auto page = get(r.header("location"), located);
    if (!c.fragment_holds) {
      EXPECT_EQ(page.status, 400) << c.query;
      continue;
    }
    EXPECT_EQ(page.status, 200) << c.query;
    EXPECT_NE(page.body.find(c.fragment_holds), std::string::npos) << c.query << "\n" << page.body;
  }

  // Back to step 2 and on again: step 3 opens on the stored point, not on the page's own place.
  Headers with{{"HX-Request", "true"}, {"Cookie", "aos=" + id}};
  auto two = step("step2", {{"title", "Chess evenings"}, {"offer", "Looking for a partner"}}, with);
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_NE(two.body.find("window.initialLatitude = '52.52';"), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("window.initialLongitude = '13.405';"), std::string::npos);
  // Without a stored point the fragment leaves the page's place alone.
  auto fresh = step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, {{"HX-Request", "true"}});
  with = {{"HX-Request", "true"}, {"Cookie", "aos=" + aos_value(fresh)}};
  auto first_two = step("step2", {{"title", "Chess evenings"}, {"offer", "Looking for a partner"}}, with);
  ASSERT_EQ(first_two.status, 200);
  EXPECT_EQ(first_two.body.find("window.initialLatitude = "), std::string::npos);
}

// A point the geocoder names no place for is the visitor's to change: the step's message in the
// error span. A geocoder that gives no answer (busy or down) is said too, in the page's language:
// the visitor may send the step again.
TEST_F(WizardPages, PointsWithoutAPlaceGetTheStepsMessage) {
  const std::string id = walk_to_step4();
  const Headers with{{"HX-Request", "true"}, {"Cookie", "aos=" + id}};
  struct Case {
    server::GeoCodeErrorKind failure;
    const char* lang;
    const char* body;
  } cases[] = {
      {server::GeoCodeErrorKind::FailToParseJson, "en", "invalid location"},
      {server::GeoCodeErrorKind::RequestFailed, "en",
       "addresses cannot be looked up right now, please try again in a moment"},
      {server::GeoCodeErrorKind::EmptyResponse, "uk", "зараз не можна знайти адресу, спробуйте ще раз трохи згодом"},
  };
  for (const auto& c : cases) {
    geocoder_->failure = c.failure;
    auto r = step("step3", {{"selected_location", "0,-30"}}, with, std::string("/") + c.lang + "/add-offer.html");
    EXPECT_EQ(r.status, 422) << server::name(c.failure);
    EXPECT_EQ(r.body, c.body) << server::name(c.failure);
  }
  geocoder_->failure.reset();
  // The draft keeps its point.
  ASSERT_TRUE(draft(id) && draft(id)->location);
  EXPECT_EQ(draft(id)->location->coordinates.latitude.value, 52.52);
}

TEST_F(WizardPages, ScopedPathsMustMatchTheirLocation) {
  const server::add_offer::Location munich{"Germany", "Munich", "Bavaria", {11.5755f, 48.1374f}};
  const std::string value = server::add_offer::encode_location_param(munich);
  const auto b64 = [](std::string_view json) { return auth_test::base64url(json); };
  const std::string targets[] = {
      "/en/germany/bavaria/muenchen/add-offer.html?location=" + value,
      "/en/Germany/bavaria/munich/add-offer.html?location=" + value,
      "/en/germany/bavaria/munich/add-offer.html",
      "/en/germany/bavaria/munich/add-offer.html?location=" + value + "=",
      "/en/germany/bavaria/munich/add-offer.html?location=%21%21",
      "/en/germany/bavaria/munich/add-offer.html?location=" + b64(R"({"country":"Germany","city":"Munich"})"),
      "/en/germany/bavaria/munich/add-offer.html?location=" + b64("[1,2"),
      "/en/germany/bavaria/munich/add-offer.html?location=" +
          b64(R"({"country":"Germany","city":"Munich","region":"Bavaria","coordinates":{"longitude":1e999,"latitude":1}})"),
      "/en/germany/city/munich/add-offer.html?location=" + value,
      "/es/germany/bavaria/muenchen/add-offer.html?location=" + value,  // Spanish failures go to /en too
  };
  for (const auto& target : targets) {
    auto r = get(target);
    EXPECT_EQ(r.status, 303) << target;
    EXPECT_EQ(r.header("location"), "/en") << target;
  }
  const std::string reordered = b64(
      R"({"coordinates":{"latitude":48.1374,"longitude":11.5755},"x":1,"region":"Bavaria","country":"Germany","city":"Munich"})");
  EXPECT_EQ(get("/es/germany/bavaria/munich/add-offer.html?location=" + reordered).status, 200);
  EXPECT_EQ(get("/uk/germany/bavaria/munich/add-offer.html?location=" + value + "&step=step4").status, 400);
}

TEST_F(WizardPages, PageAndFragmentAtEachStep) {
  auto page = get("/en/add-offer.html");
  ASSERT_EQ(page.status, 200);
  // The libraries come pinned from the configured base.
  for (const char* tag :
       {R"(<script defer="true" src="https://libs.test/htmx.org@2.0.4/dist/htmx.min.js" integrity="sha384-)",
        R"(<script defer="true" src="https://libs.test/alpinejs@3.17.6/dist/cdn.min.js" integrity="sha384-)",
        R"(<script src="https://libs.test/leaflet@1.7.1/dist/leaflet.js" integrity="sha384-)",
        R"(<link rel="stylesheet" href="https://libs.test/cropperjs@1.6.2/dist/cropper.min.css" integrity="sha384-)",
        R"(<body hx-ext="response-targets">)", "window.mapTileUrl = 'https://tiles.test/{z}/{x}/{y}.png';",
        "Alpine.data('hobbySearch'", R"(class="popular-hobbies border border-gray-300 p-4"><div><h4)"})
    EXPECT_NE(page.body.find(tag), std::string::npos) << tag;
  EXPECT_NE(page.body.find("placeholder=\"MIN 2 SYMBOLS TO SEARCH\""), std::string::npos);
  EXPECT_NE(page.body.find("placeholder=\"HOBBY TO ADD, MINIMUM \xE2\x81\xA8" "2\xE2\x81\xA9 SYMBOLS REQUIRED\""),
            std::string::npos);
  // The stored name shows as typed, and its link's slug is made from that.
  EXPECT_NE(page.body.find(">Rock &amp; Roll</a>"), std::string::npos);
  EXPECT_EQ(page.body.find("&amp;amp;"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/en/hobbies/rock-roll/"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/en/hobbies/chess/"), std::string::npos);

  const Headers htmx{{"HX-Request", "true"}};
  auto fragment = get("/en/add-offer.html?step=nonsense", htmx);
  ASSERT_EQ(fragment.status, 200);
  EXPECT_TRUE(fragment.body.starts_with(R"(<div id="add-offer-step-content" class="hobby-container px-2 sm:px-10">)"));
  EXPECT_TRUE(fragment.body.ends_with("window.selected_custom_hobby_name = '';\n</script></div>")) << fragment.body;
  EXPECT_EQ(fragment.body.find("popular"), std::string::npos);
  EXPECT_EQ(fragment.body.find("<html"), std::string::npos);

  EXPECT_EQ(get("/en/add-offer.html?step=step4", htmx).status, 400);
  EXPECT_EQ(get("/en/add-offer.html?step=step4", htmx).body, "");
  auto two = get("/en/add-offer.html?step=step2");
  EXPECT_EQ(two.status, 200);
  EXPECT_TRUE(two.body.starts_with(R"(<div id="add-offer-step-content" hx-swap-oob="true">)"));
  EXPECT_NE(two.body.find("window.initialTitle = '';"), std::string::npos);
  EXPECT_NE(two.body.find("placeholder=\"minimum \xE2\x81\xA8" "5\xE2\x81\xA9 symbols required\""), std::string::npos);
  auto three = get("/es/add-offer.html?step=step3", htmx);
  EXPECT_NE(three.body.find("<script></script>"), std::string::npos);
  EXPECT_NE(three.body.find("hx-post=\"/es/search-geo.html\""), std::string::npos);
  EXPECT_NE(three.body.find("hx-post=\"/es/add-offer.html?step=step3\""), std::string::npos);

  // The popular hobbies are read for the fragment too.
  db_->exec("ALTER TABLE hobby_translation RENAME TO hobby_translation_away");
  auto failed = get("/en/add-offer.html", htmx);
  db_->exec("ALTER TABLE hobby_translation_away RENAME TO hobby_translation");
  EXPECT_EQ(failed.status, 500);
}

TEST_F(WizardPages, DraftPrefillsThePage) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  const Headers with{{"HX-Request", "true"}, {"Cookie", "aos=" + id}};
  put_draft(id, {common::HobbyId{wizard_test::hobby_chess}, common::DescribeStep{"It's </script> & \\ here", "x\ny"},
                 common::LocationStep{{{52.52}, {13.405}}, "de", std::nullopt, "Berlin"}});
  auto one = get("/en/add-offer.html", with);
  EXPECT_NE(one.body.find("x-data=\"{ id: '" + wizard_test::hobby_chess + "' }\">Chess</span>"), std::string::npos);
  EXPECT_NE(one.body.find("window.selected_hobby_id = '" + wizard_test::hobby_chess + "';"), std::string::npos);
  auto es = get("/uk/add-offer.html", with);  // no Ukrainian name: nothing preselected
  EXPECT_NE(es.body.find("window.selected_hobby_id = null;"), std::string::npos);

  auto two = get("/en/add-offer.html?step=step2", with);
  EXPECT_NE(two.body.find(R"(window.initialTitle = 'It\'s \x3C/script\x3E & \\ here';)"), std::string::npos) << two.body;
  EXPECT_NE(two.body.find(R"(window.initialDescription = 'x\ny';)"), std::string::npos);
  auto three = get("/en/add-offer.html?step=step3", with);
  EXPECT_NE(three.body.find("window.initialLatitude = '52.52';"), std::string::npos);
  EXPECT_NE(three.body.find("window.initialLongitude = '13.405';"), std::string::npos);

  put_draft(id, {common::OwnHobby{"Mum's </script>", "en"}, std::nullopt, std::nullopt});
  auto own = get("/en/add-offer.html", with);
  EXPECT_NE(own.body.find(R"(window.selected_custom_hobby_name = 'Mum\'s \x3C/script\x3E';)"), std::string::npos);
  EXPECT_EQ(own.body.find("<span data-result-row"), std::string::npos);
}

TEST_F(WizardPages, StepEndpointRefusals) {
  const std::vector<Part> form{{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}};
  auto plain = step("step1", form);
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body, "");
  EXPECT_TRUE(plain.set_cookies.empty());
  const Headers htmx{{"HX-Request", "true"}};
  for (const char* s : {"", "Step1", "step5", "step"}) {
    auto r = step(s, form, htmx);
    EXPECT_EQ(r.status, 400) << s;
    EXPECT_EQ(r.body, "") << s;
  }
  EXPECT_EQ(test_support::http_request(port_, "POST", "/en/add-offer.html", htmx, multipart(form)).status, 400);
  // Step 4 needs a signed-in visitor, before the form is read.
  EXPECT_EQ(step("step4", {{"image_file", ""}}, htmx).status, 403);
  // Not UTF-8 in any field of steps 1 to 3.
  auto bad = step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}, {"x", "\xFF\xFE"}}, htmx);
  EXPECT_EQ(bad.status, 400);
}

TEST_F(WizardPages, StepMessagesAndTheCookie) {
  const Headers htmx{{"HX-Request", "true"}};
  const std::string incorrect = "Incorrect data submitted. Please refresh the page and try again.";
  struct Case {
    std::vector<Part> parts;
    std::string message;
  } cases[] = {
      {{{"hobby_id", wizard_test::hobby_chess}}, incorrect},
      {{{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", "Chess"}}, incorrect},
      {{{"hobby_id", " "}, {"own_hobby", "\t"}}, incorrect},
      {{{"hobby_id", "aaaaaaaa-0000-4000-8000-00000000dead"}, {"own_hobby", ""}},
       "Selected hobby not found. Please refresh the page and try again."},
      {{{"hobby_id", ""}, {"own_hobby", " x "}}, "Hobby name: minimum \xE2\x81\xA8" "2\xE2\x81\xA9 symbols required"},
  };
  for (const auto& c : cases) {
    auto r = step("step1", c.parts, htmx);
    EXPECT_EQ(r.status, 422) << c.message;
    EXPECT_EQ(r.body, c.message);
    EXPECT_TRUE(r.set_cookies.empty());
  }

  auto first = step("step1", {{"hobby_id", ""}, {"own_hobby", "  Kite surfing \n"}}, htmx);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = aos_value(first);
  EXPECT_EQ(cookie_of(first, "aos"), "aos=" + id + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=3600");
  ASSERT_TRUE(draft(id));
  EXPECT_EQ(draft(id)->hobby, common::HobbyStep(common::OwnHobby{"Kite surfing", "en"}));
  EXPECT_TRUE(first.body.starts_with(R"~(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-details px-2 sm:px-10" x-data="titleDesc()">)~"));
  EXPECT_NE(first.body.find("hx-target-422=\"#errors-container\""), std::string::npos);

  Headers with = htmx;
  with.emplace_back("Cookie", "aos=" + id);
  // The second of two titles counts; a short one is refused with its minimum.
  auto title = step("step2", {{"title", "A fine title"}, {"title", "abc"}, {"offer", "long enough text"}}, with);
  EXPECT_EQ(title.status, 422);
  EXPECT_EQ(title.body, "offer title: minimum \xE2\x81\xA8" "5\xE2\x81\xA9 symbols required");
  EXPECT_EQ(step("step2", {{"title", "A fine title"}, {"offer", "short"}}, with).body,
            "offer text: minimum \xE2\x81\xA8" "10\xE2\x81\xA9 symbols required");
  auto two = step("step2", {{"title", "Kites & <b>wind</b>"}, {"offer", "Looking for a partner"}}, with);
  ASSERT_EQ(two.status, 200) << two.body;
  EXPECT_TRUE(two.set_cookies.empty());
  EXPECT_NE(two.body.find("x-data=\"mapComponent()\""), std::string::npos);

  // Step 1 again with the cookie keeps the id and renews the cookie; step 2 shows the stored
  // (cleaned) text as typed.
  auto again = step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, with);
  EXPECT_EQ(aos_value(again), id);
  EXPECT_NE(again.body.find(R"(window.initialTitle = 'Kites & \x3Cb\x3Ewind\x3C/b\x3E';)"), std::string::npos)
      << again.body;

  EXPECT_EQ(step("step3", {{"selected_location", " "}}, with).status, 400);
  EXPECT_EQ(step("step3", {{"other", "1,2"}}, with).status, 400);
  EXPECT_EQ(step("step3", {{"selected_location", "52.5"}}, with).status, 400);
  auto three = step("step3", {{"selected_location", "52.52,13.405"}}, with);
  ASSERT_EQ(three.status, 200) << three.body;
  EXPECT_NE(three.body.find("accept=\"image/png, image/jpeg, image/webp\""), std::string::npos);
  EXPECT_NE(three.body.find("window.offerImageAspectRatio = 1.7777777777777777;"), std::string::npos);
  // The hint names the largest file the page opens.
  EXPECT_NE(three.body.find(fmt::format("PNG, JPG or WebP \xE2\x80\x94 max \xE2\x81\xA8{}\xE2\x81\xA9 MB</p>",
                                        server::request_limits::image_max_file_bytes >> 20)),
            std::string::npos);
  EXPECT_NE(three.body.find("hx-get=\"/en/add-offer.html?step=step3\""), std::string::npos);

  // A draft that has gone: step 2 and step 3 answer with their messages.
  const Headers gone{{"HX-Request", "true"}, {"Cookie", "aos=99999999-2222-4333-8444-555555555555"}};
  EXPECT_EQ(step("step2", {{"title", "A fine title"}, {"offer", "Looking for a partner"}}, gone).body, incorrect);
  auto expired = step("step3", {{"selected_location", "52.52,13.405"}}, gone);
  EXPECT_EQ(expired.status, 422);
  EXPECT_EQ(expired.body, "session expired or invalid, please refresh the page and try again");
  EXPECT_TRUE(expired.set_cookies.empty());
}

TEST_F(WizardPages, FinalStepPublishesTheJobAndAnswersTheCompletion) {
  const std::string id = walk_to_step4();
  const Headers signed_in{{"HX-Request", "true"}, {"Cookie", "aos=" + id + "; __session=" + token()}};
  const std::string image = bmp(160, 90);
  // Form errors come back in place, escaped, and keep the draft.
  struct Case {
    std::vector<Part> parts;
    const char* message;
  } cases[] = {
      {{{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "0"}, {"crop_y", "0"},
        {"crop_height", "90"}},
       "crop_width is required when an image is uploaded and must be a valid number."},
      {{{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "left"}},
       "crop_x must be a number."},
      {{{"image_file", "hello", "text/plain", "a.txt"}},
       "File must be an image. If you opt not to upload an image, please leave this field empty or unselected."},
      {{{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "0"}, {"crop_y", "0"},
        {"crop_width", "100"}, {"crop_height", "90"}},
       "unsupported format or aspect ratio of the image"},
  };
  for (const auto& c : cases) {
    auto r = step("step4", c.parts, signed_in);
    EXPECT_EQ(r.status, 422) << c.message;
    EXPECT_EQ(r.body.substr(0, 20), std::string(c.message).substr(0, 20)) << r.body;
  }
  ASSERT_TRUE(draft(id));

  auto done = step("step4",
                   {{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "0"},
                    {"crop_y", "0"}, {"crop_width", "160"}, {"crop_height", "90"}},
                   signed_in, "/en/germany/bavaria/munich/add-offer.html");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body,
            R"(<div id="add-offer-step-content" hx-swap-oob="true"><div class="offer-processing-complete px-10"><h4 class="capitalize font-bold">offer processing completed</h4><p class="text-gray-500">offer details submitted successfully</p><p class="text-blue-500 hover:underline"><a href="/en/index.html">back to home</a></p></div></div>)");
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].second, id);
  EXPECT_NE(jobs[0].first.find("\"user_1\""), std::string::npos) << jobs[0].first;
  ASSERT_EQ(objects_->objects.size(), 1u);
  EXPECT_TRUE(objects_->objects[0].key.starts_with("user_1_"));
  EXPECT_FALSE(draft(id));

  // The draft is gone now: the same submit is a session-expired answer that clears the cookie.
  auto expired = step("step4", {{"image_file", ""}}, signed_in);
  EXPECT_EQ(expired.status, 422);
  EXPECT_EQ(expired.body, "session expired or invalid, please refresh the page and try again");
  EXPECT_EQ(cookie_of(expired, "aos"), "aos=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  // The draft is checked before the image is worked on: an image that would be refused is not
  // looked at.
  auto unlooked = step("step4", cases[3].parts, signed_in);
  EXPECT_EQ(unlooked.status, 422);
  EXPECT_EQ(unlooked.body, "session expired or invalid, please refresh the page and try again");
  EXPECT_TRUE(take_jobs().empty());
}

// A step-4 form that cannot be read to its end, and a photo that does not decode, are answered on
// a page in another language with that page's sentences; the reader's own text goes to the log
// only. The draft stays for the next try.
TEST_F(WizardPages, UnreadableFormsAndDamagedPhotosGetThePagesSentences) {
  const std::string id = walk_to_step4();
  const Headers signed_in{{"HX-Request", "true"},
                          {"Cookie", "aos=" + id + "; __session=" + token()},
                          {"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)}};
  const std::string cannot_send =
      fmt::format("esta imagen no se puede enviar: elige otra, de \xE2\x81\xA8{}\xE2\x81\xA9 MB como m\xC3\xA1ximo",
                  server::request_limits::max_body_bytes >> 20);
  const std::string unsupported = "formato o proporci\xC3\xB3n de la imagen no admitidos";
  const std::string not_text =
      "este formulario contiene un campo que no es texto v\xC3\xA1lido: vuelve a cargar la p\xC3\xA1gina y "
      "env\xC3\xAD"
      "alo de nuevo";
  const std::vector<Part> crop{{"crop_x", "0"}, {"crop_y", "0"}, {"crop_width", "160"}, {"crop_height", "90"}};
  auto with_crop = [&](Part image) {
    std::vector<Part> parts{image};
    parts.insert(parts.end(), crop.begin(), crop.end());
    return multipart(parts);
  };
  const std::string head =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"image_file\"; filename=\"a.bmp\"\r\n", boundary);
  // An eight-bit BMP whose pixels name a colour past its palette of two: its header is whole.
  std::string damaged = bmp(160, 90);
  {
    std::string d(54 + 8 + 160 * 90, '\x07');
    std::copy(damaged.begin(), damaged.begin() + 54, d.begin());
    auto put = [&](int at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, static_cast<std::uint32_t>(d.size())), put(10, 62), d[28] = 8, put(46, 2), put(54, 0), put(58, 0xFFFFFF);
    damaged = std::move(d);
  }
  struct Case {
    const char* what;
    std::string body;
    const std::string& sentence;
  } cases[] = {
      {"a body past the limit",
       with_crop({"image_file", std::string(server::request_limits::max_body_bytes + 1, 'x'), "image/bmp", "a.bmp"}),
       cannot_send},
      {"part headers past their bound",
       head + "X-Padding: " + std::string(20000, 'p') + "\r\n\r\nBM\r\n--" + std::string(boundary) + "--\r\n",
       cannot_send},
      {"a body that ends inside a part", head + "Content-Type: image/bmp\r\n\r\nBM and no more", cannot_send},
      {"a body that ends between parts", multipart(crop).substr(0, multipart(crop).rfind("--" + std::string(boundary))),
       cannot_send},
      {"a photo that does not decode", with_crop({"image_file", damaged, "image/bmp", "a.bmp"}), unsupported},
      {"a field in bad UTF-8", multipart({{"image_file", ""}, {"draft_revision", "\xC3("}}), not_text},
  };
  for (const auto& c : cases) {
    auto r = test_support::http_request(port_, "POST", "/es/add-offer.html?step=step4", signed_in, c.body);
    EXPECT_EQ(r.status, 422) << c.what;
    EXPECT_EQ(r.body, c.sentence) << c.what;
    EXPECT_TRUE(draft(id)) << c.what;
  }
  EXPECT_TRUE(take_jobs().empty());
}

// The job id is the publishing session's id: a publish hands the browser a new one, so that its
// next offer is a job of its own (neither dropped as a copy of the first, nor given the first
// one's listing id), and marks it as submitted, so that a window still showing the published
// draft hears that it went. A submit sent again under the old id publishes nothing.
// The logs of a walk and its publish name the draft by a fingerprint of its id, never by the id:
// it is the key to the visitor's draft.
TEST_F(WizardPages, TheLogsOfADraftNameItByAFingerprint) {
  test_support::CapturedLog log;
  const std::string id = walk_to_step4();
  const Headers signed_in{{"HX-Request", "true"}, {"Cookie", "aos=" + id + "; __session=" + token()}};
  const std::string image = bmp(160, 90);
  // A form the step cannot read is logged with its draft.
  EXPECT_EQ(step("step4", {{"image_file", ""}, {"crop_x", "\xff"}}, signed_in).status, 422);
  ASSERT_EQ(step("step4",
                 {{"image_file", image, "image/bmp", "a.bmp"},
                  {"image_content_type", "image/bmp"},
                  {"crop_x", "0"},
                  {"crop_y", "0"},
                  {"crop_width", "160"},
                  {"crop_height", "90"}},
                 signed_in, "/en/germany/bavaria/munich/add-offer.html")
                .status,
            200);
  ASSERT_EQ(take_jobs().size(), 1u);
  // Sent again once it went.
  EXPECT_EQ(step("step4", {{"image_file", ""}}, signed_in).status, 422);
  const std::string text = log.text();
  EXPECT_EQ(text.find(id), std::string::npos) << text;
  EXPECT_NE(text.find("Parsing Step 4 form data failed for session_id " + server::session_fingerprint(id)),
            std::string::npos)
      << text;
}

TEST_F(WizardPages, EveryPublishHandsTheBrowserANewSession) {
  const Headers htmx{{"HX-Request", "true"}};
  const std::vector<Part> no_image{{"image_file", ""}, {"draft_revision", "shown"}};
  auto submit = [&](const std::string& id, const std::vector<Part>& parts) {
    Headers with = htmx;
    with.emplace_back("Cookie", "aos=" + id + "; __session=" + token());
    return step("step4", parts, with);
  };
  std::string id = walk_to_step4();
  std::vector<std::string> job_ids;
  for (int offer = 0; offer < 2; ++offer) {
    const std::string revision = common::draft_revision(draft(id).value());
    const std::vector<Part> publish{{"image_file", ""}, {"draft_revision", revision}, {"publish_attempt", "page-a"}};
    auto done = submit(id, publish);
    ASSERT_EQ(done.status, 200) << done.body;
    ASSERT_NE(cookie_of(done, "aos"), "") << "the completion sets no session cookie";
    const std::string next = aos_value(done);
    EXPECT_EQ(cookie_of(done, "aos"), "aos=" + next + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=3600");
    EXPECT_NE(next, id);
    auto jobs = take_jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].second, id);
    job_ids.push_back(jobs[0].second);

    // A window that still shows the published draft, under either id, hears that it went, and
    // is given the way to a new offer.
    for (const std::string& stale : {id, next}) {
      auto again = submit(stale, no_image);
      EXPECT_EQ(again.status, 410) << stale;
      EXPECT_EQ(again.body,
                R"(this offer has already been published <a class="underline" href="/en/add-offer.html">add offer</a>)")
          << stale;
    }
    // The page whose answer was lost (or all of it but the cookie) sends the same publish again:
    // the confirmation, as the first answer had it, and a session for the next offer; another
    // window's publish of the same version hears that it went. Nothing is published twice.
    std::vector<Part> other_window = publish;
    other_window.back().content = "page-b";
    for (const std::string& sent_under : {id, next}) {
      auto lost = submit(sent_under, publish);
      EXPECT_EQ(lost.status, 200) << lost.body;
      EXPECT_EQ(lost.body, done.body);
      EXPECT_NE(aos_value(lost), sent_under);
      EXPECT_EQ(submit(sent_under, other_window).status, 410);
    }
    EXPECT_TRUE(take_jobs().empty());
    // The next offer is walked under the new id.
    Headers with = htmx;
    with.emplace_back("Cookie", "aos=" + next);
    ASSERT_EQ(step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, with).status, 200);
    ASSERT_EQ(step("step2", {{"title", "Chess mornings"}, {"offer", "Looking for a partner"}}, with).status, 200);
    ASSERT_EQ(step("step3", {{"selected_location", "52.52,13.405"}}, with).status, 200);
    id = next;
  }
  EXPECT_NE(job_ids[0], job_ids[1]);
}

// One window alone: a step form sent again, after its answer was lost or the read after its save
// failed, finds the first one's write; the window shows what is stored and publishes it.
TEST_F(WizardPages, AStepSentAgainShowsTheStoredDraft) {
  const Headers htmx{{"HX-Request", "true"}};
  auto revision_of = [](const HttpReply& reply) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(reply.body, m, std::regex(R"re(name="draft_revision" value="([^"]*)")re"))) << reply.body;
    return m.size() > 1 ? m[1].str() : std::string();
  };
  auto page = get("/en/add-offer.html");
  auto one = step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}, {"draft_revision", revision_of(page)}}, htmx);
  ASSERT_EQ(one.status, 200) << one.body;
  const std::string id = aos_value(one);
  Headers with = htmx;
  with.emplace_back("Cookie", "aos=" + id + "; __session=" + token());
  std::string shown = revision_of(one);
  const std::vector<std::pair<std::string, std::vector<Part>>> steps = {
      {"step2", {{"title", "Chess & go"}, {"offer", "Looking for a partner"}}},
      {"step3", {{"selected_location", "52.52,13.405"}}},
  };
  for (const auto& [name, fields] : steps) {
    std::vector<Part> parts = fields;
    parts.push_back({"draft_revision", shown});
    auto lost = step(name, parts, with);
    auto again = step(name, parts, with);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(revision_of(again), revision_of(lost)) << name;
    shown = revision_of(again);
  }
  auto done = step("step4", {{"image_file", ""}, {"draft_revision", shown}}, with);
  EXPECT_EQ(done.status, 200) << done.body;
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].first.find(R"("title":"Chess &amp; go")"), std::string::npos) << jobs[0].first;
}

// The names are compared as stored, cleaned; the visitor types them as shown.
// The htmx road on a machine busy with photographs: the image thread is held. A PNG bomb is
// refused at once from its header, without waiting behind the held work; a whole photo that cannot
// start within its bound gets the sentence to send it again, in the page's language, with nothing
// stored or published and the draft kept.
TEST_F(WizardPages, BusyImageWorkRefusesABombAtOnceAndAPhotoAfterItsBound) {
  const std::string id = walk_to_step4();
  const Headers signed_in{{"HX-Request", "true"}, {"Cookie", "aos=" + id + "; __session=" + token()}};
  state_->image_work = std::make_shared<server::next::add_offer::ImageWork>(1, 4);
  runtime::BoundedPool& pool = state_->image_work->pool;
  std::promise<void> release;
  auto busy = [done = release.get_future().share()] { done.wait(); return 0; };
  boost::asio::co_spawn(runtime_->io(), [&pool, busy]() -> boost::asio::awaitable<void> { co_await pool.run(busy); },
                        boost::asio::detached);
  while (pool.admitted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Whatever happens below, the held work ends before the test waits for its requests.
  std::future<test_support::HttpReply> refused, late;
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } released{release};

  const auto bomb = test_support::png_claiming(100000, 100000);
  auto send = [&](std::vector<Part> parts, std::string path) {
    return std::async(std::launch::async, [this, parts = std::move(parts), path = std::move(path), &signed_in] {
      return step("step4", parts, signed_in, path);
    });
  };
  state_->image_work->start_within = std::chrono::hours(1);
  refused = send({{"image_file", std::string(bomb.begin(), bomb.end()), "image/png", "b.png"},
                  {"image_content_type", "image/png"}, {"crop_x", "0"}, {"crop_y", "0"}, {"crop_width", "160"},
                  {"crop_height", "90"}},
                 "/en/add-offer.html");
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the bomb waits behind the held work";
  auto bomb_reply = refused.get();
  EXPECT_EQ(bomb_reply.status, 422);
  EXPECT_EQ(bomb_reply.body, "unsupported format or aspect ratio of the image");

  state_->image_work->start_within = std::chrono::milliseconds(500);
  const auto began = std::chrono::steady_clock::now();
  late = send({{"image_file", bmp(160, 90), "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"},
               {"crop_x", "0"}, {"crop_y", "0"}, {"crop_width", "160"}, {"crop_height", "90"}},
              "/es/add-offer.html");
  ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the photo waits past its bound";
  auto photo_reply = late.get();
  EXPECT_EQ(photo_reply.status, 422);
  EXPECT_EQ(photo_reply.body, "el servidor está ocupado con otras fotos, vuelve a enviar la tuya en un momento");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_TRUE(objects_->objects.empty());
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_TRUE(draft(id));
}

TEST_F(WizardPages, HobbySearchFindsNamesWithMarkupCharactersAsTyped) {
  wizard_test::store_marked_hobby_names(*db_);
  for (const auto& [typed, found] : wizard_test::marked_hobby_searches) {
    std::string body = "search=";
    for (unsigned char c : typed) body += fmt::format("%{:02X}", c);
    const HttpReply reply = search("/en/search-hobby.html", body);
    ASSERT_EQ(reply.status, 200) << typed;
    std::size_t rows = 0;
    for (std::size_t at = reply.body.find("data-result-row"); at != std::string::npos;
         at = reply.body.find("data-result-row", at + 1))
      ++rows;
    EXPECT_EQ(rows, found.size()) << typed << "\n" << reply.body;
    for (const auto& name : found) {
      std::string row = ">";
      http::escape_html_into(row, name);
      EXPECT_NE(reply.body.find(row + "</span>"), std::string::npos) << typed << "\n" << reply.body;
    }
  }
}

TEST_F(WizardPages, HobbySearch) {
  auto hits = search("/en/search-hobby.html", "search=Ch&hobby_id=");
  ASSERT_EQ(hits.status, 200);
  EXPECT_TRUE(hits.body.starts_with(R"(<h5 class="capitalize p-2" x-show="selectedHobbyId === null">select hobby</h5><span data-result-row="")"));
  EXPECT_NE(hits.body.find("x-data=\"{ id: '" + wizard_test::hobby_chess + "' }\""), std::string::npos);
  EXPECT_NE(hits.body.find(">Chess</span>"), std::string::npos);
  EXPECT_NE(search("/en/search-hobby.html", "search=Rock+%26").body.find(">Rock &amp; Roll</span>"), std::string::npos);
  EXPECT_NE(search("/es/search-hobby.html", "search=Aj").body.find(">Ajedrez</span>"), std::string::npos);
  for (const char* miss : {"search=ch", "search=ess", "search=Aj", "search=%20%20"}) {
    auto r = search("/en/search-hobby.html", miss);
    EXPECT_EQ(r.status, 200) << miss;
    EXPECT_EQ(r.body,
              R"~(<h5 class="capitalize p-2" x-show="selectedHobbyId === null &amp;&amp; !isEnteringCustomHobby">nothing found - <a href="#" class="underline text-blue-800" @click="$dispatch('enter-own')">add your own</a></h5>)~")
        << miss;
  }
  auto short_one = search("/en/search-hobby.html", "search=C");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(short_one.body, "Validation error: search: Should be at least 2 characters long");
  EXPECT_EQ(search("/en/search-hobby.html", "other=1").status, 400);
  EXPECT_TRUE(search("/en/search-hobby.html", "search=Ch", "text/plain").body.starts_with("Form error: "));
}

TEST_F(WizardPages, AddressSearch) {
  geocoder_->hits = {
      {"Germany", "Berlin", "Berlin, \"Mitte\" & <Tiergarten>, it's", "Berlin", std::nullopt, 13.0, 52.5},
      {"Germany", "Bern", "Bernau", std::nullopt, std::nullopt, 13.5875, 52.6797},
      {"Spain", "Bérgamo", "Bérgamo", std::nullopt, std::nullopt, -3.7, 40.4},
  };
  auto r = search("/es/search-geo.html", "geosearch=Ber&selected_location=");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(geocoder_->take(), std::vector<std::string>{"search(Ber|es)"});
  EXPECT_NE(r.body.find("x-data=\"{ id: 'geo_1', longitude: '13', latitude: '52.5' }\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("'geo_3', longitude: '-3.7'"), std::string::npos);
  EXPECT_NE(r.body.find(">Berlin, &quot;Mitte&quot; &amp; &lt;Tiergarten&gt;, it's</div>"), std::string::npos);
  EXPECT_TRUE(r.body.starts_with("<div><div role=\"button\" tabindex=\"0\" class=\"p-4 pt-0"));

  geocoder_->hits.clear();
  EXPECT_EQ(search("/en/search-geo.html", "geosearch=%20%20").body, "<div></div>");
  for (const char* one : {"geosearch=x", "geosearch=%C3%A9"}) {
    auto refused = search("/en/search-geo.html", one);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "Validation error: geosearch: Should be at least 2 characters long");
  }
  EXPECT_EQ(geocoder_->take(), std::vector<std::string>{"search(  |en)"});
  // A geocoder that gives no answer is said in the page's language; the page puts it in its error span.
  geocoder_->failure = server::GeoCodeErrorKind{};
  auto failed = search("/es/search-geo.html", "geosearch=Berlin");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "ahora no se pueden buscar direcciones, inténtalo de nuevo en un momento");
}

}  // namespace

// The map's pick is named the way the UI names a point; a point without a place and a bad point
// are said, a geocoder that fails is the server's fault.
TEST_F(WizardPages, ReverseGeoNamesTheMapsPoint) {
  geocoder_->place = {"Germany", "de", "Köln", "Köln"};
  geocoder_->take();
  auto named = search("/es/reverse-geo.html", "selected_location=50.95%2C6.96");
  EXPECT_EQ(named.status, 200);
  EXPECT_EQ(named.body, "Köln, Köln, Germany");
  EXPECT_EQ(geocoder_->take(), std::vector<std::string>{"reverse(es|50.95|6.96)"});
  struct Case {
    const char* body;
    std::optional<server::GeoCodeErrorKind> failure;
    int status;
    const char* answer;
  } cases[] = {
      {"selected_location=0%2C-30", server::GeoCodeErrorKind::FailToParseJson, 422, "invalid location"},
      {"selected_location=0%2C-30", server::GeoCodeErrorKind::RequestFailed, 503,
       "addresses cannot be looked up right now, please try again in a moment"},
      {"selected_location=91%2C0", std::nullopt, 422, nullptr},
      {"selected_location=52.5", std::nullopt, 422, nullptr},
      {"other=1", std::nullopt, 400, nullptr},
  };
  for (const auto& c : cases) {
    geocoder_->failure = c.failure;
    auto r = search("/en/reverse-geo.html", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.answer) {
      EXPECT_EQ(r.body, c.answer) << c.body;
    }
  }
  geocoder_->failure.reset();
  geocoder_->place = {"Germany", "de", "Berlin", std::nullopt};

  geocoder_->take();
  const auto table = test_support::read_shared_table("bad-point-cases.json");
  for (const auto& point : table.at("points").as_array()) {
    const std::string text = fmt::format("{}%2C{}", std::string_view(point.as_array()[0].as_string()),
                                         std::string_view(point.as_array()[1].as_string()));
    EXPECT_EQ(search("/en/reverse-geo.html", "selected_location=" + text).status, 422) << text;
  }
  EXPECT_TRUE(geocoder_->take().empty());
}
