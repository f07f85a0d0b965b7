#include "lib/log/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace logging {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

std::vector<spdlog::sink_ptr>& sinks() {
  static std::vector<spdlog::sink_ptr> s{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
  return s;
}

}  // namespace

void install_from_env() {
  auto mode = spdlog::color_mode::automatic;
  if (const char* style = std::getenv("SPDLOG_LOG_STYLE")) {
    const std::string_view s = style;
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
  }
  set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode)});
  std::lock_guard lock(mutex());
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  std::lock_guard lock(mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, sinks().begin(), sinks().end());
  spdlog::initialize_logger(made);  // registers it and applies the level configured for its name
  return made;
}

void set_sinks(std::vector<spdlog::sink_ptr> replacement) {
  std::lock_guard lock(mutex());
  sinks() = std::move(replacement);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = sinks(); });
}

}  // namespace logging
