// Every htmx page and fragment, byte for byte, against the files under golden/: the home page, the
// wizard's page and fragments at each step with and without a draft, each step's answers and
// messages, the search fragments and the sign-in pieces, in each language, signed in and out.
// MEETWISP_UPDATE_GOLDENS=1 writes the files instead of comparing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "middlewares/location.hpp"
#include "tests/wizard_pages/pages_fixture.hpp"

namespace {

using namespace wizard_pages;

// The popular hobbies' links in one order: the page draws them in random order.
std::string sorted_popular(std::string text) {
  // The match is on the exact tag text, classes and their order included. A page that writes this
  // tag differently passes through with its links unsorted, and its golden then differs from run
  // to run.
  static constexpr std::string_view open = R"(<div class="flex flex-col px-2 top-10">)";
  for (std::size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
    // Stepping past the opening tag does two jobs: the links are read from here, and the next
    // search can't find the same tag again and loop forever.
    at += open.size();
    const std::size_t end = text.find("</div>", at);
    std::vector<std::string> links;
    for (std::size_t from = at; from < end;) {
      // The 4 is the length of "</a>", so a link keeps its closing tag, and any space before a
      // link belongs to that link. This relies on the list holding nothing after its last "</a>".
      const std::size_t close = text.find("</a>", from) + 4;
      links.push_back(text.substr(from, close - from));
      from = close;
    }
    std::sort(links.begin(), links.end());
    std::string joined;
    for (const auto& link : links) joined += link;
    // The sorted links are the same pieces in another order, so the text keeps its length and the
    // search can go on from the same position.
    text.replace(at, end - at, joined);
  }
  return text;
}

// The footer's year, the draft's id and the page's publish attempt change from run to run, the
// popular hobbies' order from load to load.
std::string steady(std::string text) {
  // The patterns are static because steady runs for each recorded reply and compiling a regex is
  // slow.
  static const std::regex year("&copy; [0-9]{4} Meetwisp");
  // Matches the id wherever it follows "aos=", which includes the set-cookie lines that record
  // writes ahead of the body. The 36 characters are a UUID with its dashes.
  static const std::regex session("aos=[0-9a-f-]{36}");
  static const std::regex attempt("name=\"publish_attempt\" value=\"[0-9a-f-]{36}\"");
  text = std::regex_replace(text, attempt, "name=\"publish_attempt\" value=\"ATTEMPT\"");
  text = std::regex_replace(text, year, "&copy; YEAR Meetwisp");
  return sorted_popular(std::regex_replace(text, session, "aos=SESSION"));
}

// Collects replies as text: record appends one section per reply to out_, and check compares the
// collected sections with one golden file and empties the buffer for the next.
class Goldens : public WizardPages {
 protected:
  std::vector<std::string> languages() const override { return {"en", "es", "pt", "ru", "uk"}; }

  // A section is the line "=== step1", a line with status and content type, one line per cookie
  // set, an empty line and the body. Other response headers are not kept, so a change in them
  // doesn't show in the goldens.
  void record(const std::string& name, const HttpReply& reply) {
    std::string entry = fmt::format("=== {}\n{} {}\n", name, reply.status, reply.header("content-type"));
    for (const auto& cookie : reply.set_cookies) entry += "set-cookie: " + cookie + "\n";
    entry += "\n" + reply.body + "\n";
    out_ += steady(std::move(entry));
  }

  // Compares what was recorded with the language's file, section by section.
  void check(const std::string& file) {
    // The path leads into the source tree, not the build directory, so an update run changes the
    // checked-in files directly.
    const fs::path path = fs::path(MEETWISP_SOURCE_ROOT) / "tests/wizard_pages/golden" / file;
    // Only the variable's presence counts: setting it to 0 also rewrites the files. Nothing is
    // compared in this mode, so the new files have to be read through in a diff.
    if (std::getenv("MEETWISP_UPDATE_GOLDENS")) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << out_;
      out_.clear();
      return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream expected;
    expected << in.rdbuf();
    // Cuts before each line that starts with "=== "; the newline ahead of it stays with the
    // section before. For "=== a\nx\n=== b\ny\n" the search hits position 7, so the first part is
    // the 8 characters up to and including that newline and the second starts at "=== b".
    const auto sections = [](const std::string& text) {
      std::vector<std::string> parts;
      for (std::size_t at = 0; at < text.size();) {
        std::size_t next = text.find("\n=== ", at);
        next = next == std::string::npos ? text.size() : next + 1;
        parts.push_back(text.substr(at, next - at));
        at = next;
      }
      return parts;
    };
    const auto want = sections(expected.str()), got = sections(out_);
    // Running to the longer list reports a missing or extra section against "(none)". Sections
    // pair up by position, not name, so a record added in the middle makes the ones after it
    // differ too until the files are rewritten.
    for (std::size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
      const std::string w = i < want.size() ? want[i] : "(none)", g = i < got.size() ? got[i] : "(none)";
      EXPECT_EQ(g, w) << file << " section " << i;
    }
    out_.clear();
  }

