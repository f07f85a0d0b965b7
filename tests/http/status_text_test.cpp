// Status texts of error messages: Beast's phrases, and a mark for numbers without one.
#include <gtest/gtest.h>

#include "lib/http/status_text.hpp"

namespace {

TEST(StatusText, StandardPhraseOrUnknown) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {303, "303 See Other"},
      {412, "412 Precondition Failed"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {507, "507 Insufficient Storage"},
      {511, "511 Network Authentication Required"},
      // Beast has no phrase for these, or only nginx's unregistered one.
      {103, "103 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {444, "444 <unknown status code>"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {-1, "-1 <unknown status code>"},
      {1000, "1000 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(http::status_text(status), text) << status;
}

}  // namespace
