#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

TEST(Log, LevelsComeFromSpdlogLevelPerTarget) {
  ::unsetenv("SPDLOG_LEVEL");
  logging::install_from_env();
  std::ostringstream out;
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto a = logging::logger("test::plain");
  a->debug("hidden debug");
  a->info("shown info");
  a->warn("shown warn");
  a->error("shown error");
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find("[test::plain] [info] shown info"), std::string::npos);
  EXPECT_NE(out.str().find("shown warn"), std::string::npos);
  EXPECT_NE(out.str().find("shown error"), std::string::npos);

  ::setenv("SPDLOG_LEVEL", "warn,test::streams=debug", 1);
  logging::install_from_env();
  logging::set_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  out.str("");
  logging::logger("test::streams")->debug("streams debug");
  logging::logger("test::other")->info("other info");
  ::unsetenv("SPDLOG_LEVEL");
  EXPECT_NE(out.str().find("streams debug"), std::string::npos);
  EXPECT_EQ(out.str().find("other info"), std::string::npos);
  EXPECT_EQ(logging::logger("test::streams"), logging::logger("test::streams"));  // one logger per target
  logging::set_sinks({});
}

// Standard error that is no terminal: a warning goes out at once with the lines before it, in
// order, and a lone info line follows within the flush period.
TEST(Log, BufferedStandardErrorKeepsOrderAndFlushes) {
  const auto path = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
  const int saved = ::dup(STDERR_FILENO);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, STDERR_FILENO);
  ::setenv("SPDLOG_LEVEL", "info", 1);  // whatever an earlier test left
  ::unsetenv("SPDLOG_LOG_STYLE");
  logging::install_from_env();
  ::unsetenv("SPDLOG_LEVEL");
  auto read_all = [&] {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto log = logging::logger("test::buffered");
  log->info("first line");
  log->warn("second line");
  const std::string after_warn = read_all();
  log->info("third line");
  std::string later;
  for (int i = 0; i < 500 && later.find("third line") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    later = read_all();
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  logging::set_sinks({});
  std::filesystem::remove(path);
  const auto first = after_warn.find("[test::buffered] [info] first line");
  ASSERT_NE(first, std::string::npos) << after_warn;
  EXPECT_GT(after_warn.find("[test::buffered] [warning] second line"), first) << after_warn;
  EXPECT_NE(later.find("third line"), std::string::npos) << later;
}

// 100,000 identical store failures in 25 s on a clock of the test's own, with a second operation
// failing beside them: each run writes its first line as it stands, then a count line at most every
// 10 s, then a last line once it has been quiet for 10 s; first, counts and last add up.
TEST(Log, RepeatedFailuresAreCountedPerCodeAndOperation) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  auto filter = std::make_shared<logging::RepeatFilterSink>(10s, [&] { return now; }, false);
  filter->replace_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto log = std::make_shared<spdlog::logger>("test::repeats", filter);
  log->set_pattern("%l %v");

  const auto start = now;
  constexpr int gets = 100'000;
  for (int i = 0; i < gets; ++i) {
    now = start + 25s * i / gets;
    // The line names the session; the summary repeats only the error.
    logging::repeated(log, spdlog::level::warn, {"STORE_CALL_FAILED", "kv_get", "no responders"},
                      "STORE_CALL_FAILED op=kv_get error=\"no responders\" session=s-{}", i);
    if (i % 100 == 0) {
      logging::repeated(log, spdlog::level::warn, {"STORE_CALL_FAILED", "kv_put", "timeout"},
                        "STORE_CALL_FAILED op=kv_put error=\"timeout\" session=s-{}", i);
    }
    if (i == gets / 2) log->warn("NATS_DISCONNECTED reconnecting=true");
    if (i % 1000 == 0) filter->tick();
  }
  for (; now < start + 40s; now += 500ms) filter->tick();

  std::map<std::string, std::vector<std::string>> by_op;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    std::smatch op;
    if (std::regex_search(line, op, std::regex(" op=(\\w+)"))) by_op[op[1]].push_back(line);
  }
  const std::regex count_line(R"re(^warning STORE_CALL_FAILED op=\w+ count=(\d+) interval_s=10 last_error="(no responders|timeout)"$)re");
  const std::regex last_line(
      R"re(^warning STORE_CALL_FAILED op=\w+ count=(\d+) total=(\d+) duration_s=\d+\.\d stopped=true last_error="(no responders|timeout)"$)re");
  for (const auto& [op, expected] : std::map<std::string, long>{{"kv_get", gets}, {"kv_put", gets / 100}}) {
    const auto& got = by_op[op];
    ASSERT_GE(got.size(), 4u) << out.str();
    EXPECT_EQ(got.front(), "warning STORE_CALL_FAILED op=" + op + " error=\"" + (op == "kv_get" ? "no responders" : "timeout") +
                               "\" session=s-0");
    long counted = 1;
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(got[i], m, count_line)) << got[i];
      counted += std::stol(m[1]);
    }
    EXPECT_GE(got.size() - 2, 2u) << op;
    EXPECT_LE(got.size() - 2, 3u) << op;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got.back(), m, last_line)) << got.back();
    counted += std::stol(m[1]);
    EXPECT_EQ(counted, expected) << op;
    EXPECT_EQ(std::stol(m[2]), expected) << op;
  }
  EXPECT_EQ(out.str().find("session=s-1"), std::string::npos) << "only the first line of a run is written";
  EXPECT_NE(out.str().find("warning NATS_DISCONNECTED reconnecting=true\n"), std::string::npos);

  // The run has ended: the next failure is written again, as the first of a new run.
  out.str("");
  logging::repeated(log, spdlog::level::warn, {"STORE_CALL_FAILED", "kv_get", "no responders"},
                    "STORE_CALL_FAILED op=kv_get error=\"no responders\" session=s-again");
  EXPECT_EQ(out.str(), "warning STORE_CALL_FAILED op=kv_get error=\"no responders\" session=s-again\n");
  now += 11s;
  filter->tick();
  EXPECT_EQ(out.str().find("stopped"), std::string::npos) << "a lone failure needs no last line: " << out.str();
}

