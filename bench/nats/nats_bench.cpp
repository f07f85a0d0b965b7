// Draft round trips (get, then update of one part) through our NATS layer and session store, side
// by side with the same calls made directly through the C client in a tight loop, 16 callers each.
// Then job acknowledgements while 16 draft callers keep the blocking pool busy: the layer's
// Message::ack beside the same publication made directly.
//
//   MEETWISP_NATS_URL=nats://127.0.0.1:4222 build/release/bench/nats/nats_bench
#include "repositories/add_offer_session_repository.hpp"
#include "common/json.hpp"
#include "lib/nats/blocking.hpp"
#include "lib/nats/jetstream.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Also the number of session ids made in main: caller i works on ids[i] alone, so callers within
// one run never race for the same key.
constexpr int callers = 16;
int io_threads = 4;
int rounds = 3;
// A caller checks the deadline only before it starts a round trip, so the last one may end later.
// Rates are therefore divided by the time measured, not by this value.
constexpr auto run_time = 2s;

// What the callers share, reached through the global `env`. Both sides go through the one
// connection: the layer by way of js, kv and store, the direct calls by way of conn and raw_kv.
struct Env {
  std::shared_ptr<natsConnection> conn;
  std::shared_ptr<nats::BlockingPool> pool;
  std::shared_ptr<nats::JetStream> js;
  std::shared_ptr<nats::KeyValue> kv;
  // A plain C handle on the same bucket as `kv`. Nothing releases it automatically; main destroys
  // it by hand.
  kvStore* raw_kv = nullptr;
  std::shared_ptr<server::AddOfferSessionRepository> store;
  boost::asio::io_context io;
  std::vector<std::thread> threads;
  std::vector<std::string> ids;
};

// Points at a local of main, set before the first benchmark runs and valid until main returns.
Env* env = nullptr;

// Fills the last twelve hex digits of a UUID-shaped key: i = 0 gives ...-00000000be00, i = 15
// gives ...-00000000be0f.
std::string session_id(int i) { return fmt::format("00000000-0000-4000-8000-{:012x}", 0xbe00 + i); }

// One caller of the direct variant: the same C calls and JSON work as the store's get + update,
// whose write goes over the revision it read.
void direct_caller(Clock::time_point until, const std::string& id, std::atomic<long>& ops) {
  // Counted locally and added to the shared atomic once at the end, so that callers don't contend
  // for it inside the timed loop.
  long n = 0;
  int step = 0;
  while (Clock::now() < until) {
    uint64_t read_rev = 0;
    for (int round = 0; round < 2; ++round) {  // the read, then the update's own read
      kvEntry* e = nullptr;
      natsStatus s = kvStore_Get(&e, env->raw_kv, id.c_str());
      // Cleared on each pass, so a miss on the second read can't leave the first read's revision
      // behind.
      read_rev = 0;
      if (s == NATS_OK) {
        // The view points into the entry's own memory, so parsing and reading the revision both
        // have to come before kvEntry_Destroy.
        auto session = common::from_json<common::StepSession>(
            std::string_view(static_cast<const char*>(kvEntry_Value(e)), static_cast<std::size_t>(kvEntry_ValueLen(e))));
        benchmark::DoNotOptimize(session);
        read_rev = kvEntry_Revision(e);
        kvEntry_Destroy(e);
      }
    }
    common::StepSession session;
    session.describe = common::DescribeStep{"Title " + std::to_string(step++), "An offer text"};
    std::string text = common::to_sorted_json(session).value();
    uint64_t rev = 0;
    // Revisions are stream sequence numbers and start at 1, so 0 means that no entry was read. The
    // first pass on a new key creates it; later passes update it and succeed only if the revision
    // is still the one just read.
    natsStatus s = read_rev != 0
                       ? kvStore_Update(&rev, env->raw_kv, id.c_str(), text.data(), static_cast<int>(text.size()), read_rev)
                       : kvStore_Create(&rev, env->raw_kv, id.c_str(), text.data(), static_cast<int>(text.size()));
    // A revision conflict lands here too. With one caller per key none is expected, so any error
    // ends the whole benchmark rather than distorting the figure.
    if (s != NATS_OK) {
      std::fprintf(stderr, "direct update: %s\n", natsStatus_GetText(s));
      std::abort();
    }
    ++n;
  }
  ops += n;
}

