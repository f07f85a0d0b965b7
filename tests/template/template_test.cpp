// Named slots: filled in order with everything else kept byte for byte, and a template whose
// slots and names differ refused when it is made.
#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/template/template.hpp"

namespace {

TEST(Template, FillsEachSlotAndKeepsTheRest) {
  const tmpl::Template page("<p a=\"{ x: 1 }\">{{b}}</p>{{a}}{{b}}\n  ", {"a", "b"});
  std::string out = "before|";
  page.render(out, [](std::string& out, std::size_t slot) { out += slot == 0 ? "A" : "<B>"; });
  EXPECT_EQ(out, "before|<p a=\"{ x: 1 }\"><B></p>A<B>\n  ");
  EXPECT_EQ(page.literal_size(), std::string_view("<p a=\"{ x: 1 }\"></p>\n  ").size());

  const tmpl::Template plain("no slots", {});
  std::string text;
  plain.render(text, [](std::string&, std::size_t) { FAIL(); });
  EXPECT_EQ(text, "no slots");
}

TEST(Template, SlotsAndNamesMustAgree) {
  struct Case {
    const char* text;
    std::initializer_list<std::string_view> names;
    const char* fault;
  } cases[] = {
      {"{{a}} {{c}}", {"a"}, "unknown slot {{c}}"},
      {"{{a}}", {"a", "b"}, "no slot {{b}}"},
      {"x {{a", {"a"}, "not closed"},
  };
  for (const auto& c : cases) {
    try {
      tmpl::Template t(c.text, c.names);
      ADD_FAILURE() << c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
}

}  // namespace