  // Everything recorded since the last check, already passed through steady.
  std::string out_;
};

// Has the 36-character form that steady replaces, so it appears in the goldens as aos=SESSION,
// just like ids the server makes up.
const std::string draft_id = "11111111-2222-4333-8444-555555555555";
// Longitude comes first in the coordinates. The encoded value has no "+", "/" or "=", so it can go
// into a query string as it is.
const std::string munich_value =
    server::add_offer::encode_location_param({"Germany", "Munich", "Bavaria", {11.5755f, 48.1374f}});

TEST_F(Goldens, EveryPageAndFragmentInEachLanguage) {
  // A stored name with "&" in a second language too (English has one from the fixture).
  db_->exec("INSERT INTO hobby_translation VALUES ('" + hobby_rock + "', 'es', 'Rock &amp; roll', 1)");
  // This header is what separates the "fragment" records from the "page" ones below, which ask for
  // the same addresses without it.
  const Headers htmx{{"HX-Request", "true"}};
  const Headers with_draft{{"HX-Request", "true"}, {"Cookie", "aos=" + draft_id}};
  // A well-formed id under which this test stores no draft, for the answers to a draft that is
  // gone.
  const Headers gone{{"HX-Request", "true"}, {"Cookie", "aos=99999999-2222-4333-8444-555555555555"}};
  const std::string image = bmp(160, 90);
  for (const std::string lang : {"en", "es", "pt", "ru", "uk"}) {
    const std::string page = "/" + lang + "/add-offer.html";
    const Headers signed_in{{"HX-Request", "true"}, {"Cookie", "__session=" + token()}};
    record("home", get("/" + lang + "/index.html"));
    record("home signed in", get("/" + lang + "/index.html", {{"Cookie", "__session=" + token()}}));
    record("auth-status signed out", get("/" + lang + "/auth-status.html", htmx));
    record("auth-status signed in", get("/" + lang + "/auth-status.html", signed_in));
    record("auth-clerk", get("/" + lang + "/auth-clerk.html"));

    // The page and its fragments without a draft.
    record("page", get(page));
    record("page located", get("/" + lang + "/germany/bavaria/munich/add-offer.html?location=" + munich_value));
    record("page step2", get(page + "?step=step2"));
    record("page step3", get(page + "?step=step3"));
    record("page step4", get(page + "?step=step4"));
    record("fragment step1", get(page, htmx));
    record("fragment step2", get(page + "?step=step2", htmx));
    record("fragment step3", get(page + "?step=step3", htmx));

    // With a draft: the chosen hobby, the texts (escaped for a script) and the point.
    put_draft(draft_id, {common::HobbyId{wizard_test::hobby_chess}, common::DescribeStep{"It's </script> & \\ here", "x\ny"},
                         common::LocationStep{{{52.52}, {13.405}}, "de", std::nullopt, "Berlin"}});
    record("page with draft", get(page, {{"Cookie", "aos=" + draft_id}}));
    record("fragment step1 with draft", get(page, with_draft));
    record("fragment step2 with draft", get(page + "?step=step2", with_draft));
    record("fragment step3 with draft", get(page + "?step=step3", with_draft));
    // Replaces the draft under the same id with one that has only the first step filled. The name
    // carries a quote, "</script>" and "&" to show the escaping of a typed hobby.
    put_draft(draft_id, {common::OwnHobby{"Mum's </script> & co", lang}, std::nullopt, std::nullopt});
    record("fragment step1 with own hobby", get(page, with_draft));

    // Each step's answers.
    record("step1 refused", step("step1", {{"hobby_id", "x"}, {"own_hobby", "y"}}, htmx));
    // The own_hobby field is left out altogether here, while the requests below send it empty.
    record("step1 incorrect", step("step1", {{"hobby_id", wizard_test::hobby_chess}}, htmx));
    record("step1 not found", step("step1", {{"hobby_id", "aaaaaaaa-0000-4000-8000-00000000dead"}, {"own_hobby", ""}}, htmx));
    // The name is three characters long with its spaces and one without them.
    record("step1 too short", step("step1", {{"hobby_id", ""}, {"own_hobby", " x "}}, htmx));
    record("step1 plain", step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}));
    record("step1 no step", step("step5", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, htmx));
    // The reply is kept because its cookie names the new draft. The steps below build on that
    // draft, so their order matters.
    const HttpReply one = step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, htmx);
    record("step1", one);
    // Not const, because the session cookie is added to it before the last step.
    Headers with{{"HX-Request", "true"}, {"Cookie", "aos=" + aos_value(one)}};
    record("step1 again", step("step1", {{"hobby_id", ""}, {"own_hobby", "Kites & <b>wind</b>"}}, with));
    record("step2 title too short", step("step2", {{"title", "abc"}, {"offer", "long enough text"}}, with));
    record("step2 text too short", step("step2", {{"title", "A fine title"}, {"offer", "short"}}, with));
    // Uses texts long enough to be accepted, so that the missing draft decides the answer.
    record("step2 gone", step("step2", {{"title", "A fine title"}, {"offer", "Looking for a partner"}}, gone));
    record("step2", step("step2", {{"title", "Kites & <b>wind</b>"}, {"offer", "Looking for a partner"}}, with));
    record("step1 after step2", step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, with));
    record("step3 no point", step("step3", {{"selected_location", " "}}, with));
    record("step3 gone", step("step3", {{"selected_location", "52.52,13.405"}}, gone));
    // Both failures use the same point, so only the kind of error differs between the two answers.
    // The setting stays on the geocoder until it is reset, which has to happen before the
    // successful step3 below.
    geocoder_->failure = server::GeoCodeErrorKind::FailToParseJson;
    record("step3 no place", step("step3", {{"selected_location", "0,-30"}}, with));
    geocoder_->failure = server::GeoCodeErrorKind::RequestFailed;
    record("step3 geocoder down", step("step3", {{"selected_location", "0,-30"}}, with));
    geocoder_->failure.reset();
    record("step3", step("step3", {{"selected_location", "52.52,13.405"}}, with));
    // The same post as "step2" above, but now the draft already has its point, so the two goldens
    // show what that changes.
    record("step2 with point", step("step2", {{"title", "Kites & <b>wind</b>"}, {"offer", "Looking for a partner"}}, with));
    record("step3 again", step("step3", {{"selected_location", "52.52,13.405"}}, with));

    // The last step: refused signed out, form errors, the completion, then an expired draft.
    record("step4 signed out", step("step4", {{"image_file", ""}}, with));
    // Appends to the last header, so Cookie must stay at the end of the list. Both cookies then
    // travel in one header, joined by "; ".
    with.back().second += "; __session=" + token();
    // Sent directly, not through step, to post an empty body with no form in it.
    record("step4 no body", test_support::http_request(port_, "POST", page + "?step=step4", with, ""));
    record("step4 crop missing",
           step("step4", {{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "0"},
                          {"crop_y", "0"}, {"crop_height", "90"}},
                with));
    record("step4 crop not a number",
           step("step4", {{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "left"}},
                with));
    record("step4 not an image", step("step4", {{"image_file", "hello", "text/plain", "a.txt"}}, with));
    // The crop of 100 by 90 lies inside the 160 by 90 image and all four numbers are given, so
    // only its shape is left to object to.
    record("step4 aspect ratio",
           step("step4", {{"image_file", image, "image/bmp", "a.bmp"}, {"image_content_type", "image/bmp"}, {"crop_x", "0"},
                          {"crop_y", "0"}, {"crop_width", "100"}, {"crop_height", "90"}},
                with));
    // The same request is sent twice: the first completes the draft, so the second finds it gone.
    // The refused posts above must therefore leave the draft in place.
    record("step4", step("step4", {{"image_file", ""}}, with));
    record("step4 gone", step("step4", {{"image_file", ""}}, with));

    // The search fragments.
    record("hobby search hits", search("/" + lang + "/search-hobby.html", "search=Ch&hobby_id="));
    // Two letters, as in the search with hits, so this is a real miss and not the one-letter
    // refusal below.
    record("hobby search miss", search("/" + lang + "/search-hobby.html", "search=zz"));
    record("hobby search too short", search("/" + lang + "/search-hobby.html", "search=C"));
    record("hobby search no field", search("/" + lang + "/search-hobby.html", "other=1"));
    // The first hit's label has quotes, "&", angle brackets and an apostrophe to show escaping;
    // the second has a letter outside ASCII and lacks the optional parts.
    geocoder_->hits = {
        {"Germany", "Berlin", "Berlin, \"Mitte\" & <Tiergarten>, it's", "Berlin", std::nullopt, 13.0, 52.5},
        {"Spain", "Bérgamo", "Bérgamo", std::nullopt, std::nullopt, -3.7, 40.4},
    };
    record("address search hits", search("/" + lang + "/search-geo.html", "geosearch=Ber&selected_location="));
    geocoder_->hits.clear();
    record("address search miss", search("/" + lang + "/search-geo.html", "geosearch=Nowhere"));
    record("address search too short", search("/" + lang + "/search-geo.html", "geosearch=x"));
    check(lang + ".txt");
    take_jobs();
  }

  // A hobby name with markup in it, stored as the cleaner keeps it (typed "Rock & <b>Roll</b> <3"),
  // in the page's sample and in the search.
  db_->exec("INSERT INTO hobby_translation VALUES ('" + hobby_rock + "', 'uk', 'Rock &amp; <b>Roll</b> &lt;3', 1)");
  // The Ukrainian name is stored only after the loop, so that it can't turn up in uk.txt; these
  // pages go to other.txt.
  record("page with markup in a hobby name", get("/uk/add-offer.html"));
  record("hobby search with markup in a name", search("/uk/search-hobby.html", "search=Rock"));
  record("admin sign-in", get("/adm-auth.html"));
  record("not found", get("/en/nothing.html"));
  check("other.txt");
}

}  // namespace
