#pragma once
// Every log record of the process into a string while the object lives; the named targets log
// from `level` up meanwhile and at info afterwards.
#include <spdlog/sinks/ostream_sink.h>

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lib/log/log.hpp"

namespace test_support {

class CapturedLog {
 public:
  explicit CapturedLog(std::initializer_list<std::string> targets = {},
                       spdlog::level::level_enum level = spdlog::level::debug)
      : targets_(targets) {
    logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)});
    for (const auto& t : targets_) logging::logger(t)->set_level(level);
  }
  ~CapturedLog() {
    for (const auto& t : targets_) logging::logger(t)->set_level(spdlog::level::info);
    logging::set_sinks({});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const { return out_.str(); }

 private:
  std::vector<std::string> targets_;
  std::ostringstream out_;
};

}  // namespace test_support
