#pragma once
// Failure of a NATS client call, kept as a value.
#include <nats/nats.h>

#include <string>

namespace nats {

struct Error {
  natsStatus status = NATS_ERR;
  // JetStream API error code from the server's answer, 0 when there was none.
  int js_code = 0;
  // The client's own text: its last-error detail when it gave one, else the status text. For a
  // failure of the connection itself (closed, disconnected, an I/O or TLS error) only the status
  // text: the detail there speaks of sockets ("send error: 32"), which callers must not pass on.
  std::string text;
  // The awaiting operation was cancelled; the client call may still finish in the background.
  bool cancelled = false;
  // The client's last-error detail when `text` is not it, for logs; else empty.
  std::string detail;

  bool timed_out() const { return status == NATS_TIMEOUT; }
  bool not_found() const { return status == NATS_NOT_FOUND; }

  static Error cancelled_error() { return Error{NATS_ERR, 0, "Operation cancelled", true, {}}; }
  static Error invalid_argument(std::string text) { return Error{NATS_INVALID_ARG, 0, std::move(text), false, {}}; }

  // The status is about the connection, not about the call: closed, disconnected, no server, I/O.
  bool connection_failure() const;

  // Builds the error of a failed call. Must run on the thread that made the call: the client keeps
  // its last-error detail per thread.
  static Error from_status(natsStatus status, int js_code = 0);
};

namespace detail {
// Forgets the calling thread's last-error detail, so that a later failure does not show a stale one.
void clear_last_error();
}  // namespace detail

}  // namespace nats
