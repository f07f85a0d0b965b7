// The UI's services behind the server functions, called over HTTP with the real draft store,
// database and step logic.
#include <fmt/format.h>

#include "common/contracts/app_state.hpp"
#include "common/server_functions/mechanism.hpp"
#include "lib/http/router.hpp"
#include "lib/image/image.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "next/add_offer/handlers/clients.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "next/ssr_context/services/add_offer_session_service.hpp"
#include "next/ssr_context/services/geo_service.hpp"
#include "next/ssr_context/services/hobby_service.hpp"
#include "repositories/session_key.hpp"
#include "tests/support/png_bomb.hpp"
#include "tests/support/shared_table.hpp"
#include "tests/wizard/fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace wizard_test;
using namespace common::contracts;
using namespace common::contracts::services;

constexpr const char* get_hobby_path = "/api/get_hobby1350196003967051412";
constexpr const char* search_hobbies_path = "/api/search_hobbies1350196003967051412";
constexpr const char* search_geo_path = "/api/search_geo11094648861852567472";
constexpr const char* reverse_geo_path = "/api/reverse_geo11094648861852567472";
constexpr const char* get_session_path = "/api/get_add_offer_session5594170419499925623";
constexpr const char* accept_path = "/api/accept5594170419499925623";
constexpr const char* submit_path = "/api/submit5594170419499925623";
constexpr const char* submit_without_image_path = "/api/submit_without_image5594170419499925623";

// Signed in when the request carries "__session=valid"; "__session=expired" fails verification.
struct FakeAuth final : AuthService {
  ServiceResult<std::optional<common::User>> current_user(const Context& context) const override {
    auto cookie = context.request.header("cookie").value_or("");
    if (cookie.find("__session=expired") != std::string_view::npos)
      return std::unexpected(error_text("ExpiredSignature"));
    if (cookie.find("__session=valid") != std::string_view::npos)
      return common::User{"user_2x", "Ann", std::nullopt, std::nullopt, std::nullopt};
    return std::optional<common::User>{};
  }
};

struct Reply {
  unsigned status = 0;
  std::vector<std::string> cookies;
  std::string body;
  std::string revision;  // Draft-Revision
};

class UiServices : public Wizard {
 protected:
  void SetUp() override {
    Wizard::SetUp();
    services_ = Services{std::make_shared<FakeAuth>(), std::make_shared<server::next::ssr_context::GeoService>(geocoder_),
                         std::make_shared<server::next::ssr_context::HobbyService>(
                             state_->hobbies, std::make_shared<server::HobbyTranslationRepository>(pool_)),
                         std::make_shared<server::next::ssr_context::AddOfferSessionService>(state_)};
    for (const auto& entry : common::server_functions::registry())
      router_.add(entry.method, std::string(entry.path), [this, &entry](http::Request& request) -> asio::awaitable<http::Response> {
        Context context;
        context.request = common::server_functions::request_head(request);
        context.provide(services_);
        context.provide(app_state::AppState{"pk_test", services_, 30});
        http::Response response = co_await entry.handler(request, context);
        for (const auto& [name, value] : context.response.headers) response.insert(name, value);
        co_return response;
      });
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, http::serve(acceptor_, [this](http::Request& r) { return router_(r); }), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // The image pool's threads let go of io_ only after handing over an answer: joined while it lives.
    state_->image_work.reset();
    asio::post(io_, [this] { acceptor_.close(); });
    // A database wait that a finished call gave up completes on the suite's runtime and lets go
    // of io_ only then: io_ runs until no work is left on it, so that it outlives those handlers.
    auto ended = std::async(std::launch::async, [this] { thread_.join(); });
    if (ended.wait_for(std::chrono::seconds(10)) != std::future_status::ready) io_.stop();
    ended.wait();
  }

