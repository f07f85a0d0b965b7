#pragma once
// A storm of malformed HTTP requests, generated from a seed, and a client that fires them at a
// listener over many connections and sorts the answers.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace storm {

struct Probe {
  std::string bytes;
  // The request is framed well (complete header, honest length), so an answer is owed;
  // otherwise the server may also wait for more or close.
  bool owed = true;
  std::string kind;  // what was broken, for the report
};

struct Targets {
  std::string host = "127.0.0.1";
  std::vector<std::string> get_paths;   // pages and other GET routes
  std::vector<std::string> post_paths;  // form posts and server functions
};

std::vector<Probe> generate(std::uint64_t seed, std::size_t count, const Targets& targets);

struct Answer {
  int status = 0;  // 0: none came
  bool server_fn_error = false;  // the answer carries the server-function error header
  std::chrono::milliseconds took{0};
};

struct Outcome {
  std::map<int, std::size_t> statuses;  // count per status (0: no answer)
  std::vector<std::string> faults;      // owed answers that did not come, 5xx not allowed
};

// Sends every probe on a connection of its own, `parallel` at a time. An owed answer must come
// within `owed_wait`; for the others the client waits `other_wait`. `allowed_5xx` decides which
// 5xx answers are ones the listener gives on purpose.
Outcome fire(int port, const std::vector<Probe>& probes, int parallel, bool (*allowed_5xx)(const Probe&, const Answer&),
             std::chrono::milliseconds owed_wait = std::chrono::seconds(10),
             std::chrono::milliseconds other_wait = std::chrono::milliseconds(150));

// One request on a fresh connection; the answer's status (0: none within `wait`).
Answer exchange(int port, std::string_view bytes, std::chrono::milliseconds wait, bool owed = true);

// The resident memory of a process in KiB (from /proc).
long resident_kib(int pid);

}  // namespace storm
