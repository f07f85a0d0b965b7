#pragma once
// Layers that several listeners use.
#include <cstdint>

#include "lib/http/router.hpp"

namespace http {

// A request-body limit that replaces the server's default cap for the routes it wraps: a declared
// Content-Length over `bytes` is answered 413 "length limit exceeded" before anything else runs, and
// a body without a declared length fails to read once it passes `bytes`.
Middleware body_limit(std::uint64_t bytes);

}  // namespace http
