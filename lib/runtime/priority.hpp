#pragma once

namespace runtime {

// Gives the calling thread alone the nice value `nice` (raising it only: a thread cannot take back
// the share it gave up without privileges). Once per thread; later calls cost a thread-local read.
void lower_thread_priority(int nice);

}  // namespace runtime
