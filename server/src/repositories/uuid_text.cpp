/*
 * Reads a UUID from its plain, hyphenated, braced or urn:uuid: text, or says what is wrong with
 * it. Positions in messages count from 1, after any prefix or brace is removed.
 */
#include "repositories/uuid_text.hpp"

#include <fmt/format.h>

namespace server {

std::expected<boost::uuids::uuid, std::string> parse_uuid(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  const bool hyphenated = s.size() == 36;
  if (!hyphenated && s.size() != 32)
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", s.size()));
  // Starts as zeros because the loop below ORs each half byte in.
  boost::uuids::uuid out{};
  std::size_t digit = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::unexpected(fmt::format("invalid group separator at {}: expected '-'", i + 1));
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else
      return std::unexpected(fmt::format("invalid character: expected [0-9a-fA-F-], found '{}' at {}", c, i + 1));
    // Two digits make one byte, the first in the upper half: "a7" gives 160, then 160 | 7 = 167.
    // Hyphens do not advance digit.
    out.data[digit / 2] = static_cast<std::uint8_t>(out.data[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return out;
}

}  // namespace server
