/*
 * Runs one io_context on a fixed set of worker threads and ends them in a set order, which the
 * destructor and a failed constructor share through shutdown. Beside it stand helpers that choose
 * a thread count and weaken a thread's priority.
 */
#include "lib/runtime/runtime.hpp"
#include "lib/runtime/priority.hpp"

#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace runtime {

namespace {
constexpr int max_nice = 19;
}  // namespace

std::expected<std::size_t, std::string> parse_thread_count(std::optional<std::string_view> value,
                                                           std::size_t fallback) {
  // An unset variable with a fallback of 0 still gives 1.
  if (!value) return fallback == 0 ? 1 : fallback;
  std::string_view digits = *value;
  if (!utf8::valid(digits)) return std::unexpected(std::string("the value is not valid UTF-8"));
  // from_chars takes no plus sign, so "+8" is read as "8", while "++8" still fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text such as "8x", and ec covers numbers too large for size_t.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || n == 0)
    return std::unexpected("must be a positive whole number, got \"" + std::string(*value) + "\"");
  return n;
}

std::size_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors in the affinity mask, so a process pinned to 2 of 16 gets 2. The call
  // can fail when the mask is too small for the machine, hence the fallback.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void lower_thread_priority(int steps) {
  thread_local bool tried = false;
  if (tried || steps <= 0) return;
  tried = true;  // a refusal stays a refusal: no system call on later calls
  // On Linux the nice value belongs to each thread, named by its id; the others keep theirs.
  const auto self = static_cast<id_t>(gettid());
  // -1 is also a valid nice value, so errno, cleared first, tells it from a failure.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  int failure = current == -1 ? errno : 0;
  // From 15, 10 steps give 19, not 25; a thread already at 19 makes no setpriority call.
  const int wanted = std::min(current + steps, max_nice);
  if (failure == 0 && wanted > current && setpriority(PRIO_PROCESS, self, wanted) != 0) failure = errno;
  static std::atomic<bool> reported = false;
  if (failure != 0 && !reported.exchange(true))
    logging::logger("runtime")->warn("Cannot lower the priority of a pool thread by {} nice steps: {}; pool threads keep the nice value they started with",
                                     steps, std::strerror(failure));
}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : blocking_(std::make_shared<BlockingPool>(blocking_threads)), io_(static_cast<int>(worker_threads)) {
  // Without this work guard, run() would return at once on an empty io_context and the workers
  // would end.
  work_.emplace(io_.get_executor());
  try {
    workers_.reserve(worker_threads);
    for (std::size_t i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, and destroying a joinable thread
    // terminates the process, so the threads already started are joined here.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

// Must not run on a worker, which cannot join itself. The flag is a plain bool, so calls must not
// overlap.
void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  // Makes run() return without draining the queue; dropping the guard alone would leave the
  // workers running until all pending work ended.
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  // Calls in flight finish and post their completions into the stopped io_context; those are
  // dropped with it.
  blocking_->wait();
}

}  // namespace runtime
