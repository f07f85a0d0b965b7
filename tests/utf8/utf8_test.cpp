#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/utf8/utf8.hpp"

namespace {

TEST(Utf8Sequence, LengthOrMaximalIllFormedSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t length, bad;
    bool bad_lead, truncated;
  };
  const Case cases[] = {
      {"a", 1, 0, false, false},
      {"\xC3\xA9", 2, 0, false, false},
      {"\xE2\x82\xAC", 3, 0, false, false},
      {"\xF0\x9F\x98\x80", 4, 0, false, false},
      {"\xF4\x8F\xBF\xBF", 4, 0, false, false},      // U+10FFFF
      {"\xED\x9F\xBF", 3, 0, false, false},          // U+D7FF, last before the surrogates
      {"\x80", 0, 1, true, false},                   // stray continuation byte
      {"\xC0\xAF", 0, 1, true, false},               // overlong lead
      {"\xF5\x80\x80\x80", 0, 1, true, false},       // lead above U+10FFFF
      {"\xFF", 0, 1, true, false},
      {"\xC3x", 0, 1, false, false},
      {"\xE0\x9F\x80", 0, 1, false, false},          // overlong
      {"\xED\xA0\x80", 0, 1, false, false},          // surrogate
      {"\xF0\x8F\x80\x80", 0, 1, false, false},      // overlong
      {"\xF4\x90\x80\x80", 0, 1, false, false},      // above U+10FFFF
      {"\xE2\x82x", 0, 2, false, false},
      {"\xF0\x9F\x98x", 0, 3, false, false},
      {"\xC3", 0, 1, false, true},
      {"\xE2\x82", 0, 2, false, true},
      {"\xF0\x9F\x98", 0, 3, false, true},
      {"\xE0\x80", 0, 1, false, false},              // bad before the end is not truncation
  };
  for (const Case& c : cases) {
    const utf8::Sequence s = utf8::sequence_at(c.bytes, 0);
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.bad, c.bad);
    EXPECT_EQ(s.bad_lead, c.bad_lead);
    EXPECT_EQ(s.truncated, c.truncated);
  }
}

// Long ASCII runs are skipped a word at a time: a bad or a good sequence at any offset from the
// word boundaries, and one cut off by the end, must still be seen.
TEST(Utf8Valid, SequencesAtEveryOffsetOfALongText) {
  for (std::size_t at = 0; at < 24; ++at) {
    for (std::string_view seq : {"\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF"}) {
      const bool good = seq == "\xC3\xA9" || seq == "\xF0\x9F\x98\x80";
      std::string text(at, 'a');
      text += seq;
      EXPECT_EQ(utf8::valid(text), good) << at << " " << testing::PrintToString(seq) << " at the end";
      text += std::string(20, 'b');
      EXPECT_EQ(utf8::valid(text), good) << at << " " << testing::PrintToString(seq);
    }
  }
}

TEST(Utf8Lossy, OneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"ab\xC3\xA9", "ab\xC3\xA9"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three subparts
      {"a\xF0\x9F\x98", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::lossy(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_TRUE(utf8::valid("\xE2\x82\xAC" "a"));
  EXPECT_FALSE(utf8::valid("a\xE2\x82"));
}

}  // namespace
