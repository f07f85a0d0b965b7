#pragma once
// Serving until shutdown and stopping in order: end of input on a terminal is the one trigger of a
// graceful stop; both servers stop accepting and finish their requests, then the workers are
// stopped and waited for, and only then is NATS drained.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/http/server.hpp"
#include "lib/runtime/broadcast.hpp"

namespace server {

// A spawned task whose end can be awaited with a time limit.
class TaskHandle {
 public:
  static TaskHandle spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

  enum class Outcome { finished, failed, timed_out };
  struct Result {
    Outcome outcome;
    std::string failure;  // for failed
  };
  boost::asio::awaitable<Result> wait_for(std::chrono::milliseconds limit) const;

 private:
  struct State {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
  };
  std::shared_ptr<State> state_;
};

// Starts the watcher of standard input when it is a terminal (on a thread of its own, so that no
// runtime thread blocks on the read); logs that there is none otherwise.
void start_stdin_shutdown_watcher(const runtime::BroadcastSender& shutdown);

// Waits for the shutdown broadcast on `receiver` (made before serving began), logs as the server
// named by `prefix` ("" for the page server, "App " for the UI server) and stops the server.
boost::asio::awaitable<void> server_shutdown_signal(runtime::BroadcastReceiver receiver, std::string prefix,
                                                    std::shared_ptr<http::GracefulStop> stop);

// Runs the server on its acceptor's strand; the text of what ended it with an error, if anything did.
boost::asio::awaitable<std::optional<std::string>> run_server(boost::asio::ip::tcp::acceptor& acceptor,
                                                              http::Handler handler, http::ServerOptions options,
                                                              std::shared_ptr<http::GracefulStop> stop);

}  // namespace server
