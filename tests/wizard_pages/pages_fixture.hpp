/*
 * Helpers build multipart bodies, small BMP images and session cookies, and a test fixture puts a
 * live server around them. SetUp runs the base wizard's setup, writes an IP range database, fills
 * the application state, builds the router and starts accepting on a loopback port. The request
 * helpers then talk to that port as a browser would, so a test sees real statuses, headers and
 * cookies. TearDown stops the server before the files go.
 */
#pragma once
// The htmx wizard's pages served over a real connection: the page router with its layers and the
// auth and add-offer routes, over the wizard suite's services and fakes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "add_offer/routes.hpp"
#include "lib/ip2location/reader.hpp"
#include "lib/ip2location/writer.hpp"
#include "admin/routes.hpp"
#include "routes/auth_routes.hpp"
#include "tests/auth/tokens.hpp"
#include "tests/support/http_client.hpp"
#include "tests/wizard/fixture.hpp"

namespace wizard_pages {

namespace fs = std::filesystem;
using test_support::HttpReply;
using Headers = test_support::HeaderList;
using namespace std::chrono_literals;

inline const std::string hobby_rock = "bbbbbbbb-0000-4000-8000-000000000002";
inline constexpr std::string_view boundary = "XyZb0undary";

// Member order matters: tests write {"image_file", image, "image/bmp", "a.bmp"} as an aggregate,
// and a plain field leaves the last two out.
struct Part {
  std::string name;
  std::string content;
  std::optional<std::string> content_type = std::nullopt;
  std::optional<std::string> filename = std::nullopt;
};

// Parts go out in the given order with duplicates kept, so a test can send two titles. Names and
// content are written raw, so content must not hold the boundary line itself.
inline std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", boundary, p.name);
    if (p.filename) body += fmt::format("; filename=\"{}\"", *p.filename);
    body += "\r\n";
    if (p.content_type) body += fmt::format("Content-Type: {}\r\n", *p.content_type);
    body += "\r\n" + p.content + "\r\n";
  }
  return body + fmt::format("--{}--\r\n", boundary);
}