// `id` is taken by value so that the coroutine frame owns its copy. `ops` is a reference, so
// whoever spawns this must wait for it to finish before the counter goes out of scope.
awaitable<void> layer_caller(Clock::time_point until, std::string id, std::atomic<long>& ops) {
  long n = 0;
  int step = 0;
  while (Clock::now() < until) {
    auto got = co_await server::add_offer_session_get(*env->store, id);
    benchmark::DoNotOptimize(got);
    const server::StepSessionPart part = common::DescribeStep{"Title " + std::to_string(step++), "An offer text"};
    auto updated = co_await server::add_offer_session_update_step(*env->store, id, part);
    benchmark::DoNotOptimize(updated);
    ++n;
  }
  ops += n;
}

// Works on raw values without JSON parsing. The put is unconditional, so no revision is carried
// over from the get.
void direct_kv_caller(Clock::time_point until, const std::string& id, std::atomic<long>& ops) {
  long n = 0;
  const std::string value = "{\"describe\":null,\"hobby\":{\"HobbyId\":\"\"},\"location\":null}";
  while (Clock::now() < until) {
    kvEntry* e = nullptr;
    if (kvStore_Get(&e, env->raw_kv, id.c_str()) == NATS_OK) kvEntry_Destroy(e);
    uint64_t rev = 0;
    kvStore_Put(&rev, env->raw_kv, id.c_str(), value.data(), static_cast<int>(value.size()));
    ++n;
  }
  ops += n;
}

// Writes the same literal as direct_kv_caller; keep the two equal, or the sides no longer move the
// same number of bytes.
awaitable<void> layer_kv_caller(Clock::time_point until, std::string id, std::atomic<long>& ops) {
  long n = 0;
  const std::string value = "{\"describe\":null,\"hobby\":{\"HobbyId\":\"\"},\"location\":null}";
  while (Clock::now() < until) {
    auto got = co_await env->kv->get(id);
    benchmark::DoNotOptimize(got);
    auto put = co_await env->kv->put(id, value);
    benchmark::DoNotOptimize(put);
    ++n;
  }
  ops += n;
}

// Acknowledgements taken per run: more than either side sends in run_time on this machine.
constexpr int ack_messages = 20000;

// A fresh work-queue stream holding `n` jobs, fetched unacknowledged.
std::vector<nats::Message> fetched_jobs(const std::string& stream, int n) {
  // Blocks the calling thread until the coroutine has finished on the io threads. Call it from
  // outside them: with a single io thread it would wait for itself.
  auto run = [&](auto a) { return boost::asio::co_spawn(env->io, std::move(a), boost::asio::use_future).get(); };
  // Under work-queue retention the server removes a message once it is acknowledged, so every run
  // needs a stream filled anew.
  nats::StreamConfig cfg{stream, {stream + ".job"}, nats::Retention::work_queue, nats::Storage::memory, 0s, 1};
  if (!run(env->js->add_stream(cfg))) std::abort();
  nats::ConsumerConfig cc{"bench", stream + ".job", 600s, -1, n};
  if (!run(env->js->add_consumer(stream, cc))) std::abort();
  const std::string subject = stream + ".job";
  for (int i = 0; i < n; ++i) natsConnection_Publish(env->conn.get(), subject.c_str(), "{}", 2);
  // Publishing only buffers on the client. The flush waits for the server's answer, so the jobs
  // have been sent before the first fetch asks for them.
  natsConnection_FlushTimeout(env->conn.get(), 10000);
  auto sub = run(env->js->pull_subscribe(stream, "bench"));
  if (!sub) std::abort();
  std::vector<nats::Message> out;
  while (static_cast<int>(out.size()) < n) {
    // Asks for at most 1000 at a time and never more than are still wanted: 20000 jobs take 20
    // full batches, more if some come back short.
    auto batch = run((*sub)->fetch(nats::FetchRequest{std::min(1000, n - static_cast<int>(out.size())), 5s, false}));
    // An empty batch means jobs are missing; without this check the loop would never reach n.
    if (!batch || batch->empty()) std::abort();
    for (auto& m : *batch) out.push_back(std::move(m));
  }
  return out;
}

