#pragma once
// The NATS client library's process-wide state. The library runs threads of its own (timers,
// asynchronous callbacks, garbage collection, message delivery) and each holds a reference to it;
// the last one to let go frees the library state, lock included.
#include <chrono>

namespace nats {

// Closes the client library and waits, up to `limit`, until every thread of the library has let
// go of it. Call it once every connection, subscription and context is destroyed, from a thread
// of the program's own, never from a NATS callback.
//
// At process exit the library's exit handler destroys its lock unless a thread still holds a
// reference. A thread that has just dropped the last reference is still tearing the library down
// and takes that lock once more, so a close that does not wait lets the exit race with it.
// Returns false when the library's threads did not let go within `limit`.
bool close_library(std::chrono::milliseconds limit);

}  // namespace nats