  Reply post(std::string_view path, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(acceptor_.local_endpoint());
    beast::http::request<beast::http::string_body> request{http::Verb::post, std::string(path), 11};
    request.set(http::Field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = std::move(body);
    request.prepare_payload();
    beast::http::write(stream, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(stream, buffer, response);
    Reply reply{response.result_int(), {}, response.body(), {}};
    for (const auto& field : response) {
      if (field.name() == http::Field::set_cookie) reply.cookies.emplace_back(field.value());
      if (beast::iequals(field.name_string(), "Draft-Revision")) reply.revision = field.value();
    }
    return reply;
  }

  // The id of the one "aos" cookie of a reply.
  static std::string session_of(const Reply& reply) {
    std::smatch m;
    static const std::regex form("aos=([0-9a-f-]{36}); HttpOnly; Path=/; Max-Age=1800; SameSite=Lax");
    EXPECT_EQ(reply.cookies.size(), 1u);
    if (reply.cookies.empty() || !std::regex_match(reply.cookies[0], m, form)) {
      ADD_FAILURE() << (reply.cookies.empty() ? "no cookie" : reply.cookies[0]);
      return {};
    }
    return m[1];
  }

  Reply as(const std::string& sid, std::string_view path, std::string body = "", const std::string& extra = "",
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Cookie", "aos=" + sid + extra);
    return post(path, std::move(body), std::move(headers));
  }

  // The steps of a complete draft through the accept function.
  std::string fill_draft() {
    std::string sid = session_of(post(get_session_path, ""));
    EXPECT_EQ(as(sid, accept_path, "command[Hobby][HobbyId]=" + hobby_chess).body, "null");
    EXPECT_EQ(as(sid, accept_path, "command[Describe][title]=Chess+club&command[Describe][offer]=Weekly+games+in+the+park").body,
              "null");
    EXPECT_EQ(as(sid, accept_path, "command[Location][latitude]=52.52&command[Location][longitude]=13.405").body, "null");
    return sid;
  }

  Services services_;
  http::Router router_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

TEST_F(UiServices, SessionCookieIsCanonicalLaxAndRenewed) {
  auto first = post(get_session_path, "");
  EXPECT_EQ(first.body, "null");
  std::string sid = session_of(first);
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(session_of(as(sid, get_session_path)), sid);
  // Only a canonical id is a session: anything else counts as no cookie.
  for (const char* bad : {"../x", "0B5F3C1E-8A4D-4C2B-9F6E-1D2C3B4A5F60", "", "a.b"}) {
    auto reply = as(bad, get_session_path);
    EXPECT_EQ(reply.body, "null");
    std::string fresh = session_of(reply);
    EXPECT_NE(fresh, sid);
    EXPECT_NE(fresh, bad);
  }
}

// A store that cannot be reached shows where it is asked: a first visit has no draft to read.
TEST_F(UiServices, AFirstVisitHasNoDraftWithoutAskingTheStore) {
  auto own = nats_test::connect(nats_->url());
  auto own_js = nats::JetStream::make(own, *blocking_, std::chrono::seconds(2)).value();
  auto store = run(server::AddOfferSessionRepository::create(own_js, 30, 1));
  ASSERT_TRUE(store.has_value());
  natsConnection_Close(own.get());
  state_->sessions = *store;

  auto first = post(get_session_path, "");
  EXPECT_EQ(first.body, "null");
  std::string sid = session_of(first);
  ASSERT_FALSE(sid.empty());
  auto again = as(sid, get_session_path);
  EXPECT_NE(again.body, "null");
  EXPECT_NE(again.body.find("Connection"), std::string::npos) << again.body;
}

TEST_F(UiServices, UpdateRunsTheStepsAndMapsTheirErrors) {
  std::string sid = session_of(post(get_session_path, ""));
  struct Case {
    std::string body;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"command[Describe][title]=Chess+club&command[Describe][offer]=Weekly+games", "ServerError|IncorrectData"},
      {"command[Location][latitude]=52&command[Location][longitude]=13", "ServerError|SessionExpiredOrInvalid"},
      {"command[Hobby][OwnHobby][hobby]=x&command[Hobby][OwnHobby][language_code]=en",
       "ServerError|HobbyNameTooShort"},
      {"command[Hobby][HobbyId]=bbbbbbbb-0000-4000-8000-000000000002", "ServerError|HobbyNotFound"},
      {"command[Hobby][OwnHobby][hobby]=Chess&command[Hobby][OwnHobby][language_code]=zz", "ServerError|IncorrectData"},
      {"command[Hobby][OwnHobby][hobby]=Chess&command[Hobby][OwnHobby][language_code]=en%00",
       "ServerError|IncorrectData"},
      {"command[Hobby][HobbyId]=" + hobby_chess, "null"},
      {"command[Describe][title]=Club&command[Describe][offer]=Weekly+games", "ServerError|TitleTooShort"},
      {"command[Describe][title]=Chess+club&command[Describe][offer]=Weekly", "ServerError|DescriptionTooShort"},
      {"command[Describe][title]=Chess+club&command[Describe][offer]=Weekly+games", "null"},
      {"command[Location][latitude]=91&command[Location][longitude]=10", "ServerError|InvalidInput"},
      {"command[Location][latitude]=NaN&command[Location][longitude]=10", "ServerError|InvalidInput"},
      {"command[Location][latitude]=90&command[Location][longitude]=0.0000001", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(as(sid, accept_path, c.body).body, c.reply) << c.body;
  // Without a page to name its language the reverse lookup is in English, with the plain decimal text.
  EXPECT_EQ(geocoder_->take(), (std::vector<std::string>{"reverse(en|90|1e-07)"}));
  // A geocoder that gives no answer is its own refusal (the page says to try again); a point it
  // names no place for stays Unexpected.
  const std::string point = "command[Location][latitude]=1&command[Location][longitude]=1";
  for (auto [failure, reply] : {std::pair{server::GeoCodeErrorKind::RequestFailed, "ServerError|GeocoderUnavailable"},
                                std::pair{server::GeoCodeErrorKind::EmptyResponse, "ServerError|GeocoderUnavailable"},
                                std::pair{server::GeoCodeErrorKind::FailToParseJson, "ServerError|Unexpected"}}) {
    geocoder_->failure = failure;
    EXPECT_EQ(as(sid, accept_path, point).body, reply) << server::name(failure);
  }
  geocoder_->failure.reset();
  geocoder_->take();

  auto draft = as(sid, get_session_path).body;
  EXPECT_NE(draft.find(R"("describe":{"title":"Chess club","offer":"Weekly games"})"), std::string::npos) << draft;
  EXPECT_NE(draft.find(R"("latitude":90.0,"longitude":1e-7)"), std::string::npos) << draft;
}

// The location step stores the point its map just looked up: in the page's language, so that the
// answer comes from the process's cache and the geocoder is asked once. A page in another
// language, or none, asks in its own.
TEST_F(UiServices, AcceptedPointTakesTheMapsAnswerFromTheCache) {
  auto cached = std::make_shared<const server::next::add_offer::CachingGeocoder>(
      geocoder_, std::make_shared<server::geocode::ReverseGeocodeCache>());
  state_->geocoder = cached;
  services_.geo = std::make_shared<server::next::ssr_context::GeoService>(cached);
  std::string sid = session_of(post(get_session_path, ""));
  ASSERT_EQ(as(sid, accept_path, "command[Hobby][HobbyId]=" + hobby_chess).body, "null");
  geocoder_->take();
  const std::vector<std::pair<std::string, std::string>> spanish{
      {"Referer", "http://127.0.0.1:3000/es/post.html?step=3"}};
  EXPECT_EQ(post(reverse_geo_path, "lang=es&lat=40.4168&lng=-3.7038", spanish).status, 200);
  EXPECT_EQ(as(sid, accept_path, "command[Location][latitude]=40.4168&command[Location][longitude]=-3.7038", "",
               spanish)
                .body,
            "null");
  EXPECT_EQ(geocoder_->take(), (std::vector<std::string>{"reverse(es|40.4168|-3.7038)"}));
  // The same point from a page in Ukrainian, then from no page.
  EXPECT_EQ(as(sid, accept_path, "command[Location][latitude]=40.4168&command[Location][longitude]=-3.7038", "",
               {{"Referer", "http://127.0.0.1:3000/uk/post.html"}})
                .body,
            "null");
  EXPECT_EQ(as(sid, accept_path, "command[Location][latitude]=40.4168&command[Location][longitude]=-3.7038").body,
            "null");
  EXPECT_EQ(geocoder_->take(),
            (std::vector<std::string>{"reverse(uk|40.4168|-3.7038)", "reverse(en|40.4168|-3.7038)"}));
}

TEST_F(UiServices, SubmitNeedsAUserAndGivesANewSessionAfterwards) {
  std::string sid = fill_draft();
  EXPECT_EQ(as(sid, submit_without_image_path).body, "ServerError|Unauthorized");
  EXPECT_EQ(as(sid, submit_without_image_path, "", "; __session=expired").body, "ServerError|ExpiredSignature");
  EXPECT_TRUE(take_jobs().empty());

  auto done = as(sid, submit_without_image_path, "", "; __session=valid");
  EXPECT_EQ(done.body, "null");
  std::string next = session_of(done);
  EXPECT_NE(next, sid);
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].second, sid);
  EXPECT_NE(jobs[0].first.find(R"("user_id":"user_2x")"), std::string::npos);

  // The old id has no draft any more; the new one starts empty.
  EXPECT_EQ(as(sid, submit_without_image_path, "", "; __session=valid").body, "ServerError|SessionMissing");
  EXPECT_EQ(as(next, get_session_path).body, "null");
  // Only the hobby step: the placeholder-free draft still lacks its other parts.
  EXPECT_EQ(as(next, accept_path, "command[Hobby][HobbyId]=" + hobby_chess).body, "null");
  EXPECT_EQ(as(next, submit_without_image_path, "", "; __session=valid").body, "ServerError|SessionIncomplete");
}

// The logs name a draft by a fingerprint of its id, the same in every line, and never by the id:
// it is the key to the visitor's draft.
TEST_F(UiServices, TheLogsOfADraftNameItByAFingerprint) {
  std::string sid = fill_draft();
  EXPECT_EQ(as(sid, submit_without_image_path, "", "; __session=valid").body, "null");
  std::string text;
  for (const auto& line : capture().lines()) text += line + "\n";
  EXPECT_EQ(text.find(sid), std::string::npos) << text;
  EXPECT_NE(text.find(server::session_fingerprint(sid)), std::string::npos) << text;
}

// Two windows of one browser share the draft: each answer that reads or saves it names its
// revision, and a submit naming another is refused; after the submit, the other window's hears
// that it went.
TEST_F(UiServices, SubmitOfADraftChangedInAnotherWindowIsRefused) {
  auto first_visit = post(get_session_path, "");
  std::string sid = session_of(first_visit);
  std::string a = first_visit.revision;  // the first window's
  ASSERT_FALSE(a.empty());
  auto with = [](const std::string& revision) { return std::vector<std::pair<std::string, std::string>>{{"Draft-Revision", revision}}; };
  auto step = [&](const std::string& body, std::string& revision) {
    auto reply = as(sid, accept_path, body, "", with(revision));
    EXPECT_EQ(reply.body, "null") << body;
    revision = reply.revision;
  };
  step("command[Hobby][HobbyId]=" + hobby_chess, a);
  step("command[Describe][title]=Chess+in+Berlin&command[Describe][offer]=Weekly+games+in+the+park", a);
  step("command[Location][latitude]=52.52&command[Location][longitude]=13.405", a);
  EXPECT_EQ(as(sid, get_session_path).revision, a);

  // The second window opens on the draft and changes the title and the place.
  std::string b = as(sid, get_session_path).revision;
  step("command[Describe][title]=Chess+in+Madrid&command[Describe][offer]=Weekly+games+in+the+park", b);
  step("command[Location][latitude]=40.4168&command[Location][longitude]=-3.7038", b);
  EXPECT_NE(b, a);
  EXPECT_EQ(as(sid, submit_without_image_path, "", "; __session=valid", with(a)).body, "ServerError|DraftChanged");
  // Saving its place again over the other window's draft does not make the first window's title stored.
  std::string before = a;
  step("command[Location][latitude]=52.52&command[Location][longitude]=13.405", a);
  EXPECT_EQ(a, before);
  EXPECT_EQ(as(sid, submit_without_image_path, "", "; __session=valid", with(a)).body, "ServerError|DraftChanged");
  EXPECT_TRUE(take_jobs().empty());

  // Reloaded, the first window shows the stored draft and publishes it.
  a = as(sid, get_session_path).revision;
  auto done = as(sid, submit_without_image_path, "", "; __session=valid", with(a));
  EXPECT_EQ(done.body, "null");
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].first.find(R"("title":"Chess in Madrid")"), std::string::npos);
  EXPECT_NE(jobs[0].first.find(R"("latitude":52.52)"), std::string::npos);
  // The second window comes with the renewed cookie and still names the draft it showed.
  std::string next = session_of(done);
  EXPECT_EQ(as(next, submit_without_image_path, "", "; __session=valid", with(b)).body, "ServerError|AlreadySubmitted");
  EXPECT_TRUE(take_jobs().empty());
  // The first window starts a new draft under the renewed id with the revision the submit gave.
  std::string fresh = done.revision;
  sid = next;
  step("command[Hobby][HobbyId]=" + hobby_chess, fresh);
  EXPECT_EQ(as(next, get_session_path).revision, fresh);
}