// Acknowledges jobs one after another, as the consumer does, while 16 draft callers run.
void run_acks(benchmark::State& state, bool layer) {
  for (auto _ : state) {
    // Static, so it keeps counting across rounds and across both variants, and no two runs in this
    // process share a stream name.
    static int made = 0;
    const std::string stream = fmt::format("bench_acks_{}_{}", ::getpid(), made++);
    // Filling and fetching happen before the clock starts and are not part of the rate.
    auto jobs = fetched_jobs(stream, ack_messages);
    std::atomic<long> drafts{0};
    std::atomic<long> acks{0};
    const auto start = Clock::now();
    const auto until = start + run_time;
    // The draft callers go through the layer in both variants, so the direct publication is
    // measured under the same kind of load.
    std::vector<std::future<void>> load;
    for (int i = 0; i < callers; ++i)
      load.push_back(boost::asio::co_spawn(env->io, layer_caller(until, env->ids[i], drafts), boost::asio::use_future));
    // Written by the acknowledging coroutine or thread and read only after get() or join(), which
    // order the two accesses.
    Clock::time_point end;
    if (layer) {
      // The coroutine uses the lambda's captures by reference, so the closure must outlive it. The
      // get() below keeps this scope open until it has finished.
      auto acknowledge = [&]() -> awaitable<void> {
        for (auto& m : jobs) {
          // The loop ends at the deadline or when the jobs run out. `end` records which came
          // first: 20000 acknowledgements in 1.6 s count as 12500 per second, not 10000.
          if (Clock::now() >= until) break;
          if (!co_await m.ack()) std::abort();
          ++acks;
        }
        end = Clock::now();
      };
      boost::asio::co_spawn(env->io, acknowledge(), boost::asio::use_future).get();
    } else {
      std::thread([&] {
        for (auto& m : jobs) {
          if (Clock::now() >= until) break;
          const std::string reply(m.reply());
          // JetStream takes an empty message to the job's reply subject as its acknowledgement.
          // This only queues it on the connection and doesn't wait for the server.
          if (natsConnection_Publish(env->conn.get(), reply.c_str(), "", 0) != NATS_OK) std::abort();
          ++acks;
        }
        end = Clock::now();
      }).join();
    }
    // The callers hold a reference to `drafts`, so they must all finish before this iteration's
    // locals go away.
    for (auto& f : load) f.get();
    state.counters["ops_per_s"] = static_cast<double>(acks.load()) / std::chrono::duration<double>(end - start).count();
    jobs.clear();
    boost::asio::co_spawn(env->io, env->js->delete_stream(stream), boost::asio::use_future).get();
  }
}

enum class Variant { layer_draft, direct_draft, layer_kv, direct_kv };

// One iteration is a whole timed run. The direct variants block, so each caller gets its own
// thread; the layer variants are coroutines that share the io threads.
void run_variant(benchmark::State& state, Variant v) {
  for (auto _ : state) {
    std::atomic<long> ops{0};
    auto start = Clock::now();
    auto until = start + run_time;
    if (v == Variant::direct_draft || v == Variant::direct_kv) {
      std::vector<std::thread> ts;
      for (int i = 0; i < callers; ++i) {
        // `i` is captured by value because the loop changes it while the thread is starting.
        ts.emplace_back([&, i] {
          if (v == Variant::direct_draft)
            direct_caller(until, env->ids[i], ops);
          else
            direct_kv_caller(until, env->ids[i], ops);
        });
      }
      for (auto& t : ts) t.join();
    } else {
      std::vector<std::future<void>> fs;
      for (int i = 0; i < callers; ++i) {
        auto a = v == Variant::layer_draft ? layer_caller(until, env->ids[i], ops) : layer_kv_caller(until, env->ids[i], ops);
        fs.push_back(boost::asio::co_spawn(env->io, std::move(a), boost::asio::use_future));
      }
      for (auto& f : fs) f.get();
    }
    // Taken after the last caller has finished, so round trips that overran the deadline are
    // matched by the time they took.
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["ops_per_s"] = static_cast<double>(ops.load()) / secs;
  }
}

// Collects ops/s per variant and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Cuts the name at the first slash, so "layer_kv_get_put/0/..." and "layer_kv_get_put/1/..."
  // collect under "layer_kv_get_put". The base class still prints the usual console lines.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      name = name.substr(0, name.find('/'));
      auto it = r.counters.find("ops_per_s");
      if (it != r.counters.end()) results[name].push_back(it->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> results;
};

