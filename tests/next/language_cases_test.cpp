// The tables of rules that the browser bundle's tests run as well: the language choice and the
// wizard step of a post-creation URL.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "next/i18n.hpp"
#include "next/shell.hpp"
#include "tests/support/shared_table.hpp"

namespace {

boost::json::object cases() {
  return test_support::read_shared_table("ui-language-cases.json");
}

// An absent key gives nullopt, while a value that is not a string throws. The view points into the
// object, so the table must outlive it.
std::optional<std::string_view> member(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return std::nullopt;
  return std::string_view(v->as_string());
}

}  // namespace

TEST(UiLanguageCases, MatchSupportedLanguage) {
  const auto table = cases();
  for (const auto& c : table.at("match").as_array()) {
    const auto& pair = c.as_array();
    std::string_view text = pair[0].as_string();
    const auto* row = server::next::match_supported_language(text);
    // A JSON null in the table means that no language may match. Otherwise "none" takes the place
    // of a null row, so a missed match fails with a readable text instead of a null dereference.
    if (pair[1].is_null())
      EXPECT_EQ(row, nullptr) << text;
    else
      EXPECT_EQ(row ? row->code : "none", std::string_view(pair[1].as_string())) << text;
  }
}

TEST(UiLanguageCases, InitialLanguage) {
  const auto table = cases();
  for (const auto& c : table.at("initial").as_array()) {
    const auto& o = c.as_object();
    // Cookie and accept may be missing from a case and then reach the function as nullopt, like
    // headers not sent. Target, code and name are dereferenced, so each case must have them.
    EXPECT_EQ(server::next::initial_language(*member(o, "target"), member(o, "cookie"), member(o, "accept")).code,
              *member(o, "code"))
        << *member(o, "name");
  }
}

TEST(PostStepCases, CurrentStepFromQuery) {
  const auto table = test_support::read_shared_table("post-step-cases.json");
  for (const auto& c : table.at("step").as_array()) {
    const auto& pair = c.as_array();
    // The table holds what follows the path.
    std::string target = "/en/post.html" + std::string(pair[0].as_string());
    EXPECT_EQ(server::next::current_step_from_query(target), pair[1].as_int64()) << target;
  }
}
