// Resources far larger than ours: every duplicate check still finds the one repeated name among
// thousands of names that differ only at their end.
#include <gtest/gtest.h>

#include <string>

#include "lib/fluent/bundle.hpp"
#include "lib/fluent/syntax.hpp"

namespace {

// Ids of one length that differ only at their end: each comparison of two of them reads all of
// both, which a check comparing every pair cannot afford.
std::string id(char first, std::size_t k) {
  std::string digits = std::to_string(k);
  return first + std::string(240 - digits.size(), 'x') + digits;
}

std::string many_messages(std::size_t n, bool repeat_first) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += id('m', k) + " = v\n";
  if (repeat_first) out += id('m', 0) + " = again\n";
  return out;
}

TEST(FluentScale, ManyMessagesAttributesAndNamedArguments) {
  constexpr std::size_t n = 20000;
  auto resource = fluent::parse_resource(many_messages(n, false), "many.ftl");
  ASSERT_TRUE(resource) << resource.error().describe();
  auto bundle = fluent::Bundle::create("en");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->add_resource(std::make_shared<fluent::Resource>(std::move(*resource))));
  EXPECT_TRUE(bundle->has_message(id('m', n - 1)));

  auto repeated = fluent::parse_resource(many_messages(n, true), "repeated.ftl");
  ASSERT_TRUE(repeated);
  auto fresh = fluent::Bundle::create("en");
  EXPECT_FALSE(fresh->add_resource(std::make_shared<fluent::Resource>(std::move(*repeated))));

  constexpr std::size_t m = 10000;
  std::string attributes = "a =\n";
  for (std::size_t k = 0; k < m; ++k) attributes += "    ." + id('a', k) + " = v\n";
  EXPECT_TRUE(fluent::parse_resource(attributes, "attributes.ftl"));
  EXPECT_FALSE(fluent::parse_resource(attributes + "    ." + id('a', 0) + " = again\n", "attributes.ftl"));

  std::string call = "c = { F(";
  for (std::size_t k = 0; k < m; ++k) call += id('n', k) + ": 1, ";
  EXPECT_TRUE(fluent::parse_resource(call + ") }\n", "call.ftl"));
  EXPECT_FALSE(fluent::parse_resource(call + id('n', 0) + ": 2) }\n", "call.ftl"));
}

}  // namespace
