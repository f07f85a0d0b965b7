/*
 * Finds a target's logger in spdlog's registry, or makes one and registers it there.
 */
#include "lib/log/logger.hpp"

#include <mutex>
#include <string>

namespace logging {

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  static std::mutex creating;
  std::lock_guard lock(creating);
  // Another thread may have registered the name meanwhile, and registering it twice throws.
  if (auto existing = spdlog::get(name)) return existing;
  auto base = spdlog::default_logger();
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace logging