// One window alone: a step sent again, after its answer was lost or by a second click before it
// came, finds the first one's write. The window shows what is stored, whichever answer it keeps,
// and publishes it.
TEST_F(UiServices, AStepSentAgainShowsTheStoredDraft) {
  auto first_visit = post(get_session_path, "");
  std::string sid = session_of(first_visit);
  auto with = [](const std::string& revision) { return std::vector<std::pair<std::string, std::string>>{{"Draft-Revision", revision}}; };
  auto step = [&](const std::string& body, const std::string& revision) {
    auto reply = as(sid, accept_path, body, "", with(revision));
    EXPECT_EQ(reply.body, "null") << body;
    return reply.revision;
  };
  std::string shown = step("command[Hobby][HobbyId]=" + hobby_chess, first_visit.revision);
  for (const std::string& body :
       {std::string("command[Describe][title]=Chess+%26+go&command[Describe][offer]=Weekly+games+in+the+park"),
        std::string("command[Location][latitude]=52.52&command[Location][longitude]=13.405")}) {
    const std::string lost = step(body, shown);
    const std::string again = step(body, shown);
    EXPECT_EQ(again, lost) << body;
    EXPECT_EQ(again, as(sid, get_session_path).revision) << body;
    shown = again;
  }
  EXPECT_EQ(as(sid, submit_without_image_path, "", "; __session=valid", with(shown)).body, "null");
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].first.find(R"("title":"Chess &amp; go")"), std::string::npos) << jobs[0].first;
}

