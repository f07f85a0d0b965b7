#pragma once
// A fuzz driver runs one input through a decoder. Every input must end in a result or a clean
// error; a crash, a sanitizer report or a broken invariant (fuzz_require) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

void fuzz_one(std::string_view input);
// Optional: set-up a driver does once, before the fuzzer's runs (the default does nothing).
void fuzz_prepare();

namespace fuzz {

// Aborts with the message, so that the fuzzer records the input as a crash.
[[noreturn]] void fail(std::string_view what);

inline void require(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// A small deterministic generator, seeded from the input, for choices such as chunk sizes.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // In [lo, hi].
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + next() % (hi - lo + 1); }

 private:
  std::uint64_t state_;
};

// The input split at the first NUL: the part before and the part after (empty without a NUL).
struct Split {
  std::string_view head, tail;
};
inline Split split_at_nul(std::string_view input) {
  auto nul = input.find('\0');
  if (nul == std::string_view::npos) return {input, {}};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

}  // namespace fuzz
