#pragma once
// Failures that one request or one job can repeat many thousand times a second while a service is
// down. The first of a run is written as it stands, and so is the first of each other cause
// (`error`) the run meets (401, then 429); the rest are counted per code and operation,
// and a summary line goes out at most once per interval:
//   STORE_CALL_FAILED op=kv_get count=51234 interval_s=10 last_error="…"
// When a run has been quiet for an interval, its last line gives the rest of the count, the run's
// total and how long it lasted (first to last failure), and the next failure starts a new run:
//   STORE_CALL_FAILED op=kv_get count=812 total=1959856 duration_s=300.2 stopped=true last_error="…"
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace logging {

// What keys a repeated failure. `error` is the short text a summary line repeats as last_error:
// an error's own text, never a request's data or a secret.
struct Repeated {
  std::string_view code;
  std::string_view op;
  std::string_view error;
};

namespace detail {
inline thread_local const Repeated* current_repeated = nullptr;
struct RepeatedScope {
  explicit RepeatedScope(const Repeated& r) : previous(std::exchange(current_repeated, &r)) {}
  ~RepeatedScope() { current_repeated = previous; }
  RepeatedScope(const RepeatedScope&) = delete;
  RepeatedScope& operator=(const RepeatedScope&) = delete;
  const Repeated* previous;
};
}  // namespace detail

// Writes the line through `log` marked as a repeated failure: the sink in front of the output
// sinks (RepeatFilterSink) counts it instead of writing it while its run goes on.
template <typename... Args>
void repeated(const std::shared_ptr<spdlog::logger>& log, spdlog::level::level_enum level, const Repeated& failure,
              fmt::format_string<Args...> text, Args&&... args) {
  if (!log->should_log(level)) return;
  const detail::RepeatedScope scope(failure);
  log->log(level, text, std::forward<Args>(args)...);
}

// The interval of the summaries, for every logger (install_from_env reads it from
// MEETWISP_LOG_REPEAT_S); open runs end first, with their last line.
void set_repeat_interval(std::chrono::milliseconds interval);

// A sink in front of other sinks: records marked by `repeated` are counted, every other record
// passes unchanged. A thread writes the summaries that fall due while nothing is logged; without
// it (tests with a clock of their own) tick() does.
class RepeatFilterSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RepeatFilterSink(std::chrono::milliseconds interval, Clock clock = {}, bool ticker = true);
  ~RepeatFilterSink() override;

  // Writes the summaries that are due.
  void tick();
  // Ends every run (its last line goes to the sinks it ran on), then counts with the new interval.
  void set_interval(std::chrono::milliseconds interval);
  // Ends every run, then writes to the new sinks.
  void replace_sinks(std::vector<spdlog::sink_ptr> sinks);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;

 private:
  struct Run {
    std::string logger_name;
    spdlog::level::level_enum level;
    std::chrono::steady_clock::time_point first, since, last;
    std::size_t count = 0;  // since the last line
    std::size_t total = 1;  // the first one included
    std::string last_error;
    std::vector<std::string> written;  // the causes whose line the run wrote (bounded)
  };
  void write_count(const std::string& key, Run& run, std::chrono::steady_clock::time_point now);
  void write_last(const std::string& key, const Run& run);
  void write(const Run& run, const std::string& text);
  void end_all();

  std::chrono::steady_clock::duration interval_;
  Clock clock_;
  std::map<std::string, Run, std::less<>> runs_;  // "CODE op=NAME"
  std::jthread ticker_;  // last: it starts once the rest is there
};

}  // namespace logging
