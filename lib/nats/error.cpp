/*
 * Turns a client status into an Error, taking the library's last-error detail where it fits and
 * the fixed status text otherwise. That detail is kept per thread, so from_status belongs on the
 * thread of the failed call, before other client calls there.
 */
#include "lib/nats/error.hpp"

#include <string_view>

// Exported by the client library but missing from its header.
extern "C" void nats_clearLastError(void);

namespace nats {

void detail::clear_last_error() { nats_clearLastError(); }

namespace {
bool connection_status(natsStatus s) {
  switch (s) {
    case NATS_IO_ERROR:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_STALE_CONNECTION:
    case NATS_SYS_ERROR:
    case NATS_SSL_ERROR:
    case NATS_NOT_YET_CONNECTED:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool Error::connection_failure() const { return connection_status(status); }

Error Error::from_status(natsStatus status, int js_code) {
  Error e;
  e.status = status;
  e.js_code = js_code;
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  std::string_view status_text = natsStatus_GetText(status);
  // A detail left by a call with a different status is ignored.
  if (detail != nullptr && *detail != '\0' && last == status) {
    std::string_view d = detail;
    // The client puts its own source position in front: "(kv.c:123): text".
    if (d.starts_with('(')) {
      // In the example the marker is found at 9, so 12 characters go and "text" stays.
      if (auto end = d.find("): "); end != std::string_view::npos) d.remove_prefix(end + 3);
    }
    if (connection_status(status) && d != status_text) {
      e.text = std::string(status_text);
      e.detail = std::string(d);
    } else {
      e.text = std::string(d);
    }
  } else {
    e.text = std::string(status_text);
  }
  // A code of 0 adds nothing, and digits already in the text are not repeated.
  if (js_code != 0 && e.text.find(std::to_string(js_code)) == std::string::npos) {
    e.text += " (error code " + std::to_string(js_code) + ")";
  }
  return e;
}

}  // namespace nats
