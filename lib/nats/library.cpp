#include "lib/nats/library.hpp"

#include <nats/nats.h>

#include <algorithm>

namespace nats {

bool close_library(std::chrono::milliseconds limit) {
  // The client takes a zero or negative timeout as "wait for ever".
  const natsStatus s = nats_CloseAndWait(std::max<std::int64_t>(limit.count(), 1));
  // A library that was never opened has nothing to wait for.
  return s == NATS_OK || s == NATS_NOT_INITIALIZED;
}

}  // namespace nats
