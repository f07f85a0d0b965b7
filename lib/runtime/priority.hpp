#pragma once

namespace runtime {

// Raises the nice value of the calling thread alone by `steps` from its current value (at most to
// 19), so it stays below the threads of the process whatever nice value the process started at.
// Tried once per thread; later calls cost a thread-local read. A refusal is logged once.
void lower_thread_priority(int steps);

}  // namespace runtime
