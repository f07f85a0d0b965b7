/*
 * Gives tests a NATS connection, fresh names, the sequences behind a JetStream message, a threaded
 * io_context and a nats-server child process. PrivateServer picks its port and store folder once,
 * and start() and stop() or kill() then take turns on them, with pid_ telling whether a child is
 * running. Failures are thrown as std::runtime_error, so a test ends at the helper that failed.
 */
#include "tests/nats/support.hpp"
#include "lib/nats/connection.hpp"
#include "tests/support/ports.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


namespace nats_test {

std::shared_ptr<natsConnection> connect(const std::string& url) {
  nats::ConnectOptions options;
  options.servers = {url};
  options.reconnect = {std::chrono::milliseconds(50), std::chrono::milliseconds(200), 0.25};
  auto conn = nats::connect(options);
  if (!conn) throw std::runtime_error("cannot connect to " + url + ": " + conn.error().text);
  return std::move(*conn);
}

std::string unique_name(const std::string& prefix) {
  // The counter separates names within one process, the pid separates processes running together,
  // and the random part covers a pid used again later, as in "store_4711_0_52817".
  static std::atomic<int> counter{0};
  std::random_device rd;
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

Delivery delivery_of(const nats::Message& message) {
  // $JS.ACK.<stream>.<consumer>.<delivered>.<stream seq>.<consumer seq>.<time>.<pending>, or with
  // <domain>.<account hash> after ACK and a trailing token in the newer form.
  std::vector<std::string> tokens;
  std::string_view reply = message.reply();
  for (std::size_t start = 0;;) {
    const std::size_t dot = reply.find('.', start);
    tokens.emplace_back(reply.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Both forms put the stream sequence right after the delivery count: index 5 of 9 tokens, index
  // 7 once two more stand after ACK. Any other shape, such as 10 tokens or an empty reply, leaves
  // 0 and throws before tokens[1] is read.
  std::size_t at = 0;
  if (tokens.size() == 9) at = 5;
  else if (tokens.size() >= 11) at = 7;
  if (at == 0 || tokens[0] != "$JS" || tokens[1] != "ACK")
    throw std::runtime_error("not a JetStream acknowledgement subject: " + std::string(reply));
  return Delivery{std::stoull(tokens[at]), std::stoull(tokens[at + 1])};
}

Runtime::Runtime(int threads) {
  // Each thread's lambda holds a copy of the guard, so run() keeps waiting for work after this
  // constructor returns.
  auto guard = std::make_shared<decltype(boost::asio::make_work_guard(io_))>(boost::asio::make_work_guard(io_));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this, guard] { io_.run(); });
}

Runtime::~Runtime() {
  // The guard keeps run() from ending by itself, so stop() must come before the joins.
  io_.stop();
  for (auto& t : threads_) t.join();
}

using test_support::free_port;
using test_support::port_open;

PrivateServer::PrivateServer() {
  port_ = free_port();
  dir_ = std::filesystem::temp_directory_path() / unique_name("nats-test-store");
  std::filesystem::create_directories(dir_);
  start();
}

PrivateServer::~PrivateServer() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void PrivateServer::start() {
  if (pid_ > 0) return;
  std::string port = std::to_string(port_);
  std::string dir = dir_.string();
  std::vector<std::string> args{"nats-server", "-js", "-a", "127.0.0.1", "-p", port, "-sd", dir};
  std::vector<char*> argv;
  // These pointers lead into args, which must not change or go before execvp. Both vectors are
  // built before the fork, so the child allocates nothing.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start nats-server");
  if (pid == 0) {
    // The server goes when the test process goes, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("nats-server", argv.data());
    ::_exit(127);
  }
  // Stored before the wait, so that stop() can still end a server that was too slow to listen. The
  // wait lasts about 10 seconds: 200 tries, 50 ms apart.
  pid_ = pid;
  for (int i = 0; i < 200; ++i) {
    if (port_open(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("nats-server did not listen on port " + port);
}

void PrivateServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The child has been reaped by now; -1 lets start() launch a new one.
  pid_ = -1;
}

void PrivateServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace nats_test