// A 24-bit BMP of w×h in one colour.
inline std::string bmp(int w, int h) {
  // Each BMP row is padded to a multiple of four bytes: width 1 needs 3 bytes and takes 4, width
  // 160 needs 480 and takes 480.
  const int stride = (w * 3 + 3) / 4 * 4;
  std::string d(54 + stride * h, '\0');
  // Writes the low n bytes of v at offset at, least significant first, as BMP headers need.
  auto put = [&](int at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  d[0] = 'B', d[1] = 'M';
  put(2, static_cast<std::uint32_t>(d.size()), 4), put(10, 54, 4), put(14, 40, 4), put(18, w, 4), put(22, h, 4);
  put(26, 1, 2), put(28, 24, 2), put(34, static_cast<std::uint32_t>(stride * h), 4);
  // Sets just the first byte of each pixel, to the low eight bits of its column; the other two
  // stay zero.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) d[54 + y * stride + x * 3] = static_cast<char>(x);
  return d;
}

// Gives the whole Set-Cookie line with its attributes, or an empty string if there is none. The
// "=" in the prefix stops a longer name from matching.
inline std::string cookie_of(const HttpReply& reply, std::string_view name) {
  for (const auto& c : reply.set_cookies)
    if (c.starts_with(std::string(name) + "=")) return c;
  return {};
}

// Skips the four characters of "aos=" and stops at the first semicolon: "aos=abc; HttpOnly" gives
// "abc". The reply must set the cookie, since substr throws on an empty string.
inline std::string aos_value(const HttpReply& reply) {
  const std::string c = cookie_of(reply, "aos");
  return c.substr(4, c.find(';') - 4);
}

class WizardPages : public wizard_test::Wizard {
 protected:
  // The configured languages, in order.
  virtual std::vector<std::string> languages() const { return {"en", "es", "uk"}; }

  void SetUp() override {
    // Runs first because the rest uses db_, pool_, state_ and runtime_ from the base.
    Wizard::SetUp();
    // Stored as the wizard stores a typed name: cleaned, "Rock & Roll" as "Rock &amp; Roll".
    db_->exec("INSERT INTO hobby VALUES ('" + hobby_rock + "');"
              "INSERT INTO hobby_translation VALUES ('" + hobby_rock + "', 'en', 'Rock &amp; Roll', 1)");
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / fmt::format("meetwisp-wizard-pages-{}", ::getpid());
    fs::create_directories(dir_);
    auto ranges = ip2location::parse_ranges(
        "203.0.113.0,203.0.113.255,DE,Germany,Bavaria,Munich,48.1374,11.5755\n"
        "198.51.100.0,198.51.100.255,ES,Spain,-,Madrid,40.5,-3.75\n"
        "192.0.2.0,192.0.2.255,PT,Portugal,-,-,38.75,-9.25\n");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Database::open reads it.
    std::ofstream(dir_ / "ip.bin", std::ios::binary) << *ip2location::write_database(*ranges);

    auto config = std::make_shared<server::AppConfig>();
    // Called from SetUp rather than a constructor, so a derived fixture's override takes effect.
    config->available_languages_config = languages();
    // Lets a test choose its visitor's address, and so its place, through a request header.
    config->client_ip_header_config = "x-forwarded-for";
    config->clerk_config = {key_.public_pem(), "", "__session", "pk_test_x"};
    config->asset_config = {16.0 / 9.0, (dir_ / "static").string(), "https://libs.test", "https://tiles.test/{z}/{x}/{y}.png"};
    // Sixty minutes is the Max-Age=3600 the tests expect on the session cookie.
    config->add_offer_session_config.ttl_minutes = 60;
    config->server_config.request_size_limit = 1;
    app_.config = config;
    app_.languages = std::make_shared<const server::LanguageSet>(*server::build_language_set(config->available_languages_config));
    app_.translators = std::make_shared<const server::localization::TranslatorMap>(
        *server::localization::build_translators(config->available_languages_config));
    app_.ip_location = std::make_shared<const server::IpLocationReader>(
        std::move(*ip2location::Database::open((dir_ / "ip.bin").string())));
    app_.hobby_translation_repository = std::make_shared<const server::HobbyTranslationRepository>(pool_);
    // The same session store as the wizard's state, so pages and step endpoints see the same
    // drafts.
    app_.add_offer_sessions = state_->sessions;

    blocking_pool_ = std::make_shared<runtime::BlockingPool>(1);
    server::PageRoutes routes = server::PageRoutes::standard();
    server::add_auth_routes(routes);
    server::admin::add_admin_routes(routes, blocking_pool_);
    server::add_offer::add_add_offer_routes(routes, state_);
    router_ = server::build_page_router(config, app_, routes).value();

    namespace asio = boost::asio;
    acceptor_.emplace(asio::make_strand(runtime_->io()));
    acceptor_->open(asio::ip::tcp::v4());
    // Port 0 has the system pick a free port, which is read back below for the request helpers.
    acceptor_->bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    // The serving coroutine uses acceptor_ and router_ through this object, so it must end before
    // they are destroyed; the future lets TearDown wait for that.
    served_ = asio::co_spawn(acceptor_->get_executor(),
                             http::serve(*acceptor_, [this](http::Request& r) { return router_(r); }, {}, stop_),
                             asio::use_future);
  }

  void TearDown() override {
    stop_->stop();
    served_.wait_for(10s);
    fs::remove_all(dir_);
  }

  HttpReply get(const std::string& target, Headers headers = {}) {
    return test_support::http_request(port_, "GET", target, headers);
  }
  HttpReply step(const std::string& step, const std::vector<Part>& parts, Headers headers = {},
                 const std::string& path = "/en/add-offer.html") {
    // Must name the same boundary that multipart writes. The headers are a copy, so the caller's
    // list stays unchanged.
    headers.emplace_back("Content-Type", fmt::format("multipart/form-data; boundary={}", boundary));
    return test_support::http_request(port_, "POST", path + "?step=" + step, headers, multipart(parts));
  }
  // The body must already be form-encoded; another type lets a test send the wrong content type.
  HttpReply search(const std::string& path, const std::string& body,
                   const std::string& type = "application/x-www-form-urlencoded") {
    return test_support::http_request(port_, "POST", path, {{"Content-Type", type}, {"HX-Request", "true"}}, body);
  }
  // Signed with the key whose public half SetUp puts in the configuration, and good for 600
  // seconds. The user id goes into the JSON unescaped.
  std::string token(std::string_view user_id = "user_1") {
    return auth_test::sign_rs256(key_, auth_test::rs256_header,
                                 fmt::format(R"({{"sub":"s","exp":{},"user_id":"{}","first_name":"Ann"}})",
                                             auth_test::unix_now() + 600, user_id));
  }
  // Steps 1 to 3 under one cookie; gives the session id.
  std::string walk_to_step4() {
    const Headers htmx{{"HX-Request", "true"}};
    auto one = step("step1", {{"hobby_id", wizard_test::hobby_chess}, {"own_hobby", ""}}, htmx);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(one.status, 200) << one.body;
    const std::string id = aos_value(one);
    Headers with = htmx;
    with.emplace_back("Cookie", "aos=" + id);
    EXPECT_EQ(step("step2", {{"title", "Chess evenings"}, {"offer", "Looking for a partner"}}, with).status, 200);
    auto three = step("step3", {{"selected_location", "52.52,13.405"}}, with);
    EXPECT_EQ(three.status, 200) << three.body;
    return id;
  }

  auth_test::KeyPair key_ = auth_test::KeyPair::rsa();
  fs::path dir_;
  server::ServerAppState app_;
  std::shared_ptr<runtime::BlockingPool> blocking_pool_;
  http::Router router_;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<http::GracefulStop> stop_ = std::make_shared<http::GracefulStop>();
  std::future<void> served_;
  int port_ = 0;
};

}  // namespace wizard_pages
