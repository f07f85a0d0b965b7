#pragma once
// The NATS C client blocks in most calls. Those calls run on the runtime's blocking pool, never on
// the threads that run the Asio I/O; the awaiting coroutine resumes on its own executor. Close the
// NATS connection before the pool is joined, so that calls still waiting on the server end at once.
#include "lib/runtime/blocking.hpp"

namespace nats {

using BlockingPool = runtime::BlockingPool;

}  // namespace nats