// A 160×90 picture as the browser would send it: a WebP file.
std::vector<std::uint8_t> picture_webp() {
  std::vector<std::uint8_t> bmp(54 + 160 * 90 * 3, 90);
  const std::uint8_t header[] = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 160, 0, 0, 0, 90, 0, 0, 0, 1, 0, 24, 0};
  std::copy(std::begin(header), std::end(header), bmp.begin());
  std::fill(bmp.begin() + 30, bmp.begin() + 54, 0);
  auto decoded = image::open(image::Format::bmp, bmp, 1 << 20);
  EXPECT_TRUE(decoded.has_value()) << decoded.error();
  auto encoded = image::encode_lossless_webp(*decoded, server::next::add_offer::offer_image_lossless);
  EXPECT_TRUE(encoded.has_value());
  return encoded ? *encoded : std::vector<std::uint8_t>{};
}

TEST_F(UiServices, SubmittedImageIsCheckedAndStoredAsSent) {
  const auto encoded = std::make_optional(picture_webp());
  ASSERT_FALSE(encoded->empty());
  std::string webp(encoded->begin(), encoded->end());

  auto multipart = [](const std::string& data, std::string type = "image/webp") {
    return "--B0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"f\"\r\nContent-Type: " + type +
           "\r\n\r\n" + data + "\r\n--B0undary--\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> type{{"Content-Type", "multipart/form-data; boundary=B0undary"}};
  // The draft is checked before the image is worked on.
  EXPECT_EQ(as("aaaaaaaa-0000-4000-8000-000000000000", submit_path, multipart("RIFF1234WEBPjunk"), "; __session=valid",
               type).body,
            "ServerError|SessionMissing");
  std::string sid = fill_draft();
  EXPECT_EQ(as(sid, submit_path, multipart("RIFF1234WEBPjunk"), "; __session=valid", type).body,
            "ServerError|UnsupportedFormatOrAspectRatio");
  // The bytes must be of the declared type.
  EXPECT_EQ(as(sid, submit_path, multipart(webp, "image/png"), "; __session=valid", type).body,
            "ServerError|UnsupportedFormatOrAspectRatio");
  EXPECT_TRUE(objects_->objects.empty());
  EXPECT_EQ(as(sid, submit_path, multipart(webp), "; __session=valid", type).body, "null");
  ASSERT_EQ(objects_->objects.size(), 1u);
  const auto& stored = objects_->objects[0];
  EXPECT_EQ(stored.content_type, "image/webp");
  EXPECT_EQ(std::string(stored.body.begin() + 12, stored.body.begin() + 16), "VP8L");
  EXPECT_EQ(stored.body, *encoded);  // checked, not encoded again
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_NE(jobs[0].first.find(R"("image_content_type":"image/webp")"), std::string::npos);
}


// The image work is the state's own: when its thread is busy and it has no room to wait, a
// submit is refused as busy (the page says to send it again) and the draft stays for the next try.
TEST_F(UiServices, FullImageWorkRefusesTheSubmitAndKeepsTheDraft) {
  state_->image_work = std::make_shared<server::next::add_offer::ImageWork>(1, 0);
  runtime::BoundedPool& pool = state_->image_work->pool;
  std::promise<void> release;
  auto busy = [done = release.get_future().share()] { done.wait(); return 0; };
  asio::co_spawn(io_, [&pool, busy]() -> asio::awaitable<void> { co_await pool.run(busy); }, asio::detached);
  while (pool.admitted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A whole picture: a file refused from its header is answered before the queue.
  const auto picture = picture_webp();
  const std::string multipart =
      "--B0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"f\"\r\nContent-Type: image/webp\r\n\r\n" +
      std::string(picture.begin(), picture.end()) + "\r\n--B0undary--\r\n";
  const std::vector<std::pair<std::string, std::string>> type{{"Content-Type", "multipart/form-data; boundary=B0undary"}};
  std::string sid = fill_draft();
  capture().clear();
  EXPECT_EQ(as(sid, submit_path, multipart, "; __session=valid", type).body, "ServerError|ImageWorkBusy");
  bool logged = false;
  for (const auto& line : capture().lines())
    logged |= line.find("Image processing refused for session_id " + server::session_fingerprint(sid) + ": 1 images") !=
              std::string::npos;
  EXPECT_TRUE(logged);
  EXPECT_TRUE(draft(sid).has_value());

  release.set_value();
  while (pool.admitted() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(as(sid, submit_path, multipart, "; __session=valid", type).body, "null");
}

// A machine busy with photographs: the image thread is held. A PNG bomb, which its header refuses,
// is answered at once, without waiting behind the held work; a whole photo waits for its bound and
// is then refused as busy, with nothing stored or published and the draft kept. Once the work is
// free the same photo goes.
TEST_F(UiServices, BusyImageWorkRefusesABombAtOnceAndAPhotoAfterItsBound) {
  state_->image_work = std::make_shared<server::next::add_offer::ImageWork>(1, 4);
  runtime::BoundedPool& pool = state_->image_work->pool;
  std::promise<void> release;
  auto busy = [done = release.get_future().share()] { done.wait(); return 0; };
  asio::co_spawn(io_, [&pool, busy]() -> asio::awaitable<void> { co_await pool.run(busy); }, asio::detached);
  while (pool.admitted() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Whatever happens below, the held work ends before the test waits for its calls.
  std::future<std::string> refused, late;
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { now(); }
  } released{release};

  const auto encoded = std::make_optional(picture_webp());
  const auto bomb = test_support::png_claiming(100000, 100000);
  auto multipart = [](const std::vector<std::uint8_t>& data, std::string type) {
    return "--B0undary\r\nContent-Disposition: form-data; name=\"image\"; filename=\"f\"\r\nContent-Type: " + type +
           "\r\n\r\n" + std::string(data.begin(), data.end()) + "\r\n--B0undary--\r\n";
  };
  const std::vector<std::pair<std::string, std::string>> type{{"Content-Type", "multipart/form-data; boundary=B0undary"}};
  std::string sid = fill_draft();
  auto submit = [&](std::string body) {
    return std::async(std::launch::async, [this, sid, body = std::move(body), &type] {
      return as(sid, submit_path, body, "; __session=valid", type).body;
    });
  };

  // The photo's bound is far off while the bomb is sent: its answer cannot come from the bound.
  state_->image_work->start_within = std::chrono::hours(1);
  refused = submit(multipart(bomb, "image/png"));
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the bomb waits behind the held work";
  EXPECT_EQ(refused.get(), "ServerError|UnsupportedFormatOrAspectRatio");

  state_->image_work->start_within = std::chrono::milliseconds(500);
  const auto began = std::chrono::steady_clock::now();
  late = submit(multipart(*encoded, "image/webp"));
  ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the photo waits past its bound";
  EXPECT_EQ(late.get(), "ServerError|ImageWorkBusy");
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_TRUE(objects_->objects.empty());
  EXPECT_TRUE(take_jobs().empty());
  EXPECT_TRUE(draft(sid).has_value());

  released.now();
  while (pool.admitted() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(as(sid, submit_path, multipart(*encoded, "image/webp"), "; __session=valid", type).body, "null");
  EXPECT_EQ(objects_->objects.size(), 1u);
  EXPECT_EQ(take_jobs().size(), 1u);
}

TEST_F(UiServices, GeoSearchAndReverse) {
  EXPECT_EQ(post(search_geo_path, "lang=en&query=").body, "[]");
  EXPECT_TRUE(geocoder_->take().empty());
  geocoder_->hits = {{"Germany", "Berlin", "Berlin, Germany", "Berlin", std::nullopt, 13.405, 52.52},
                     {"USA", "Berlin", "Berlin, New Hampshire, USA", std::nullopt, "Coos", -71.18, 44.47}};
  EXPECT_EQ(post(search_geo_path, "lang=de&query=Berlin").body,
            R"([{"point":{"lat":52.52,"lng":13.405},"address":"Berlin, Germany"},{"point":{"lat":44.47,"lng":-71.18},"address":"Berlin, New Hampshire, USA"}])");
  EXPECT_EQ(geocoder_->take(), (std::vector<std::string>{"search(Berlin|de)"}));

  geocoder_->place = {"Germany", "de", std::nullopt, std::nullopt};
  EXPECT_EQ(post(reverse_geo_path, "lang=en&lat=52.5&lng=13.4").body,
            R"({"point":{"lat":52.5,"lng":13.4},"address":"Germany"})");
  geocoder_->place = {"Germany", "de", "Potsdam", "Brandenburg"};
  EXPECT_EQ(post(reverse_geo_path, "lang=en&lat=52.4&lng=13.06").body,
            R"({"point":{"lat":52.4,"lng":13.06},"address":"Potsdam, Brandenburg, Germany"})");
  geocoder_->failure = server::GeoCodeErrorKind::FailToParseJson;
  capture().clear();
  EXPECT_EQ(post(reverse_geo_path, "lang=en&lat=1&lng=2").body, "ServerError|GeocodeError :: FailToParseJson");
  EXPECT_EQ(post(search_geo_path, "lang=en&query=x").body, "ServerError|GeocodeError :: FailToParseJson");

  // A geocoder that fails is written once per operation and cause while the failures go on (the
  // rest into the summaries), as on the page listener: the search's new cause is written once too;
  // a point with no place is no failure of the geocoder.
  geocoder_->failure = server::GeoCodeErrorKind::RequestFailed;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(post(reverse_geo_path, "lang=en&lat=1&lng=2").body, "ServerError|GeocodeError :: RequestFailed");
    EXPECT_EQ(post(search_geo_path, "lang=en&query=x").body, "ServerError|GeocodeError :: RequestFailed");
  }
  std::vector<std::string> failures;
  for (const auto& line : capture().lines())
    if (line.find("GEOCODER_FAILED") != std::string::npos || line.find("FailToParseJson") != std::string::npos)
      failures.push_back(line);
  const std::string target = "server::next::ssr_context::services::geo_service error GEOCODER_FAILED ";
  EXPECT_EQ(failures, (std::vector<std::string>{target + "op=search error=FailToParseJson",
                                                target + "op=reverse error=RequestFailed",
                                                target + "op=search error=RequestFailed"}));
}

// A bad point or a language the UI does not speak reaches neither the cache nor the geocoder.
TEST_F(UiServices, ReverseGeoRefusesBadPointsAndLanguagesBeforeAnyCall) {
  geocoder_->place = {"Germany", "de", std::nullopt, std::nullopt};
  geocoder_->take();
  const auto table = test_support::read_shared_table("bad-point-cases.json");
  for (const auto& point : table.at("points").as_array()) {
    const std::string body = fmt::format("lang=en&lat={}&lng={}", std::string_view(point.as_array()[0].as_string()),
                                         std::string_view(point.as_array()[1].as_string()));
    const Reply reply = post(reverse_geo_path, body);
    EXPECT_EQ(reply.status, 500) << body;
    EXPECT_EQ(reply.body, "ServerError|lat must lie in -90..90 and lng in -180..180") << body;
  }
  for (const std::string& lang :
       {std::string("de"), std::string("EN"), std::string("en-GB"), std::string(""), std::string(5000, 'e')}) {
    const Reply reply = post(reverse_geo_path, "lang=" + lang + "&lat=52.5&lng=13.4");
    EXPECT_EQ(reply.body, "ServerError|lang must be one of en, es, pt, ru, uk") << lang.substr(0, 10);
  }
  EXPECT_TRUE(geocoder_->take().empty());
  // The edges themselves are points.
  EXPECT_EQ(post(reverse_geo_path, "lang=uk&lat=-90&lng=180").body,
            R"({"point":{"lat":-90.0,"lng":180.0},"address":"Germany"})");
  EXPECT_EQ(geocoder_->take(), (std::vector<std::string>{"reverse(uk|-90|180)"}));
}

// The names are compared as stored, cleaned; the visitor types them as shown.
TEST_F(UiServices, HobbySearchFindsNamesWithMarkupCharactersAsTyped) {
  store_marked_hobby_names(*db_);
  for (const auto& [typed, found] : marked_hobby_searches) {
    std::string body = "lang=en&query=";
    for (unsigned char c : typed) body += fmt::format("%{:02X}", c);
    const Reply reply = post(search_hobbies_path, body);
    ASSERT_EQ(reply.status, 200) << typed;
    std::vector<std::string> shown;
    const boost::json::value hobbies = boost::json::parse(reply.body);
    for (const auto& hobby : hobbies.as_array())
      shown.push_back(sanitize::shown_text(hobby.at("name").as_string()));
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, found) << typed;
  }
}

TEST_F(UiServices, HobbySearchLookupAndExistence) {
  EXPECT_EQ(post(search_hobbies_path, "lang=en&query=Ch").body, R"([{"id":")" + hobby_chess + R"(","name":"Chess"}])");
  EXPECT_EQ(post(search_hobbies_path, "lang=en&query=x").body, "[]");
  EXPECT_EQ(post(get_hobby_path, "lang=es&id=" + hobby_chess).body, R"({"id":")" + hobby_chess + R"(","name":"Ajedrez"})");
  EXPECT_EQ(post(get_hobby_path, "lang=pt&id=" + hobby_chess).body, "null");  // no other language stands in
  EXPECT_EQ(post(get_hobby_path, "lang=en&id=abc").body,
            "ServerError|invalid length: expected 32 or 36 characters, found 3");

  server::next::ssr_context::HobbyService hobbies(state_->hobbies,
                                                  std::make_shared<server::HobbyTranslationRepository>(pool_));
  EXPECT_EQ(run(hobbies.exists(hobby_chess)).value(), true);
  EXPECT_EQ(run(hobbies.exists("bbbbbbbb-0000-4000-8000-000000000002")).value(), false);
  EXPECT_FALSE(run(hobbies.exists("nope")).has_value());
}

}  // namespace
