/*
 * Checks how a urlencoded body becomes a tree of nodes and how values are read back out of it. The
 * parser splits names at their brackets and builds maps, lists and single values; the readers then
 * turn a node into a text, a number or a record and report type errors. Some conflicts, such as a
 * repeated key, are only marked in the tree, and become errors when the node is read or skipped.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lib/form/form.hpp"

using form::Node;

namespace {

// Walks down the children by key. A key that does not exist makes at() throw, which fails the
// test. The result refers into the tree, so the parsed root has to outlive it.
const Node& at(const Node& n, std::initializer_list<const char*> path) {
  const Node* cur = &n;
  for (const char* k : path) cur = &cur->children.at(k);
  return *cur;
}

}  // namespace

TEST(FormParse, NestedKeysShareNodes) {
  // Both a[b] keys land in the same node, and a[z] joins it under a although other names come
  // between. "e=" and a bare "f" both give a value node, and the empty pair in "&&" does not stop
  // the parse.
  auto root = form::parse("a[b][c]=1&a[b][d]=x+y%21&e=&f&&a[z]=%E2%82%AC");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(at(*root, {"a", "b", "c"}).value, "1");
  EXPECT_EQ(at(*root, {"a", "b", "d"}).value, "x y!");
  EXPECT_EQ(at(*root, {"e"}).value, "");
  EXPECT_EQ(at(*root, {"f"}).kind, Node::Kind::value);
  EXPECT_EQ(at(*root, {"a", "z"}).value, "\xE2\x82\xAC");
  // Keys of a map come in byte-wise order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : at(*root, {"a", "b"}).children) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d"}));
}

TEST(FormParse, EncodedBrackets) {
  auto upper = form::parse("a%5Bb%5D=1");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(at(*upper, {"a", "b"}).value, "1");
  // Escapes in upper case count as brackets, those in lower case do not: here they are decoded
  // after the name has been split, leaving one flat key "a[b]".
  auto lower = form::parse("a%5bb%5d=1");
  ASSERT_TRUE(lower.has_value());
  EXPECT_EQ(at(*lower, {"a[b]"}).value, "1");
}

TEST(FormParse, RepeatedNamesMakeInvalidNodes) {
  // Besides the plain repeat in a[t], b is first a value and then a map, and d the other way
  // round. Either order spoils the node, while l[] is meant to repeat and collects both values.
  auto root = form::parse("a[t]=1&a[t]=2&b=1&b[c]=2&d[c]=1&d=2&l[]=1&l[]=2");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(at(*root, {"a", "t"}).kind, Node::Kind::invalid);
  EXPECT_EQ(at(*root, {"b"}).kind, Node::Kind::invalid);
  EXPECT_EQ(at(*root, {"d"}).kind, Node::Kind::invalid);
  EXPECT_EQ(form::read_text(at(*root, {"a", "t"})).error().message, "Multiple values for one key: \"t\"");
  // Skipping a looks into its children, so the conflict below it is found although nobody reads t.
  EXPECT_EQ(form::skip(at(*root, {"a"})).error().message, "Multiple values for one key: \"t\"");
  const Node& list = at(*root, {"l"});
  ASSERT_EQ(list.kind, Node::Kind::list);
  EXPECT_EQ(list.items.size(), 2u);
  EXPECT_TRUE(form::skip(list).has_value());
}

TEST(FormParse, RefusedNames) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The limit counts bracket levels after the first name: five pass, as checked below the loop,
  // and six are refused.
  const Case cases[] = {
      {"a[b=1", "unbalanced brackets in key `a[b`"},
      {"a]b=1", "unbalanced brackets in key `a]b`"},
      {"a[b]c=1", "unexpected text after `]` in key `a[b]c`"},
      {"a[[b]]=1", "unbalanced brackets in key `a[[b]]`"},
      {"a[][b]=1", "empty brackets inside key `a[][b]`"},
      {"a[1][2][3][4][5][6]=1", "key `a[1][2][3][4][5][6]` is nested deeper than 5 levels"},
  };
  for (const auto& c : cases) {
    auto r = form::parse(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_TRUE(form::parse("a[1][2][3][4][5]=1").has_value());
}

TEST(FormParse, InvalidUtf8IsReplaced) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, while the valid pair C3 A9 next to it is
  // kept.
  auto root = form::parse("a=%FFx%C3%A9");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(at(*root, {"a"}).value, "\xEF\xBF\xBDx\xC3\xA9");
}

TEST(FormNumbers, Grammar) {
  struct Case {
    const char* text;
    double value;
  };
  // Numbers outside the range of a double are accepted: 1e400 becomes infinity and 1e-400 becomes
  // 0.
  const Case good[] = {{"52.52", 52.52}, {"+1", 1},      {"-0", -0.0},  {"5.", 5},     {".5", 0.5},
                       {"1e3", 1000},    {"1E-3", 0.001}, {"2e+2", 200}, {"inf", INFINITY}, {"-Infinity", -INFINITY},
                       {"1e400", INFINITY}, {"1e-400", 0}};
  for (const auto& c : good) {
    auto r = form::parse_float(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // NaN is unequal to itself, so it cannot go through the comparison in the table.
  EXPECT_TRUE(std::isnan(form::parse_float("NaN").value()));
  EXPECT_TRUE(std::isnan(form::parse_float("-nan").value()));
  EXPECT_EQ(form::parse_float("").error().message, "cannot parse float from empty string");
  for (const char* bad : {" 1", "1 ", "0x10", "1,5", ".", "+", "e5", "1e", "1e+", "1_000", "infinit", "nan(1)", "--1"})
    EXPECT_EQ(form::parse_float(bad).error().message, "invalid float literal") << bad;
}

TEST(FormRecords, OrderOfChecks) {
  std::string a, b;
  // Makes a field reader that stores into target. It keeps a reference, so a and b have to outlive
  // the record read.
  auto text_into = [](std::string& target) {
    return [&target](const Node& n) -> form::Result<void> {
      auto t = form::read_text(n);
      if (!t) return std::unexpected(t.error());
      target = *t;
      return {};
    };
  };
  auto read = [&](const char* body) -> std::string {
    auto root = form::parse(body);
    if (!root) return root.error().message;
    auto r = form::read_record(*root, "struct R", {{"a", text_into(a)}, {"b", text_into(b)}});
    return r ? "ok" : r.error().message;
  };
  EXPECT_EQ(read("b=2&x=1&a=1"), "ok");
  EXPECT_EQ(a, "1");
  EXPECT_EQ(read("a=1"), "missing field `b`");
  // With both fields absent, the one listed first in the record is named.
  EXPECT_EQ(read(""), "missing field `a`");
  // A repeated unknown key fails before the missing field is noticed.
  EXPECT_EQ(read("a=1&x=1&x=2"), "Multiple values for one key: \"x\"");
  EXPECT_EQ(read("a[x]=1&b=2"), "invalid type: map, expected a string");
  EXPECT_EQ(read("a[]=1&b=2"), "invalid type: sequence, expected a string");
}

TEST(FormRecords, WrapperTakesFirstListElement) {
  auto root = form::parse("l[]=3&l[]=4&n[10]=b&n[9]=a&m[x]=1");
  ASSERT_TRUE(root.has_value());
  // With true as second argument, a list counts as its first element: 3, not 4. Without it, as in
  // the last check, the same node is a type error.
  EXPECT_EQ(form::read_number(at(*root, {"l"}), true).value(), 3.0);
  // The entry n[9] is first although it was sent second. As text, "10" would sort before "9" and
  // give "b", so these keys are ordered as numbers.
  EXPECT_EQ(form::read_text(at(*root, {"n"}), true).value(), "a");
  EXPECT_EQ(form::read_text(at(*root, {"m"}), true).error().message, "invalid type: map, expected a string");
  EXPECT_EQ(form::read_number(at(*root, {"l"})).error().message, "invalid type: sequence, expected f64");
}

TEST(FormEncode, RoundTrip) {
  std::string out;
  form::append_encoded(out, "a b&c=d/é*-._~");
  // A blank becomes a plus sign and é is escaped as its two UTF-8 bytes. Of the last five
  // characters only the tilde is escaped.
  EXPECT_EQ(out, "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  EXPECT_EQ(form::decode_component(out), "a b&c=d/é*-._~");
}
