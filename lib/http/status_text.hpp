#pragma once
// A status as error texts show it: its number and reason phrase.
#include <string>

namespace http {

// "503 Service Unavailable"; a number without a registered phrase shows "<unknown status code>".
std::string status_text(int status);

}  // namespace http
