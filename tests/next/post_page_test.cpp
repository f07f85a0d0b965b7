// The post-creation page's loader over fake services: which calls it makes, what a failure
// turns into, and the JSON the page carries.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/contracts/app_state.hpp"
#include "next/shell.hpp"
#include "next/ui_pages.hpp"

namespace {

namespace asio = boost::asio;
using namespace common;
using namespace common::contracts::services;
using common::contracts::Context;

template <class T>
ServiceResult<T> failing(std::string text) {
  return std::unexpected(error_text(std::move(text)));
}

struct Calls {
  std::vector<std::string> list;
};

struct FakeHobby final : HobbyService {
  Calls& calls;
  std::optional<std::string> error;
  std::optional<Hobby> hobby;
  explicit FakeHobby(Calls& c) : calls(c) {}
  ServiceFuture<std::vector<Hobby>> search(std::string_view, std::string_view) const override { co_return std::vector<Hobby>{}; }
  ServiceFuture<bool> exists(std::string_view) const override { co_return true; }
  ServiceFuture<std::optional<Hobby>> get(std::string_view lang, std::string_view id) const override {
    calls.list.push_back(fmt::format("hobby.get({}|{})", lang, id));
    if (error) co_return failing<std::optional<Hobby>>(*error);
    co_return hobby;
  }
};

struct FakeSession final : AddOfferSessionService {
  Calls& calls;
  std::optional<std::string> error;
  std::optional<StepSession> draft;
  explicit FakeSession(Calls& c) : calls(c) {}
  ServiceFuture<void> submit(Context&, std::optional<Image>) const override { co_return ServiceResult<void>{}; }
  ServiceFuture<void> update(Context&, StepCommand) const override { co_return ServiceResult<void>{}; }
  ServiceFuture<std::optional<StepSession>> get(Context& context) const override {
    calls.list.push_back("session.get");
    context.response.headers.emplace_back("Set-Cookie", "aos=s1");
    if (error) co_return failing<std::optional<StepSession>>(*error);
    co_return draft;
  }
};

struct Loader {
  Calls calls;
  std::shared_ptr<FakeHobby> hobby = std::make_shared<FakeHobby>(calls);
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>(calls);

  std::string resources(std::string lang = "es") {
    Context context;
    context.provide(Services{nullptr, nullptr, hobby, session});
    asio::io_context io;
    auto done = asio::co_spawn(io, server::next::post_creation_resources(context, std::move(lang)), asio::use_future);
    io.run();
    EXPECT_EQ(context.response.headers.size(), 1u);
    return done.get();
  }
};

constexpr std::string_view kId = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0004";

std::string page(std::string_view data) { return fmt::format("{{\"post_creation_data\":{},\"location_resolver\":null}}", data); }

}  // namespace

TEST(PostPage, NoDraft) {
  Loader l;
  EXPECT_EQ(l.resources(), page("null"));
  EXPECT_EQ(l.calls.list, std::vector<std::string>{"session.get"});
}

TEST(PostPage, StoredHobbyIdIsNamedInThePageLanguage) {
  Loader l;
  l.session->draft = StepSession{HobbyId{std::string(kId)}, DescribeStep{"Chess nights", "Long games"},
                                 LocationStep{{{52.52}, {13.405}}, "de", std::nullopt, "Berlin"}};
  l.hobby->hobby = Hobby{std::string(kId), "Tenis"};
  EXPECT_EQ(l.resources(),
            page(fmt::format("[{{\"hobby\":{{\"HobbyId\":\"{0}\"}},\"describe\":{{\"title\":\"Chess nights\",\"offer\":\"Long "
                             "games\"}},\"location\":{{\"coordinates\":{{\"latitude\":52.52,\"longitude\":13.405}},"
                             "\"country_code\":\"de\",\"region\":null,\"city\":\"Berlin\"}}}},{{\"id\":\"{0}\",\"name\":"
                             "\"Tenis\"}},{{\"point\":{{\"lat\":52.52,\"lng\":13.405}},\"address\":\"\"}}]",
                             kId)));
  EXPECT_EQ(l.calls.list, (std::vector<std::string>{"session.get", fmt::format("hobby.get(es|{})", kId)}));
}

TEST(PostPage, NoHobbyLookupWithoutAnId) {
  struct Case {
    const char* name;
    HobbyStep hobby;
  } cases[] = {
      {"own hobby", OwnHobby{"Kite surfing", "en"}},
      {"empty placeholder id", HobbyId{}},
  };
  for (const auto& c : cases) {
    Loader l;
    l.session->draft = StepSession{c.hobby, std::nullopt, std::nullopt};
    std::string json = l.resources();
    EXPECT_NE(json.find("},null,null]"), std::string::npos) << c.name << ": " << json;
    EXPECT_EQ(l.calls.list, std::vector<std::string>{"session.get"}) << c.name;
  }
}

TEST(PostPage, FailuresRenderAsNoDraftOrNoHobby) {
  Loader failing_session;
  failing_session.session->error = "nats down";
  EXPECT_EQ(failing_session.resources(), page("null"));

  for (bool error : {true, false}) {  // a failing lookup, and an id that names no hobby any more
    Loader l;
    l.session->draft = StepSession{HobbyId{std::string(kId)}, std::nullopt, std::nullopt};
    if (error) l.hobby->error = "pool exhausted";
    EXPECT_EQ(l.resources(), page(fmt::format("[{{\"hobby\":{{\"HobbyId\":\"{}\"}},\"describe\":null,\"location\":null}},null,null]", kId))) << error;
  }
}

TEST(PostPage, DraftTextsStayInertInThePage) {
  Loader l;
  l.session->draft = StepSession{OwnHobby{"</script><img src=x onerror=alert(1)>", "en"}, std::nullopt, std::nullopt};
  std::string escaped = server::next::escape_json_for_script(l.resources());
  EXPECT_EQ(escaped.find('<'), std::string::npos);
  EXPECT_NE(escaped.find("\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos);
}
