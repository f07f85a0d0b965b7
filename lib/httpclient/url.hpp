#pragma once
// Percent-encoding for the parts of request URLs.
#include <string>
#include <string_view>

namespace httpclient {

// Every byte but the unreserved A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash) as %XX, upper-case
// hex, over the UTF-8 bytes: "Köln Hbf" becomes "K%C3%B6ln%20Hbf".
std::string percent_encode(std::string_view text, bool keep_slash = false);

}  // namespace httpclient
