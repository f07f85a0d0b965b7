/*
 * Passes ordinary records on and folds marked failures into runs, one per code and operation. A
 * logging thread enters through sink_it_, which writes the record or counts it; summaries leave
 * from there or from tick, which the ticker thread calls for runs that get no new failure. Both
 * share the run table and the sinks under the base sink's mutex: spdlog holds it around sink_it_,
 * while tick and the setters take it themselves, so sink_it_ must not call them.
 */
#include "lib/log/repeats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <stop_token>

namespace logging {
namespace {

// Runs past this many keys are written as they come rather than grow the table.
constexpr std::size_t max_runs = 256;
constexpr std::size_t max_error_bytes = 200;
// The causes of one run written as they stand; a run with more only counts the rest.
constexpr std::size_t max_written_causes = 8;

// The error in double quotes, control characters escaped, cut to a bounded length at a character
// boundary, so that the line stays UTF-8.
std::string quoted(std::string_view text) {
  // text[cut] is the first byte left out, and a continuation byte there moves the cut back: with a
  // three-byte character at bytes 198 to 200, it goes from 200 to 198.
  std::size_t cut = std::min(text.size(), max_error_bytes);
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out = "\"";
  for (const char c : text.substr(0, cut)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  if (cut < text.size()) out += "…";
  out += '"';
  return out;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

RepeatFilterSink::RepeatFilterSink(std::chrono::milliseconds interval, Clock clock, bool ticker)
    : interval_(interval), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (!ticker) return;
  ticker_ = std::jthread([this](std::stop_token stop) {
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    std::unique_lock wait_lock(wait_mutex);
    while (!stop.stop_requested()) {
      std::chrono::steady_clock::duration period;
      {
        std::lock_guard lock(mutex_);
        // A quarter of the interval, within bounds: 10 s gives 2.5 s, held to 1 s, and 100 ms
        // gives 25 ms. It is worked out anew each round so that set_interval takes hold.
        period = std::clamp<std::chrono::steady_clock::duration>(interval_ / 4, std::chrono::milliseconds(10),
                                                                 std::chrono::seconds(1));
      }
      wake.wait_for(wait_lock, stop, period, [] { return false; });
      tick();
    }
  });
}

RepeatFilterSink::~RepeatFilterSink() {
  // Joined before the lock is taken: the ticker may be waiting for that mutex in tick, and the
  // join would then not end.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
  std::lock_guard lock(mutex_);
  end_all();
}

void RepeatFilterSink::sink_it_(const spdlog::details::log_msg& msg) {
  // The marker is thread-local, so the sink has to run on the thread that called repeated.
  const Repeated* failure = detail::current_repeated;
  if (failure == nullptr) {
    dist_sink::sink_it_(msg);
    return;
  }
  std::string key = fmt::format("{} op={}", failure->code, failure->op);
  const auto now = clock_();
  auto found = runs_.find(key);
  if (found == runs_.end()) {
    if (runs_.size() < max_runs) {
      // The run keeps copies, since the views in msg and failure need not outlive this call.
      runs_.emplace(std::move(key), Run{std::string(msg.logger_name.data(), msg.logger_name.size()),
                                        msg.level,
                                        now,
                                        now,
                                        now,
                                        0,
                                        1,
                                        std::string(failure->error),
                                        {std::string(failure->error)}});
    }
    dist_sink::sink_it_(msg);
    return;
  }
  Run& run = found->second;
  ++run.total;
  run.last = now;
  run.level = std::max(run.level, msg.level);
  run.last_error.assign(failure->error);
  // A cause the run has not written yet says what changed: its line goes out as it stands.
  if (run.written.size() < max_written_causes && std::ranges::find(run.written, failure->error) == run.written.end()) {
    // This raises total but not count: errors 401, 401, 429, 401 write two lines and leave
    // count=2, total=4.
    run.written.emplace_back(failure->error);
    dist_sink::sink_it_(msg);
    return;
  }
  ++run.count;
  if (now - run.since >= interval_) write_count(found->first, run, now);
}

void RepeatFilterSink::tick() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  for (auto it = runs_.begin(); it != runs_.end();) {
    // Checked first, so that a quiet run's remaining count goes out in its last line alone.
    if (now - it->second.last >= interval_) {
      write_last(it->first, it->second);
      it = runs_.erase(it);
      continue;
    }
    if (it->second.count > 0 && now - it->second.since >= interval_) write_count(it->first, it->second, now);
    ++it;
  }
}

void RepeatFilterSink::set_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  end_all();
  interval_ = interval;
}

void RepeatFilterSink::replace_sinks(std::vector<spdlog::sink_ptr> sinks) {
  std::lock_guard lock(mutex_);
  end_all();
  sinks_ = std::move(sinks);
}

void RepeatFilterSink::write_count(const std::string& key, Run& run, std::chrono::steady_clock::time_point now) {
  write(run, fmt::format("{} count={} interval_s={:g} last_error={}", key, run.count, seconds(interval_),
                         quoted(run.last_error)));
  run.count = 0;
  run.since = now;
}

void RepeatFilterSink::write_last(const std::string& key, const Run& run) {
  if (run.total == 1) return;  // a lone failure: its own line said it all
  write(run, fmt::format("{} count={} total={} duration_s={:.1f} stopped=true last_error={}", key, run.count,
                         run.total, seconds(run.last - run.first), quoted(run.last_error)));
}

void RepeatFilterSink::write(const Run& run, const std::string& text) {
  // The base class's sink_it_ is named outright: the override would take the summary for another
  // failure while the marker is set, and log() would lock the held mutex again.
  const spdlog::details::log_msg msg(run.logger_name, run.level, text);
  dist_sink::sink_it_(msg);
}

void RepeatFilterSink::end_all() {
  for (const auto& [key, run] : runs_) write_last(key, run);
  runs_.clear();
}

}  // namespace logging
