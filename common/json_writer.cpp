/*
 * Turns records into compact JSON by appending to a string the caller owns: each overload writes
 * its fixed keys and hands the fields to further overloads until text or numbers are reached. None
 * of them reports bad text, so check_written runs over the finished output. to_sorted_json does
 * this for a draft with its keys in alphabetical order, and the revision functions hash that
 * sorted form part by part. A revision therefore depends on the key order and number layout used
 * here.
 */
#include <array>

#include "common/json.hpp"
#include "common/number_format.hpp"
#include "lib/utf8/utf8.hpp"

namespace common {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Escape table: 0 = as is, otherwise the letter after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  // The general 'u' goes in first because the five short escapes below overwrite it for their own
  // control characters. Bytes from 0x80 up stay 0, so UTF-8 sequences are copied unescaped.
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void member(std::string& out, std::string_view quoted_name_colon) { out.append(quoted_name_colon); }

}  // namespace

// Copies unescaped bytes in runs, where run is the start of the bytes not yet written. For a"b the
// quote at i = 1 flushes a, writes the backslash and the quote and sets run to 2; the b follows
// after the loop.
void write_json(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte above 0x7F would otherwise become a negative
    // index.
    char e = escape_table[static_cast<unsigned char>(text[i])];
    if (!e) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(text[i]);
      out += "00";
      out.push_back(hex_digits[c >> 4]);
      out.push_back(hex_digits[c & 15]);
    }
  }
  // Writes what follows the last escape, which is the entire text when nothing was escaped.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void write_json(std::string& out, double number) { append_json_number(out, number); }

void write_json(std::string& out, const Hobby& v) {
  member(out, "{\"id\":");
  write_json(out, v.id);
  member(out, ",\"name\":");
  write_json(out, v.name);
  out.push_back('}');
}

void write_json(std::string& out, const GeoPoint& v) {
  member(out, "{\"lat\":");
  write_json(out, v.lat);
  member(out, ",\"lng\":");
  write_json(out, v.lng);
  out.push_back('}');
}

void write_json(std::string& out, const ResolvedLocation& v) {
  member(out, "{\"point\":");
  write_json(out, v.point);
  member(out, ",\"address\":");
  write_json(out, v.address);
  out.push_back('}');
}

// The wrappers add no object of their own, so a HobbyId holding x is written as "x".
void write_json(std::string& out, const HobbyId& v) { write_json(out, v.value); }
void write_json(std::string& out, const Latitude& v) { write_json(out, v.value); }
void write_json(std::string& out, const Longitude& v) { write_json(out, v.value); }

void write_json(std::string& out, const OwnHobby& v) {
  member(out, "{\"hobby\":");
  write_json(out, v.hobby);
  member(out, ",\"language_code\":");
  write_json(out, v.language_code);
  out.push_back('}');
}

// The variant is written as an object with one key that names the alternative held, so
// {"HobbyId":"x"} tells a reader which type to build. Renaming a key changes the stored form.
void write_json(std::string& out, const HobbyStep& v) {
  if (auto* id = std::get_if<HobbyId>(&v)) {
    member(out, "{\"HobbyId\":");
    write_json(out, *id);
  } else {
    member(out, "{\"OwnHobby\":");
    write_json(out, std::get<OwnHobby>(v));
  }
  out.push_back('}');
}

void write_json(std::string& out, const DescribeStep& v) {
  member(out, "{\"title\":");
  write_json(out, v.title);
  member(out, ",\"offer\":");
  write_json(out, v.offer);
  out.push_back('}');
}

void write_json(std::string& out, const Coordinates& v) {
  member(out, "{\"latitude\":");
  write_json(out, v.latitude);
  member(out, ",\"longitude\":");
  write_json(out, v.longitude);
  out.push_back('}');
}

void write_json(std::string& out, const LocationStep& v) {
  member(out, "{\"coordinates\":");
  write_json(out, v.coordinates);
  member(out, ",\"country_code\":");
  write_json(out, v.country_code);
  member(out, ",\"region\":");
  write_json(out, v.region);
  member(out, ",\"city\":");
  write_json(out, v.city);
  out.push_back('}');
}

void write_json(std::string& out, const StepSession& v) {
  member(out, "{\"hobby\":");
  write_json(out, v.hobby);
  member(out, ",\"describe\":");
  write_json(out, v.describe);
  member(out, ",\"location\":");
  write_json(out, v.location);
  out.push_back('}');
}

void write_json(std::string& out, const StepSessionMsg& v) {
  member(out, "{\"step1_data\":");
  write_json(out, v.step1_data);
  member(out, ",\"step2_data\":");
  write_json(out, v.step2_data);
  member(out, ",\"step3_data\":");
  write_json(out, v.step3_data);
  out.push_back('}');
}

void write_json(std::string& out, const FinalAddOfferMsg& v) {
  member(out, "{\"job_id\":");
  write_json(out, v.job_id);
  member(out, ",\"image_file_name\":");
  write_json(out, v.image_file_name);
  member(out, ",\"image_content_type\":");
  write_json(out, v.image_content_type);
  member(out, ",\"step_session\":");
  write_json(out, v.step_session);
  member(out, ",\"user_id\":");
  write_json(out, v.user_id);
  out.push_back('}');
}

