#include "lib/log/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "lib/log/repeats.hpp"

namespace logging {
namespace {

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

constexpr std::chrono::seconds default_repeat_interval{10};

// In front of the output sinks: every logger writes to it.
const std::shared_ptr<RepeatFilterSink>& repeat_filter() {
  static const auto f = [] {
    auto made = std::make_shared<RepeatFilterSink>(default_repeat_interval);
    made->replace_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
    return made;
  }();
  return f;
}

// Seconds from MEETWISP_LOG_REPEAT_S; unset, empty or not a number from 0.1 to a day: the default.
std::chrono::milliseconds repeat_interval_from_env() {
  const char* text = std::getenv("MEETWISP_LOG_REPEAT_S");
  if (text == nullptr || *text == '\0') return default_repeat_interval;
  char* end = nullptr;
  errno = 0;
  const double s = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !(s >= 0.1 && s <= 86400)) {
    std::fprintf(stderr, "MEETWISP_LOG_REPEAT_S=%s is not a number of seconds; using %lld\n", text,
                 static_cast<long long>(default_repeat_interval.count()));
    return default_repeat_interval;
  }
  return std::chrono::milliseconds(static_cast<long long>(s * 1000));
}

// Standard error without colour. A line per request would otherwise be a system call per request
// under the sink's lock: lines gather in a buffer that goes out in one write when it fills, at once
// for warnings and errors, every 100 ms, on a flush and when the sink goes.
class BufferedStderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BufferedStderrSink()
      : flusher_([this](std::stop_token stop) {
          std::mutex wait_mutex;
          std::condition_variable_any tick;
          std::unique_lock wait_lock(wait_mutex);
          while (!stop.stop_requested()) {
            tick.wait_for(wait_lock, stop, std::chrono::milliseconds(100), [] { return false; });
            flush();
          }
        }) {}
  ~BufferedStderrSink() override {
    flusher_.request_stop();
    flusher_.join();
    std::lock_guard lock(mutex_);
    write_out();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    pending_.append(formatted.data(), formatted.size());
    if (pending_.size() >= 32 * 1024 || msg.level >= spdlog::level::warn) write_out();
  }
  void flush_() override { write_out(); }

 private:
  void write_out() {
    std::size_t done = 0;
    while (done < pending_.size()) {
      const ssize_t n = ::write(STDERR_FILENO, pending_.data() + done, pending_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nowhere to write: the lines are dropped, as an unbuffered write would
      done += static_cast<std::size_t>(n);
    }
    pending_.clear();
  }

  std::string pending_;
  std::jthread flusher_;  // last: it starts once the rest is there
};

}  // namespace

void install_from_env() {
  auto mode = spdlog::color_mode::automatic;
  if (const char* style = std::getenv("SPDLOG_LOG_STYLE")) {
    const std::string_view s = style;
    if (s == "always") mode = spdlog::color_mode::always;
    if (s == "never") mode = spdlog::color_mode::never;
  }
  const bool colour = mode == spdlog::color_mode::always ||
                      (mode == spdlog::color_mode::automatic && spdlog::details::os::in_terminal(stderr) &&
                       spdlog::details::os::is_color_terminal());
  if (colour) {
    set_sinks({std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode)});
  } else {
    std::fflush(stderr);  // what was written before keeps its place
    set_sinks({std::make_shared<BufferedStderrSink>()});
  }
  set_repeat_interval(repeat_interval_from_env());
  std::lock_guard lock(mutex());
  spdlog::cfg::load_env_levels();
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  const std::string name(target);
  std::lock_guard lock(mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, repeat_filter());
  spdlog::initialize_logger(made);  // registers it and applies the level configured for its name
  return made;
}

void set_sinks(std::vector<spdlog::sink_ptr> replacement) {
  std::lock_guard lock(mutex());
  repeat_filter()->replace_sinks(std::move(replacement));
}

void set_repeat_interval(std::chrono::milliseconds interval) { repeat_filter()->set_interval(interval); }

}  // namespace logging
