#pragma once
// Named loggers, one per target ("server::streams"). A logger is made on first use with the sinks
// of the default logger at that moment and registered with spdlog, so the level filter set up at
// start (SPDLOG_LEVEL) and later set_level calls apply to it. Set the line pattern through
// spdlog::set_pattern (for every logger), not on a sink: a new logger takes the registry's pattern.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace logging {

std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace logging