// The tuple becomes an array, so its elements are known by position alone and their order is part
// of the format.
void write_json(std::string& out, const PostPageData::value_type& v) {
  out.push_back('[');
  write_json(out, std::get<0>(v));
  out.push_back(',');
  write_json(out, std::get<1>(v));
  out.push_back(',');
  write_json(out, std::get<2>(v));
  out.push_back(']');
}

// Checking once at the end is enough: a sequence cut off at the end of one string cannot be
// completed by the next, since an ASCII quote lies between them.
std::expected<void, JsonWriteError> check_written(std::string_view json) {
  // Everything but the strings' own bytes is ASCII.
  if (!utf8::valid(json)) return std::unexpected(JsonWriteError{"a string is not valid UTF-8"});
  return {};
}

namespace {

// The parts are hobby, describe and location, in that order; their index is also their place in a
// revision.
constexpr std::size_t revision_parts = 3;
constexpr std::size_t digest_chars = 16;

// The part alone in an otherwise empty draft, hashed as stored.
std::string part_digest(const StepSession& session, std::size_t part) {
  // Starts as the empty draft, so a part that is unset gives the same digest as the empty draft
  // itself. All three digests of an empty draft are equal.
  StepSession alone;
  if (part == 0) alone.hobby = session.hobby;
  if (part == 1) alone.describe = session.describe;
  if (part == 2) alone.location = session.location;
  // This is 64-bit FNV-1a: each byte is xored in before the multiplication, and the product wraps
  // modulo 2^64.
  std::uint64_t hash = 14695981039346656037ull;
  // A part that fails the UTF-8 check is hashed as empty text, which leaves the starting value.
  for (unsigned char c : to_sorted_json(alone).value_or("")) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(digest_chars, '0');
  // Fills from the right with the lowest four bits first, so leading zeros are kept and the width
  // is fixed.
  for (std::size_t i = digest_chars; i-- > 0; hash >>= 4) out[i] = hex[hash & 15];
  return out;
}

}  // namespace

// Gives three 16-digit digests joined by dashes, 50 characters in all. A change to one part alters
// that part's digest alone.
std::string draft_revision(const StepSession& session) {
  std::string out;
  for (std::size_t part = 0; part < revision_parts; ++part) {
    if (part) out.push_back('-');
    out += part_digest(session, part);
  }
  return out;
}

// Replaces one digest in a revision already at hand and leaves the other two as given, even if the
// session's other parts differ from them. Text without the expected layout, or a part index of 3
// or more, brings the input back unchanged.
std::string draft_revision_with_part(std::string_view shown, std::size_t part, const StepSession& session) {
  // Each part takes 17 characters with its dash, less the one after the last part: 3 * 17 - 1 =
  // 50.
  const std::size_t length = revision_parts * (digest_chars + 1) - 1;
  if (shown.size() != length || part >= revision_parts) return std::string(shown);
  // Visits the positions 16 and 33, where the dashes belong; the digits themselves are not
  // checked.
  for (std::size_t i = digest_chars; i < length; i += digest_chars + 1)
    if (shown[i] != '-') return std::string(shown);
  std::string out(shown);
  // Part 1 starts at offset 17 and part 2 at 34.
  out.replace(part * (digest_chars + 1), digest_chars, part_digest(session, part));
  return out;
}

// Writes the keys alphabetically at each level, unlike write_json for the same record, which
// follows declared order. A new field has to go in at its sorted place, and it changes the digests
// of the part it belongs to.
std::expected<std::string, JsonWriteError> to_sorted_json(const StepSession& v) {
  std::string out;
  out.reserve(256);
  member(out, "{\"describe\":");
  if (v.describe) {
    member(out, "{\"offer\":");
    write_json(out, v.describe->offer);
    member(out, ",\"title\":");
    write_json(out, v.describe->title);
    out.push_back('}');
  } else {
    out += "null";
  }
  member(out, ",\"hobby\":");
  if (auto* id = std::get_if<HobbyId>(&v.hobby)) {
    member(out, "{\"HobbyId\":");
    write_json(out, *id);
    out.push_back('}');
  } else {
    const auto& own = std::get<OwnHobby>(v.hobby);
    member(out, "{\"OwnHobby\":{\"hobby\":");
    write_json(out, own.hobby);
    member(out, ",\"language_code\":");
    write_json(out, own.language_code);
    out += "}}";
  }
  member(out, ",\"location\":");
  if (v.location) {
    const auto& l = *v.location;
    member(out, "{\"city\":");
    write_json(out, l.city);
    member(out, ",\"coordinates\":");
    write_json(out, l.coordinates);  // "latitude" < "longitude": declared order is sorted
    member(out, ",\"country_code\":");
    write_json(out, l.country_code);
    member(out, ",\"region\":");
    write_json(out, l.region);
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back('}');
  // On failure the text built so far is dropped and the caller gets the error alone.
  if (auto checked = check_written(out); !checked) return std::unexpected(std::move(checked.error()));
  return out;
}

}  // namespace common
