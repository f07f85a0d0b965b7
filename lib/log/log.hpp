#pragma once
// One spdlog logger per target (a module path such as "server::streams"), all writing to the same
// sinks. Levels come from SPDLOG_LEVEL ("info,server::streams=debug"); unset means info.
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace logging {

// Installs the process-wide sink (standard error) and reads SPDLOG_LEVEL. SPDLOG_LOG_STYLE
// chooses colouring: "always", "never", or automatic (colour on a terminal) when unset. Without
// colour, lines are written in batches: warnings and errors at once, the others within 100 ms.
void install_from_env();

// The logger of a target, made on first use with the current sinks and the configured level.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A target written in the source: logging::fixed<"server::streams">() looks its logger up once.
template <std::size_t N>
struct TargetName {
  char text[N]{};
  constexpr TargetName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <TargetName Target>
const std::shared_ptr<spdlog::logger>& fixed() {
  static const auto l = logger(Target.view());
  return l;
}

// Replaces the sinks of every logger, present and future (used by tests to capture records).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace logging
