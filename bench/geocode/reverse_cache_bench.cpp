// The process's cache of reverse lookups: a hit and an insert that evicts, in ns per operation,
// and the heap the cache holds at its bounds beside the bytes it charges its entries. The heap is
// counted by the usable sizes of mimalloc, the server's allocator, linked here as there.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "geocode/reverse_cache.hpp"

namespace {
std::atomic<long long> live_bytes{0};
}

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using server::geocode::ReverseGeocodeCache;
using server::geocode::ReverseGeocodeResult;

// Names longer than the strings' inline buffer, as real answers often are.
const ReverseGeocodeResult place{"Bundesrepublik Deutschland", "de", "Berlin-Charlottenburg", "Landkreis Charlottenburg"};

double point(int i) { return 52.0 + i * 1e-6; }

void BM_Hit(benchmark::State& state) {
  ReverseGeocodeCache cache;
  for (int i = 0; i < 8192; ++i) cache.insert("en", point(i), 13.4, place);
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.find("en", point(i), 13.4));
    i = (i + 1) & 8191;
  }
}
BENCHMARK(BM_Hit);

void BM_Miss(benchmark::State& state) {
  ReverseGeocodeCache cache;
  for (int i = 0; i < 8192; ++i) cache.insert("en", point(i), 13.4, place);
  for (auto _ : state) benchmark::DoNotOptimize(cache.find("en", 1.0, 1.0));
}
BENCHMARK(BM_Miss);

void BM_InsertEvicting(benchmark::State& state) {
  ReverseGeocodeCache cache;
  int i = 0;
  for (int k = 0; k < 8192; ++k) cache.insert("en", point(i++), 13.4, place);
  for (auto _ : state) cache.insert("en", point(i++), 13.4, place);
}
BENCHMARK(BM_InsertEvicting);

// Fills a cache with `inserts` answers and prints what it charges beside what it holds.
void report(const char* what, const std::string& lang, const ReverseGeocodeResult& answer, int inserts) {
  const long long before = live_bytes.load();
  {
    ReverseGeocodeCache cache;
    for (int i = 0; i < inserts; ++i) cache.insert(lang, point(i), 13.4, answer);
    const long long held = live_bytes.load() - before;
    std::printf("%s: %zu entries, %zu bytes charged, %lld bytes on the heap (%.0f a entry, %.2f x the charge)\n",
                what, cache.size(), cache.bytes(), held, double(held) / double(cache.size()),
                double(held) / double(cache.bytes()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ReverseGeocodeCache::Limits bound;
  std::printf("bound: %zu entries, %zu bytes; heap counted by the allocator's usable sizes\n", bound.max_entries,
              bound.max_bytes);
  // Every text within the strings' own buffer: the fixed cost of an entry.
  report("at the entry bound (short texts, none on the heap)", "en", {"Deutschland", "de", "Berlin", "Mitte"}, 20000);
  report("at the entry bound (answers of real size)", "en", place, 20000);
  report("at the byte bound (1 KiB language texts)", std::string(1024, 'x'), place, 20000);
  report("at the byte bound (1000-byte texts)", "en",
         {std::string(1000, 'c'), "de", std::string(1000, 't'), std::string(1000, 'k')}, 20000);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