// Sorts its own copy. An even count gives the upper of the two middle values: 10, 20, 30, 40
// yields 30. A variant that a benchmark filter left out has no values and yields 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("MEETWISP_NATS_URL");
  if (url == nullptr) {
    std::fprintf(stderr, "MEETWISP_NATS_URL is not set (scripts/services env)\n");
    return 2;
  }
  if (const char* v = std::getenv("BENCH_IO_THREADS")) io_threads = std::atoi(v);
  // Text that isn't a number reads as 0 and is raised to 1, so each variant is registered at least
  // once.
  if (const char* v = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(v));
  std::size_t pool_threads = nats::BlockingPool::default_threads;
  if (const char* v = std::getenv("BENCH_POOL_THREADS")) pool_threads = static_cast<std::size_t>(std::atoi(v));
  Env e;
  env = &e;
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url) != NATS_OK) {
    std::fprintf(stderr, "cannot connect to %s\n", url);
    return 1;
  }
  // Runs when the last holder lets go, which may be the layer's objects rather than `e`.
  e.conn = std::shared_ptr<natsConnection>(nc, [](natsConnection* c) {
    natsConnection_Close(c);
    natsConnection_Destroy(c);
  });
  e.pool = std::make_shared<nats::BlockingPool>(pool_threads);
  e.js = nats::JetStream::make(e.conn, e.pool).value();
  // Keeps run() from returning while no coroutine is pending; it has to exist before the threads
  // start.
  auto work = boost::asio::make_work_guard(e.io);
  for (int i = 0; i < io_threads; ++i) e.threads.emplace_back([&] { e.io.run(); });
  const std::string bucket = fmt::format("bench_drafts_{}", ::getpid());
  nats::KeyValueConfig cfg{bucket, 600s, nats::Storage::memory, 1, 1};
  auto kv = boost::asio::co_spawn(e.io, e.js->create_key_value(cfg), boost::asio::use_future).get();
  if (!kv) {
    std::fprintf(stderr, "bucket: %s\n", kv.error().text.c_str());
    return 1;
  }
  e.kv = *kv;
  e.store = std::make_shared<server::AddOfferSessionRepository>(e.kv);
  jsCtx* js = nullptr;
  natsConnection_JetStream(&js, nc, nullptr);
  // Binds to the bucket that the layer has just created, so it must come after create_key_value.
  js_KeyValue(&e.raw_kv, js, bucket.c_str());
  for (int i = 0; i < callers; ++i) e.ids.push_back(session_id(i));

  // Interleaved, so that load from elsewhere on the machine hits both sides alike.
  for (int round = 0; round < rounds; ++round) {
    // A single iteration, because run_variant does its own timing. Real time is used since the
    // work happens on other threads, whose processor time the main thread's clock would miss.
    benchmark::RegisterBenchmark(fmt::format("layer_draft_get_update/{}", round).c_str(), run_variant, Variant::layer_draft)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("direct_draft_get_update/{}", round).c_str(), run_variant, Variant::direct_draft)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (int round = 0; round < rounds; ++round) {
    benchmark::RegisterBenchmark(fmt::format("layer_kv_get_put/{}", round).c_str(), run_variant, Variant::layer_kv)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("direct_kv_get_put/{}", round).c_str(), run_variant, Variant::direct_kv)
        ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
  }
  for (int round = 0; round < rounds; ++round) {
    benchmark::RegisterBenchmark(fmt::format("layer_ack_busy_pool/{}", round).c_str(), run_acks, true)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(fmt::format("direct_ack_busy_pool/{}", round).c_str(), run_acks, false)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // The ratio is layer over direct: 900 against 1000 ops/s prints 90.0 %. A missing direct figure
  // prints 0 instead of dividing by zero.
  auto report = [&](const char* layer, const char* direct, const char* what) {
    double l = median(reporter.results[layer]);
    double d = median(reporter.results[direct]);
    std::printf("%s, %d callers: layer %.0f ops/s, direct %.0f ops/s, ratio %.1f %%\n", what, callers, l, d,
                d > 0 ? 100.0 * l / d : 0.0);
  };
  report("layer_draft_get_update", "direct_draft_get_update", "draft get+update round trips");
  report("layer_kv_get_put", "direct_kv_get_put", "key-value get+put");
  report("layer_ack_busy_pool", "direct_ack_busy_pool", "acknowledgements beside draft callers");

  // Needs the io threads, so it comes before the context is stopped. The C handles go next, while
  // the connection is still open.
  boost::asio::co_spawn(e.io, e.js->delete_key_value(bucket), boost::asio::use_future).get();
  kvStore_Destroy(e.raw_kv);
  jsCtx_Destroy(js);
  work.reset();
  e.io.stop();
  for (auto& t : e.threads) t.join();
  // Released from the top layer down, after the io threads have been joined and can no longer use
  // them. The connection reference in `e` goes last, when main returns.
  e.store.reset();
  e.kv.reset();
  e.js.reset();
  e.pool.reset();
  return 0;
}
