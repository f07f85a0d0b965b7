/*
 * Escapes text by finding the next byte that needs replacing, appending the untouched run before
 * it whole, then the replacement. A scan type tells the shared search where to stop. Its table and
 * its sixteen-byte mask must name the same bytes: the mask handles full blocks, while the table
 * handles the shorter tail, or the whole text without SSE2.
 */
#include "lib/http/escape.hpp"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {
namespace {

constexpr char hex_digits[] = "0123456789ABCDEF";

// The unsigned parameter keeps the shift from going negative for bytes above 0x7F, so 0xC3 gives
// "%C3".
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(hex_digits[c >> 4]);
  out.push_back(hex_digits[c & 15]);
}

// Byte tables: which bytes pass unchanged.
using ByteSet = std::array<bool, 256>;

// '%' is not kept, so input that is already encoded is encoded again: "%20" becomes "%2520".
constexpr ByteSet segment_bytes = [] {
  ByteSet keep{};
  for (int c = 0x20; c < 0x7F; ++c) keep[c] = true;
  for (unsigned char c : std::string_view(" \"#%/<>?`{}")) keep[c] = false;
  return keep;
}();

constexpr ByteSet query_value_bytes = [] {
  ByteSet keep{};
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  for (unsigned char c : std::string_view("-._~")) keep[c] = true;
  return keep;
}();

constexpr ByteSet html_special_bytes = [] {
  ByteSet s{};
  for (unsigned char c : std::string_view("\"&<>")) s[c] = true;
  return s;
}();

constexpr ByteSet complement(const ByteSet& s) {
  ByteSet c{};
  for (std::size_t i = 0; i < s.size(); ++i) c[i] = !s[i];
  return c;
}

#if defined(__SSE2__)
// Lanes whose byte lies in [lo, lo + n).
inline __m128i in_range(__m128i v, char lo, int n) {
  // SSE2 compares bytes as signed only. Subtracting lo wraps lower bytes round to large values,
  // and flipping the top bit makes signed order match unsigned order. For 'A' and 26, 'C' becomes
  // 2, then -126, which is below -102 and matches; '@' becomes 255, then 127, and does not.
  const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(lo)), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(n - 128)));
}
inline __m128i equal(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline unsigned lanes(__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
#endif

// Each scan names the bytes it stops at, as a table and, where the processor has it, as a
// sixteen-byte test that gives the mask of those bytes.
struct QueryValueScan {
  static constexpr ByteSet stops = complement(query_value_bytes);
#if defined(__SSE2__)
  static unsigned mask(__m128i v) {
    const __m128i keep = _mm_or_si128(
        _mm_or_si128(in_range(v, 'A', 26), in_range(v, 'a', 26)),
        _mm_or_si128(_mm_or_si128(in_range(v, '0', 10), equal(v, '-')),
                     _mm_or_si128(_mm_or_si128(equal(v, '.'), equal(v, '_')), equal(v, '~'))));
    // The inversion also sets the bits above the sixteen lanes; left in, they would report a stop
    // in a block that has none.
    return ~lanes(keep) & 0xFFFFu;
  }
#endif
};

struct SegmentScan {
  static constexpr ByteSet stops = complement(segment_bytes);
#if defined(__SSE2__)
  static unsigned mask(__m128i v) {
    __m128i drop = _mm_or_si128(_mm_or_si128(equal(v, ' '), equal(v, '"')), _mm_or_si128(equal(v, '#'), equal(v, '%')));
    drop = _mm_or_si128(drop, _mm_or_si128(_mm_or_si128(equal(v, '/'), equal(v, '<')), _mm_or_si128(equal(v, '>'), equal(v, '?'))));
    drop = _mm_or_si128(drop, _mm_or_si128(_mm_or_si128(equal(v, '`'), equal(v, '{')), equal(v, '}')));
    // The range covers 0x20 to 0x7E, so control bytes, 0x7F and everything above stop the scan
    // along with the dropped characters.
    return (~lanes(in_range(v, 0x20, 0x5F)) | lanes(drop)) & 0xFFFFu;
  }
#endif
};

struct HtmlSpecialScan {
  static constexpr ByteSet stops = html_special_bytes;
#if defined(__SSE2__)
  static unsigned mask(__m128i v) {
    return lanes(_mm_or_si128(_mm_or_si128(equal(v, '"'), equal(v, '&')), _mm_or_si128(equal(v, '<'), equal(v, '>'))));
  }
#endif
};

// The position of the first byte at or after `from` that the scan stops at, or the text's size.
template <class Scan>
std::size_t next_stop(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  // Only whole blocks inside the text are loaded, so no read passes its end.
  for (; i + 16 <= text.size(); i += 16) {
    const unsigned mask = Scan::mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)));
    // The lowest set bit is the earliest byte. The zero test must come first, as the count is
    // undefined for 0.
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i)
    if (Scan::stops[static_cast<unsigned char>(text[i])]) return i;
  return text.size();
}

// The value must not view out's own buffer, since appending may reallocate it. For "a b", the scan
// stops at 1, "a" and "%20" are appended, run becomes 2, and the last append adds "b".
template <class Scan>
void append_encoded(std::string& out, std::string_view value) {
  std::size_t run = 0;
  for (std::size_t i = next_stop<Scan>(value, 0); i < value.size(); i = next_stop<Scan>(value, i + 1)) {
    out.append(value.data() + run, i - run);
    percent(out, static_cast<unsigned char>(value[i]));
    run = i + 1;
  }
  out.append(value.data() + run, value.size() - run);
}

}  // namespace

void encode_path_segment_into(std::string& out, std::string_view value) { append_encoded<SegmentScan>(out, value); }

void encode_query_value_into(std::string& out, std::string_view value) { append_encoded<QueryValueScan>(out, value); }

void escape_html_into(std::string& out, std::string_view text) {
  // Runs without a special character are appended whole: most texts have none.
  std::size_t run = 0;
  for (std::size_t i = next_stop<HtmlSpecialScan>(text, 0); i < text.size();
       i = next_stop<HtmlSpecialScan>(text, i + 1)) {
    std::string_view entity;
    switch (text[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      // Only '>' can reach the default; a byte added to HtmlSpecialScan needs its own case here.
      default: entity = "&gt;"; break;
    }
    out.append(text.data() + run, i - run);
    out.append(entity);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

}  // namespace http
