// Typed JSON reader and writer of a full draft against Boost.JSON on the same text, and the
// StepCommand form reader. Reports ns per operation and heap allocations per operation.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

#include "common/json.hpp"
#include "common/step_command.hpp"

namespace {
// Raised by the replaced operator new below, for the whole process and not just the measured code.
// It never goes down, so a cost is the difference between two readings.
std::atomic<std::size_t> allocations{0};
}

// Replaces the global form, to which the default array form also forwards; over-aligned
// allocations have their own form and are not counted. malloc(0) may return null, which would look
// like a failure here, so a request for 0 bytes asks for 1.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace common;

// The quotes and the newline need escapes in JSON and ü takes two bytes in UTF-8, so the texts are
// more than plain ASCII to copy.
StepSession full_session() {
  return StepSession{OwnHobby{"Bouldering \"outdoor\"", "en"},
                     DescribeStep{"Looking for a climbing partner in Zürich",
                                  "Weekends, mostly Saturdays.\nI have a rope and quickdraws; beginners welcome."},
                     LocationStep{{{47.376887}, {8.541694}}, "CH", "Zürich", "Zürich"}};
}

void count_allocations(benchmark::State& state, std::size_t before) {
  // kAvgIterations divides by the iterations run: 3,000 allocations over 1,000 iterations show as
  // 3.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

void TypedRead(benchmark::State& state) {
  const std::string text = to_json(full_session()).value();
  // Read after the text is built, so that the setup's allocations stay out of the result.
  std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(from_json<StepSession>(text));
  count_allocations(state, before);
}
BENCHMARK(TypedRead);

void BoostJsonParse(benchmark::State& state) {
  const std::string text = to_json(full_session()).value();
  std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(text));
  count_allocations(state, before);
}
BENCHMARK(BoostJsonParse);

void TypedWrite(benchmark::State& state) {
  const StepSession session = full_session();
  std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(to_json(session).value());
  count_allocations(state, before);
}
BENCHMARK(TypedWrite);

void BoostJsonSerialize(benchmark::State& state) {
  // Parsed from our own writer's text, so both writers put out the same draft.
  const boost::json::value value = boost::json::parse(to_json(full_session()).value());
  std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(value));
  count_allocations(state, before);
}
BENCHMARK(BoostJsonSerialize);

void SortedWrite(benchmark::State& state) {
  const StepSession session = full_session();
  std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(to_sorted_json(session));
  count_allocations(state, before);
}
BENCHMARK(SortedWrite);

void StepCommandFormRead(benchmark::State& state) {
  const std::string body = to_form(StepCommand{Describe{"Looking for a climbing partner in Zürich",
                                                        "Weekends, mostly Saturdays. Beginners welcome."}});
  std::size_t before = allocations.load();
  for (auto _ : state) {
    // The split of the form is inside the loop, so the figure covers parsing the body as well as
    // reading the command from it.
    auto root = form::parse(body);
    benchmark::DoNotOptimize(read_step_command(root->children.at("command")));
  }
  count_allocations(state, before);
}
BENCHMARK(StepCommandFormRead);

void StepCommandFormWrite(benchmark::State& state) {
  const StepCommand command{StepCommand::Location{{{47.376887}, {8.541694}}}};
  std::size_t before = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(to_form(command));
  count_allocations(state, before);
}
BENCHMARK(StepCommandFormWrite);

}  // namespace

BENCHMARK_MAIN();
