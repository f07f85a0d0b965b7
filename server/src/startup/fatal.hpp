#pragma once
// A start-up failure that ends the process at once, without any shutdown.
#include <source_location>
#include <string_view>

namespace server {

// Writes "fatal: {step} failed at {file}:{line}:{column}: {error}" to standard error and aborts.
[[noreturn]] void fatal_stop(std::string_view step, std::string_view error,
                             std::source_location where = std::source_location::current());

}  // namespace server
