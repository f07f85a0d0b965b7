/*
 * Builds the caller of a geocoder request from a header value or the connection, together with its
 * cancellation slot.
 */
#include "geocode/caller.hpp"

namespace server::geocode {

Caller caller_of(http::Request& request, std::string_view ip_header) {
  Caller caller;
  if (auto value = request.header_value(ip_header)) {
    std::string_view last = *value;
    if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
    while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
    caller.client = std::string(last);
  }
  // Covers an absent header as well as one whose last part is blank, as in "a, ".
  if (caller.client.empty()) caller.client = request.peer_address();
  caller.cancel = request.hang_up_slot();
  return caller;
}

}  // namespace server::geocode
