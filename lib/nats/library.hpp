#pragma once
// The NATS client library's process-wide state. Every thread the library starts holds a reference
// to it: its own (timers, callbacks, garbage collection) and those of each connection (reader,
// flusher, and the detached ones that reconnect or drain). The thread that drops the last
// reference frees the state.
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
