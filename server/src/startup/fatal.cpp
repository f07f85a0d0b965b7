/*
 * Flushes the loggers, prints one line naming the failed step and its place in the source, then
 * aborts.
 */
#include "startup/fatal.hpp"

#include "apperror/location.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

namespace server {

void fatal_stop(std::string_view step, std::string_view error, std::source_location where) {
  const Location at = Location::here(where);
  // std::abort runs no destructors or exit handlers, so log lines still buffered would be lost
  // without this.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  fmt::print(stderr, "fatal: {} failed at {}:{}:{}: {}\n", step, at.file, at.line, at.column, error);
  std::fflush(stderr);
  std::abort();
}

}  // namespace server