// A run whose cause changes (a refused key, then a rate limit) writes the new cause's line as it
// stands, once; a cause the run wrote already is only counted.
TEST(Log, ARunWritesEachNewCauseOnce) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  auto filter = std::make_shared<logging::RepeatFilterSink>(
      10s, [&] { return now; }, false);
  filter->replace_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto log = std::make_shared<spdlog::logger>("test::repeats_cause", filter);
  log->set_pattern("%v");
  for (const char* status : {"401 Unauthorized", "401 Unauthorized", "429 Too Many Requests", "429 Too Many Requests",
                             "401 Unauthorized", "429 Too Many Requests"}) {
    now += 100ms;
    logging::repeated(log, spdlog::level::err, {"GEOCODER_REQUEST_FAILED", "status", status},
                      "GEOCODER_REQUEST_FAILED status={}", status);
  }
  now += 11s;
  filter->tick();
  EXPECT_EQ(out.str(),
            "GEOCODER_REQUEST_FAILED status=401 Unauthorized\n"
            "GEOCODER_REQUEST_FAILED status=429 Too Many Requests\n"
            "GEOCODER_REQUEST_FAILED op=status count=4 total=6 duration_s=0.5 stopped=true "
            "last_error=\"429 Too Many Requests\"\n");
}

// A summary cuts a long error after 200 bytes, never inside a character.
TEST(Log, RepeatSummariesCutTheErrorAtACharacterBoundary) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{};
  std::ostringstream out;
  auto filter = std::make_shared<logging::RepeatFilterSink>(10s, [&] { return now; }, false);
  filter->replace_sinks({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)});
  auto log = std::make_shared<spdlog::logger>("test::repeats_cut", filter);
  log->set_pattern("%v");
  struct Case {
    std::string error;
    std::string kept;  // what the summary keeps before the ellipsis
  } cases[] = {
      {std::string(199, 'a') + "\xC3\xA9tude", std::string(199, 'a')},              // é would span bytes 200-201
      {std::string(198, 'a') + "\xE2\x82\xAC!", std::string(198, 'a')},            // € at 199-201
      {std::string(197, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(197, 'a')},   // 😀 at 198-201
      {std::string(196, 'a') + "\xF0\x9F\x98\x80" + "b", std::string(196, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    out.str("");
    for (int i = 0; i < 3; ++i) logging::repeated(log, spdlog::level::warn, {"CUT", "op", c.error}, "CUT op=op");
    now += 11s;
    filter->tick();
    const std::string text = out.str();
    EXPECT_NE(text.find("last_error=\"" + c.kept + "…\""), std::string::npos) << text;
    now += 30s;
    filter->tick();
  }
}

}  // namespace
