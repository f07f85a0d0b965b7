#include "lib/log/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

// Standard error that is no terminal: a warning goes out at once with the lines before it, in
// order, and a lone info line follows within the flush period.
TEST(Log, BufferedStandardErrorKeepsOrderAndFlushes) {
  const auto path = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::setenv("SPDLOG_LEVEL", "info", 1);  // whatever an earlier test left
  ::unsetenv("SPDLOG_LOG_STYLE");
  logging::install_from_env();
  ::unsetenv("SPDLOG_LEVEL");
  auto read_all = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto log = logging::logger("test::buffered");
  log->info("first line");
  log->warn("second line");
  const std::string after_warn = read_all();
  log->info("third line");
  std::string later;
  for (int i = 0; i < 500 && later.find("third line") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later = read_all();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  logging::set_sinks({});
  std::filesystem::remove(path);
  const auto first = after_warn.find("[test::buffered] [info] first line");
  ASSERT_NE(first, std::string::npos) << after_warn;
  EXPECT_GT(after_warn.find("[test::buffered] [warning] second line"), first) << after_warn;
  EXPECT_NE(later.find("third line"), std::string::npos) << later;
}

}  // namespace
