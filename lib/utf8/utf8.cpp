/*
 * Checks and repairs UTF-8 through one shared step: sequence_at judges what starts at a position,
 * and valid and lossy walk the text by the counts it returns. One of length and bad is nonzero in
 * each result, so a walk moves forward or stops. count_scalars does without it and relies on
 * well-formed input.
 */
#include "lib/utf8/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace utf8 {

Sequence sequence_at(std::string_view bytes, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {.length = 1};
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogate
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // 0x80 to 0xC1 and 0xF5 to 0xFF: continuation bytes, leads of overlong two-byte forms, and
    // leads above U+10FFFF.
    return {.bad = 1, .bad_lead = true};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return {.bad = k, .truncated = true};
    const auto c = static_cast<unsigned char>(bytes[i + k]);
    // Only the second byte has the narrowed range. E2 82 41 fails at k = 2, so bad is 2 and the 41
    // is read again on its own.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {.bad = k};
  }
  return {.length = len};
}

bool valid(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t i = 0; i < size;) {
    // Whole documents (an answer's JSON) are checked, and they are mostly ASCII: skip it by words.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // A set top bit in one of the eight bytes means non-ASCII, whatever the machine's byte
      // order.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == size) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = sequence_at(bytes, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence s = sequence_at(bytes, i);
    if (s.length == 0) {
      out += "\xEF\xBF\xBD";
      i += s.bad;
    } else {
      out.append(bytes.substr(i, s.length));
      i += s.length;
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace utf8
