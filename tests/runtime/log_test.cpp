#include "lib/log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

namespace {

TEST(Log, LevelsComeFromSpdlogLevelPerTarget) {
  ::unsetenv("SPDLOG_LEVEL");
  logging::install_from_env();
  std::ostringstream out;
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto a = logging::logger("test::plain");
  a->debug("hidden debug");
  a->info("shown info");
  a->warn("shown warn");
  a->error("shown error");
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("[test::plain] [info] shown info"), std::string::npos);
  EXPECT_NE(out.str().find("shown warn"), std::string::npos);
  EXPECT_NE(out.str().find("shown error"), std::string::npos);

  ::setenv("SPDLOG_LEVEL", "warn,test::streams=debug", 1);
  logging::install_from_env();
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  out.str("");
  logging::logger("test::streams")->debug("streams debug");
  logging::logger("test::other")->info("other info");
  ::unsetenv("SPDLOG_LEVEL");
  EXPECT_NE(out.str().find("streams debug"), std::string::npos);
  EXPECT_EQ(out.str().find("other info"), std::string::npos);
  EXPECT_EQ(logging::logger("test::streams"), logging::logger("test::streams"));  // one logger per target
  logging::set_sinks({});
}

}  // namespace
