/*
 * Checks the .env parser on strings in memory, then the search and load on real files. The parse
 * tests compare the variables and the complete flag together, since a malformed line still leaves
 * the pairs before it. The file tests share a fixture that gives each one a fresh directory and
 * afterwards restores the working directory and unsets the variables used.
 */
#include "lib/dotenv/dotenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesTheDialect) {
  const auto p = dotenv::parse(
      "# comment\n"
      "\n"
      "A=1\n"
      "export B = two words # trailing comment\n"
      "C='single # kept $X'\n"
      "D=\"line\\nnext \\\"q\\\"\" # c\n"
      "E=\n"
      "F=a#b\n"
      "G=\"multi\nline\"\n");
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.vars, (Vars{{"A", "1"},
                          {"B", "two words"},
                          {"C", "single # kept $X"},
                          {"D", "line\nnext \"q\""},
                          {"E", ""},
                          {"F", "a#b"},
                          {"G", "multi\nline"}}));
}

TEST(Dotenv, StopsAtAMalformedLine) {
  for (const char* bad : {"no equals sign\n", "1X=2\n", "Q='open\n", "R=\"x\" junk\n", "S=\"bad \\q\"\n"}) {
    // The good lines on both sides tell stopping from skipping: A stays, B must not appear.
    const auto p = dotenv::parse(std::string("A=1\n") + bad + "B=2\n");
    EXPECT_FALSE(p.complete) << bad;
    EXPECT_EQ(p.vars, (Vars{{"A", "1"}})) << bad;
  }
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-dotenv-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    saved_ = fs::current_path();
  }
  void TearDown() override {
    // Leave the tree before deleting it, or the process would stand in a removed directory.
    fs::current_path(saved_);
    fs::remove_all(root_);
    for (const char* n : {"MW_DOTENV_A", "MW_DOTENV_B", "MW_DOTENV_KEEP"}) ::unsetenv(n);
  }
  fs::path root_, saved_;
};

TEST_F(TempTree, LoadsTheNearestFileUpTheTreeAndKeepsSetVariables) {
  fs::create_directories(root_ / "a/b");
  fs::create_directories(root_ / "a/b/.env");  // a directory of that name is no file: skipped
  std::ofstream(root_ / "a/.env") << "MW_DOTENV_A=from-file\nMW_DOTENV_KEEP=from-file\n!bad\nMW_DOTENV_B=after\n";
  ::setenv("MW_DOTENV_KEEP", "from-env", 1);
  fs::current_path(root_ / "a/b");
  // The working directory comes back with symlinks resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(dotenv::find(fs::current_path()), fs::canonical(root_ / "a") / ".env");
  dotenv::load();
  EXPECT_STREQ(std::getenv("MW_DOTENV_A"), "from-file");
  EXPECT_STREQ(std::getenv("MW_DOTENV_KEEP"), "from-env");
  EXPECT_EQ(std::getenv("MW_DOTENV_B"), nullptr);  // after the malformed line
}

TEST_F(TempTree, NoFileAnywhereIsFine) {
  fs::current_path(root_);
  // The search climbs past root_, so a .env further up would be found.
  if (dotenv::find(root_)) GTEST_SKIP() << "a .env exists above the temp folder";
  dotenv::load();
  SUCCEED();
}

}  // namespace
