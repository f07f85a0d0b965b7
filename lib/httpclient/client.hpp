#pragma once
// HTTP client on libcurl's multi interface driven by Asio: curl's sockets and timer become Asio
// waits on one strand, so a request never blocks an I/O thread. One Client carries any number of
// concurrent requests and keeps curl's connection cache between them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;  // http or https only
  std::vector<Header> headers;
  std::string body;
  // Bounds the whole exchange, connecting included. Every request has one.
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_response_bytes = std::size_t{64} << 20;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // of the final answer, in the order received
  std::string body;             // decoded when the server compressed it

  // The first header of that name (case-insensitive), or null.
  const std::string* header(std::string_view name) const;
  bool success() const { return status >= 200 && status < 300; }
};

struct Error {
  enum class Kind {
    invalid_request,  // the URL or a header cannot be sent as given
    resolve,          // the host name is unknown
    refused,          // nothing accepted the connection
    timeout,          // the request's time-out ran out
    cut,              // the peer closed or reset the connection before the answer was complete
    tls,              // handshake failed or the peer's certificate did not verify
    too_large,        // the answer's body exceeds max_response_bytes
    status,           // an answer outside 200-299 (only from require_success)
    transport,        // any other failure of the exchange
    cancelled,        // the caller's cancellation signal ended the request
  };
  Kind kind = Kind::transport;
  // Never holds the URL: query strings may carry keys.
  std::string message;
  // The answer's status when one arrived before the failure, else 0.
  int status = 0;

  std::string text() const;  // "timeout: ..."
};

std::string_view kind_name(Error::Kind kind);

template <class T>
using Result = std::expected<T, Error>;

// Turns an answer outside 200-299 into an Error of kind status.
Result<Response> require_success(Result<Response> result);

// An answer outside 200-299, also one whose body broke off after its head: the services' clients
// report it as the status it is, not as a failure of the exchange.
struct StatusFailure {
  int status = 0;
  std::optional<std::string> body;  // absent when the body did not arrive whole

  std::string body_or(std::string_view unreadable) const { return body ? *body : std::string(unreadable); }
};

// The status failure of an exchange; none for a 2xx answer, for a failure before a final status
// arrived, and for one after a 2xx head (see body_failed).
std::optional<StatusFailure> status_failure(const Result<Response>& result);

// The head said 200-299 but the body did not arrive whole.
bool body_failed(const Error& error);

struct ClientOptions {
  // Trust anchors for TLS (PEM file); the system store when absent. Verification is always on.
  std::optional<std::string> ca_file;
};

class Client {
 public:
  explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and completes with its answer (whatever the status) or the failure. A
  // cancellation signal of the awaiting operation (e.g. the loser of `||`) ends it at once.
  boost::asio::awaitable<Result<Response>> send(Request request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpclient
