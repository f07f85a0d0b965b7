/*
 * Checks that named loggers write through the default logger's sink, are shared by name and follow
 * the global level. The default logger has to be replaced before the first get here, because the
 * expected text is read from its sink.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "lib/log/logger.hpp"

TEST(Logging, NamedLoggersShareTheDefaultSinksAndLevels) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink));
  spdlog::set_pattern("%n %l %v");
  spdlog::set_level(spdlog::level::warn);

  auto a = logging::get("server::streams");
  EXPECT_EQ(a, logging::get("server::streams"));
  EXPECT_EQ(a->level(), spdlog::level::warn);
  // Below the warn level, so it must be missing from the output compared at the end.
  a->info("dropped");
  a->warn("kept {}", 1);
  // Later level changes reach loggers made before them.
  spdlog::set_level(spdlog::level::info);
  logging::get("server::apperror")->info("after");
  a->info("now kept");
  EXPECT_EQ(out.str(), "server::streams warning kept 1\nserver::apperror info after\nserver::streams info now kept\n");
}
