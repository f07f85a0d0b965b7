#pragma once
// UTF-8 checks shared by the readers of outside text (environment, files, form bodies, JSON).
#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// What starts at bytes[i] (i < bytes.size()).
struct Sequence {
  std::size_t length = 0;  // bytes of the well-formed sequence; 0 when ill-formed
  std::size_t bad = 0;     // when ill-formed: bytes of the maximal ill-formed subpart (1 to 3)
  bool bad_lead = false;   // when ill-formed: bytes[i] itself starts no sequence
  bool truncated = false;  // when ill-formed: the text ends inside a sequence that was well-formed so far
};

// Decodes the sequence at bytes[i]: no overlong forms, no surrogates, at most U+10FFFF.
Sequence sequence_at(std::string_view bytes, std::size_t i);

// True when the bytes are well-formed UTF-8.
bool valid(std::string_view bytes);

// The text with each maximal ill-formed subpart replaced by one U+FFFD.
std::string lossy(std::string_view bytes);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_scalars(std::string_view text);

}  // namespace utf8
