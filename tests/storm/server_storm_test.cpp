// The storm against the built server: both listeners of one process, run against the local
// services, each take at least 10,000 malformed requests; the process must keep answering, give
// its memory back, report nothing from its sanitizers and stop cleanly at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/server_functions/mechanism.hpp"
#include "tests/storm/storm.hpp"
#include "tests/support/ports.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string env_or(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// The server in a folder of its own (the committed configuration, NATS and ports of this run),
// on a terminal, so that end of input stops it in order.
class ServerProcess {
 public:
  ServerProcess() {
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-storm-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "config");
    std::ifstream in("config/app.yml");
    std::stringstream yaml;
    yaml << in.rdbuf();
    std::string text = yaml.str();
    const std::string from = "nats_nodes: [nats://127.0.0.1:54222]";
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), "nats_nodes: [" + env_or("MEETWISP_NATS_URL") + "]");
    std::ofstream(root_ / "config/app.yml") << text;
    fs::copy_file("config/dev-clerk-public.pem", root_ / "config/dev-clerk-public.pem");

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string upper = entry.substr(0, 8);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper == "VORLAN__" || entry.starts_with("SPDLOG_LEVEL=") || entry.starts_with("ASAN_OPTIONS=") ||
          entry.starts_with("MEETWISP_UI_"))
        continue;
      env.push_back(entry);
    }
    env.push_back("VORLAN__SERVER_CONFIG__PORT=" + std::to_string(page));
    env.push_back("VORLAN__DATABASE_CONFIG__PORT=" + env_or("MEETWISP_PG_PORT", "1"));
    env.push_back("VORLAN__IP2LOC_DB_PATH=" + fs::absolute("data/ip2location-dev.bin").string());
    env.push_back("MEETWISP_UI_SITE_ADDR=127.0.0.1:" + std::to_string(ui));
    env.push_back("MEETWISP_UI_SITE_ROOT=" + fs::absolute("target/site").string());
    env.push_back("SPDLOG_LEVEL=info");  // the ready lines are info lines
    // The stand-in is no hosted geocoder: the storm is not throttled by the bound made for one.
    env.push_back("MEETWISP_GEOCODER_CALLS_PER_SECOND=100000");
    env.push_back("MEETWISP_GEOCODER_CALLS_IN_FLIGHT=1024");
    // A small quarantine handed back to the system soon, so that resident memory means live memory.
    env.push_back("ASAN_OPTIONS=" + env_or("ASAN_OPTIONS", "detect_leaks=1") +
                  ":quarantine_size_mb=16:allocator_release_to_os_interval_ms=200");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = env_or("MEETWISP_SERVER_BIN", MEETWISP_SERVER_BUILD_BIN);
    char* argv[] = {bin.data(), nullptr};

    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    int slave = -1;
    EXPECT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      ::dup2(slave, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      if (::chdir(root_.c_str()) != 0) ::_exit(120);
      ::execve(argv[0], argv, envp.data());
      ::_exit(121);
    }
    ::close(err[1]);
    ::close(slave);
    reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mutex_);
        err_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  bool wait_ready(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (err_.find("App server waiting for shutdown signal") != std::string::npos &&
            err_.find("Server waiting for shutdown signal") != std::string::npos)
          return true;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Ctrl+D, then the exit status (-1 and a kill when it does not end in time).
  int stop(std::chrono::seconds limit) {
    EXPECT_EQ(::write(master_, "\x04", 1), 1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reader_.join();
        return status;
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  std::string err() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  int pid() const { return pid_; }

  const int page = test_support::free_port();
  const int ui = test_support::free_port();

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int master_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string err_;
};

// Answers with 5xx that the listeners give on purpose: a server function's failure (with its
// error header) and an unhealthy health check.
bool intended_5xx(const storm::Probe& probe, const storm::Answer& answer) {
  if (answer.status == 500 && answer.server_fn_error) return true;
  return answer.status == 503 && probe.bytes.find(" /health") != std::string::npos;
}

std::string summary(const storm::Outcome& outcome) {
  std::string out = "answers (status:count):";
  for (const auto& [status, n] : outcome.statuses) out += " " + std::to_string(status) + ":" + std::to_string(n);
  for (std::size_t i = 0; i < outcome.faults.size() && i < 20; ++i) out += "\n  " + outcome.faults[i];
  return out;
}

}  // namespace

TEST(ServerStorm, BothListenersSurviveTenThousandBadRequestsEach) {
  if (env_or("MEETWISP_NATS_URL").empty() || env_or("MEETWISP_PG_PORT").empty())
    GTEST_FAIL() << "start the services first (scripts/services start; eval \"$(scripts/services env)\")";
  ServerProcess server;
  ASSERT_TRUE(server.wait_ready(120s)) << server.err();

  storm::Targets page;
  page.get_paths = {"/", "/en", "/es/index.html", "/xx/index.html", "/health", "/static/", "/static/../config/app.yml",
                    "/en/auth-clerk.html", "/en/auth-status.html", "/admin/admin.html", "/adm-auth.html",
                    "/en/DE/Bavaria/Munich/index.html", "/pt/DE/Bavaria/Munich/index.html?location=48.1,11.5",
                    "/en/add-offer.html"};
  page.post_paths = {"/adm-auth.html", "/en/add-offer.html", "/en/DE/Bavaria/Munich/add-offer.html", "/en/logged_in.html", "/"};
  storm::Targets ui;
  ui.get_paths = {"/health", "/", "/pkg/app.js", "/../config/app.yml", "/nothing/here"};
  for (const auto& entry : common::server_functions::registry()) ui.post_paths.emplace_back(entry.path);
  ui.post_paths.emplace_back("/api/not_a_function");

  const std::string home = "GET /en/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
  const std::string user = "POST /api/get_user6526288490712066336 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";

  // A first round settles caches and pools; memory is measured from its end.
  (void)storm::fire(server.page, storm::generate(7, 300, page), 12, intended_5xx);
  (void)storm::fire(server.ui, storm::generate(8, 300, ui), 12, intended_5xx);
  const long before = storm::resident_kib(server.pid());

  for (auto [port, targets, seed, name] : {std::tuple{server.page, &page, 1216u, "page"}, std::tuple{server.ui, &ui, 1217u, "ui"}}) {
    const auto outcome = storm::fire(port, storm::generate(seed, 10000, *targets), 12, intended_5xx);
    std::cout << name << " listener " << summary(outcome) << "\n";
    EXPECT_TRUE(outcome.faults.empty()) << name << " listener: " << outcome.faults.size() << " faults; " << summary(outcome);
  }

  for (auto [port, request, want] : {std::tuple{server.page, &home, 200}, std::tuple{server.ui, &user, 200}}) {
    // A request held up by what the storm left behind would wait for the idle limit (30 s) to clear it.
    const auto answer = storm::exchange(port, *request, 20s);
    EXPECT_EQ(answer.status, want) << "a normal request waited after the storm: " << *request;
  }

  long after = storm::resident_kib(server.pid());
  for (int i = 0; i < 50 && after > before + 64 * 1024; ++i) {
    std::this_thread::sleep_for(200ms);
    after = storm::resident_kib(server.pid());
  }
  std::cout << "resident memory: " << before << " KiB after the first round, " << after << " KiB after the storm\n";
  EXPECT_LT(after, before + 64 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";

  const int status = server.stop(60s);
  const std::string err = server.err();
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << err.substr(0, 4000);
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err.substr(err.find(report), 4000);
}
