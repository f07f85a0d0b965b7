/*
 * Covers the way from a shutdown request to stopped servers. Ctrl+D on the terminal sends a
 * broadcast; server_shutdown_signal waits for it and triggers a GracefulStop, which must be the
 * same object that run_server was given. TaskHandle keeps a spawned task's outcome in shared,
 * locked state, so that a caller can wait for it with a time limit.
 */
#include "startup/shutdown.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "lib/log/log.hpp"
#include "lib/utf8/utf8.hpp"

namespace server {
namespace asio = boost::asio;

TaskHandle TaskHandle::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  // The handler holds its own reference to the state, so the handle may be dropped while the task
  // runs. The exception pointer is null when the task ended normally.
  asio::co_spawn(executor, std::move(task), [state = handle.state_](std::exception_ptr e) {
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->error = e;
  });
  return handle;
}

// Looks at the state about every 10 ms. With a limit of 25 ms the checks fall near 0, 10, 20 and
// 30 ms, and the last one times out. A timeout doesn't cancel the task, so it can be waited for
// again.
asio::awaitable<TaskHandle::Result> TaskHandle::wait_for(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The lock is released before the timer is awaited; held across it, the coroutine could
      // resume on another thread and unlock there.
      std::lock_guard lock(state_->mutex);
      if (state_->done) {
        if (!state_->error) co_return Result{Outcome::finished, {}};
        try {
          std::rethrow_exception(state_->error);
        } catch (const std::exception& e) {
          co_return Result{Outcome::failed, e.what()};
        } catch (...) {
          co_return Result{Outcome::failed, "task failed"};
        }
      }
    }
    // Checked after `done`, so even a limit of zero reports a task that has already finished.
    if (std::chrono::steady_clock::now() >= deadline) co_return Result{Outcome::timed_out, {}};
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(asio::use_awaitable);
  }
}

void start_stdin_shutdown_watcher(const runtime::BroadcastSender& shutdown) {
  auto log = logging::logger("server");
  // Input from /dev/null ends at once, which would otherwise count as Ctrl+D and stop the server
  // at start.
  if (!::isatty(0)) {
    log->info("Stdin is not a TTY; skipping interactive Ctrl+D shutdown handler.");
    return;
  }
  // The thread may block in read for the life of the process, so it is detached and owns copies of
  // the sender and logger.
  std::thread([sender = shutdown, log] {
    log->info("Starting Ctrl+D handler");
    std::string line;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(0, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log->error("Error reading from stdin: {}", std::strerror(errno));
        return;
      }
      // A terminal gives a zero read for Ctrl+D on an empty line; after typed text, Ctrl+D only
      // hands that text over.
      if (n == 0) break;
      // Lines are dropped as they end; what is left must still be UTF-8 once it is complete.
      line.append(buf, static_cast<std::size_t>(n));
      // A character can be split between two reads, so only complete lines are checked. After
      // "ab\ncd", "cd" stays for the next read. Invalid text ends the watcher without a shutdown.
      for (std::size_t nl; (nl = line.find('\n')) != std::string::npos;) {
        if (!utf8::valid(std::string_view(line).substr(0, nl + 1))) {
          log->error("Error reading from stdin: stream did not contain valid UTF-8");
          return;
        }
        line.erase(0, nl + 1);
      }
    }
    if (!utf8::valid(line)) {
      log->error("Error reading from stdin: stream did not contain valid UTF-8");
      return;
    }
    log->info("Ctrl+D received!");
    if (auto sent = sender.send(); !sent)
      log->error("Failed to send shutdown signal: {}", sent.error().text());
    else
      log->info("Shutdown signal sent successfully");
  }).detach();
}

asio::awaitable<void> server_shutdown_signal(runtime::BroadcastReceiver receiver, std::string prefix,
                                             std::shared_ptr<http::GracefulStop> stop) {
  auto log = logging::logger("server");
  log->info("{}erver waiting for shutdown signal", prefix.empty() ? "S" : prefix + "s");
  auto got = co_await receiver.async_recv();
  if (got)
    log->info("{}erver received shutdown signal, starting graceful shutdown", prefix.empty() ? "S" : prefix + "s");
  else
    log->error("{}erver shutdown receiver error: {}", prefix.empty() ? "S" : prefix + "s", got.error().text());
  // Reached on a receiver error too, so a lagged or closed channel still stops the server.
  stop->stop();
}

asio::awaitable<std::optional<std::string>> run_server(asio::ip::tcp::acceptor& acceptor, http::Handler handler,
                                                       http::ServerOptions options,
                                                       std::shared_ptr<http::GracefulStop> stop) {
  try {
    // Runs the server on the acceptor's executor, whichever one the caller uses. Its exceptions
    // resurface at this co_await and become the returned text; nullopt means a normal end.
    co_await asio::co_spawn(acceptor.get_executor(), http::serve(acceptor, std::move(handler), options, stop),
                            asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

}  // namespace server
