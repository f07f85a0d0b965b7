/*
 * Checks that a captured source location has a project-relative path and the line of the call, so
 * adding lines above here() changes the expected number.
 */
#include "apperror/location.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Location, IsRelativeToTheProjectRootAndHasADebugForm) {
  auto loc = server::Location::here();
  EXPECT_EQ(loc.file, "tests/server/location_test.cpp");
  EXPECT_EQ(loc.line, 8u);
  EXPECT_EQ(loc.debug(), "Location { file: \"tests/server/location_test.cpp\", line: 8, column: " +
                             std::to_string(loc.column) + " }");
}

TEST(Location, DebugQuotingEscapes) {
  EXPECT_EQ(server::debug_quoted("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

}  // namespace
