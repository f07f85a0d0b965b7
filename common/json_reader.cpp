// Strict typed reader: a recursive-descent reader straight into the records, with no generic
// value in between, so that repeated members can be refused and errors carry their position.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>
#include <type_traits>

#include "common/json.hpp"
#include "lib/utf8/utf8.hpp"

namespace common {
namespace {

// Limit on open arrays and objects, skipped ones included. Each level costs at least one recursive
// call, so without it the text would decide how deep the stack grows. The 128th level is accepted,
// the 129th refused.
constexpr int max_depth = 128;

// Lets read_object decide from a member's type alone whether its absence is an error: an optional
// may be left out, anything else may not.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Ties a JSON member name to a pointer to data member, so that one routine can fill records of
// different types. The name is a view; the tables below give it string literals, which outlive
// every use.
template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
};
// Deduces T and M from the pointer, which keeps the tables free of template arguments.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member};
}

// Has no general definition, so only a type with a table below counts as Described. The order of a
// table matters: the array form is matched by position, and missing members are looked for in the
// same order. `name` is used in error messages.
template <class T>
struct Desc;
template <>
struct Desc<Hobby> {
  static constexpr std::string_view name = "Hobby";
  static constexpr auto fields = std::make_tuple(field("id", &Hobby::id), field("name", &Hobby::name));
};
template <>
struct Desc<GeoPoint> {
  static constexpr std::string_view name = "GeoPoint";
  static constexpr auto fields = std::make_tuple(field("lat", &GeoPoint::lat), field("lng", &GeoPoint::lng));
};
template <>
struct Desc<ResolvedLocation> {
  static constexpr std::string_view name = "ResolvedLocation";
  static constexpr auto fields =
      std::make_tuple(field("point", &ResolvedLocation::point), field("address", &ResolvedLocation::address));
};
template <>
struct Desc<OwnHobby> {
  static constexpr std::string_view name = "OwnHobby";
  static constexpr auto fields =
      std::make_tuple(field("hobby", &OwnHobby::hobby), field("language_code", &OwnHobby::language_code));
};
template <>
struct Desc<DescribeStep> {
  static constexpr std::string_view name = "DescribeStep";
  static constexpr auto fields =
      std::make_tuple(field("title", &DescribeStep::title), field("offer", &DescribeStep::offer));
};
template <>
struct Desc<Coordinates> {
  static constexpr std::string_view name = "Coordinates";
  static constexpr auto fields =
      std::make_tuple(field("latitude", &Coordinates::latitude), field("longitude", &Coordinates::longitude));
};
template <>
struct Desc<LocationStep> {
  static constexpr std::string_view name = "LocationStep";
  static constexpr auto fields = std::make_tuple(
      field("coordinates", &LocationStep::coordinates), field("country_code", &LocationStep::country_code),
      field("region", &LocationStep::region), field("city", &LocationStep::city));
};
template <>
struct Desc<StepSession> {
  static constexpr std::string_view name = "StepSession";
  static constexpr auto fields =
      std::make_tuple(field("hobby", &StepSession::hobby), field("describe", &StepSession::describe),
                      field("location", &StepSession::location));
};

template <>
struct Desc<StepSessionMsg> {
  static constexpr std::string_view name = "StepSessionMsg";
  static constexpr auto fields =
      std::make_tuple(field("step1_data", &StepSessionMsg::step1_data), field("step2_data", &StepSessionMsg::step2_data),
                      field("step3_data", &StepSessionMsg::step3_data));
};
template <>
struct Desc<FinalAddOfferMsg> {
  static constexpr std::string_view name = "FinalAddOfferMsg";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &FinalAddOfferMsg::job_id), field("image_file_name", &FinalAddOfferMsg::image_file_name),
      field("image_content_type", &FinalAddOfferMsg::image_content_type),
      field("step_session", &FinalAddOfferMsg::step_session), field("user_id", &FinalAddOfferMsg::user_id));
};

// Keeps the generic record overload of read away from types without a table, such as double or
// HobbyStep, which have overloads of their own.
template <class T>
concept Described = requires { Desc<T>::fields; };

// Takes the int that peek() returns, so the end of the text (-1) is simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One cursor over the text, one nesting count and one error. A parsing method returns true with p_
// just past what it read, or false after fail() has filled error_. On false the caller must return
// at once: neither p_ nor the depth is rolled back, and another fail() would overwrite the first
// message. The read overloads choose the grammar by the type of their target and call one another
// for nested values. A Reader serves one document.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : s_(text) {}

  template <class T>
  bool read_document(T& out) {
    if (!read(out)) return false;
    skip_ws();
    // Only white space may follow the value; without this check `1 2` would be read as 1.
    if (p_ != s_.size()) return fail(p_, "trailing characters");
    return true;
  }

  // Moves the error out, so it is of use once, after a failed read.
  JsonError take_error() { return std::move(error_); }

  // Scalars and wrappers.
  bool read(std::string& out) {
    skip_ws();
    if (peek() != '"') return invalid_type("a string");
    std::string scratch;
    std::string_view view;
    if (!parse_string(view, scratch)) return false;
    // Copies the characters, because the view may point into the local scratch buffer.
    out.assign(view);
    return true;
  }

  bool read(double& out) {
    skip_ws();
    int c = peek();
    // Looks at the first character before parsing, so that a string or an object here is reported
    // as a wrong type and not as an invalid number.
    if (c != '-' && !is_digit(c)) return invalid_type("f64");
    return parse_number(out);
  }

  // The wrappers hand over to their inner value, so a type error names the inner type and not the
  // wrapper.
  bool read(HobbyId& out) { return read(out.value); }
  bool read(Latitude& out) { return read(out.value); }
  bool read(Longitude& out) { return read(out.value); }

  template <class T>
  bool read(std::optional<T>& out) {
    skip_ws();
    // A leading `n` settles the matter: `nul` is reported as a broken literal, not as a wrong type
    // for T.
    if (peek() == 'n') {
      out.reset();
      return parse_literal("null");
    }
    // The value is created inside the optional and filled in place. On failure it stays there half
    // filled, and from_json drops it with the rest of its result.
    return read(out.emplace());
  }

  template <class T>
  bool read(std::vector<T>& out) {
    skip_ws();
    if (peek() != '[') return invalid_type("a sequence");
    if (!enter()) return false;
    ++p_;
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return leave();
    }
    for (;;) {
      if (!read(out.emplace_back())) return false;
      skip_ws();
      int c = peek();
      if (c == ',') {
        ++p_;
        skip_ws();
        // Caught here because the element's own reader would only complain about the type of `]`.
        if (peek() == ']') return fail(p_, "trailing comma");
        continue;
      }
      if (c == ']') {
        ++p_;
        return leave();
      }
      return c < 0 ? fail(p_, "EOF while parsing a list") : fail(p_, "expected `,` or `]`");
    }
  }

  bool read(HobbyStep& out) {
    constexpr std::string_view expected = "`HobbyId` or `OwnHobby`";
    skip_ws();
    int c = peek();
    // A bare string names an alternative but carries no value for it, so it is refused in both
    // cases; only the message depends on whether the name is known.
    if (c == '"') {
      std::string scratch;
      std::string_view name;
      if (!parse_string(name, scratch)) return false;
      if (name == "HobbyId" || name == "OwnHobby")
        return fail(p_ - 1, "invalid type: unit variant, expected newtype variant");
      return fail(p_ - 1, fmt::format("unknown variant `{}`, expected {}", name, expected));
    }
    if (c != '{') return invalid_type("enum HobbyStep");
    if (!enter()) return false;
    ++p_;
    skip_ws();
    if (peek() != '"') {
      if (peek() < 0) return fail(p_, "EOF while parsing an object");
      return fail(p_, "expected a variant name as the one member of the object");
    }
    std::string scratch;
    std::string_view name;
    if (!parse_string(name, scratch)) return false;
    // The closing quote of the name, noted now because colon() moves p_ on before the name is
    // checked and the error should still point at the name.
    std::size_t name_end = p_ - 1;
    if (!colon()) return false;
    if (name == "HobbyId") {
      if (!read(out.emplace<HobbyId>())) return false;
    } else if (name == "OwnHobby") {
      if (!read(out.emplace<OwnHobby>())) return false;
    } else {
      return fail(name_end, fmt::format("unknown variant `{}`, expected {}", name, expected));
    }
    skip_ws();
    // The first member has already fixed the alternative, so a comma is as wrong here as any other
    // character.
    if (peek() != '}') {
      if (peek() < 0) return fail(p_, "EOF while parsing an object");
      return fail(p_, "expected `}`: a variant object holds exactly one member");
    }
    ++p_;
    return leave();
  }

  bool read(PostPageData& out) {
    skip_ws();
    if (peek() == 'n') {
      out.reset();
      return parse_literal("null");
    }
    constexpr std::string_view expected = "a tuple of size 3";
    if (peek() != '[') return invalid_type(expected);
    auto& t = out.emplace();
    if (!enter()) return false;
    ++p_;
    std::size_t count = 0;
    // The && chain reads the elements in order and stops at the first failure. `count` is shared
    // by reference, which is how each call knows whether a comma must come first.
    bool ok = element(count, expected, std::get<0>(t)) && element(count, expected, std::get<1>(t)) &&
              element(count, expected, std::get<2>(t)) && end_array(count, expected);
    return ok && leave();
  }

  template <Described T>
  bool read(T& out) {
    skip_ws();
    int c = peek();
    // std::apply spreads the table into separate Field arguments, so that the two functions can
    // fold over them with each member's type known at compile time.
    if (c == '{') return std::apply([&](const auto&... f) { return read_object(out, f...); }, Desc<T>::fields);
    if (c == '[') return std::apply([&](const auto&... f) { return read_array(out, f...); }, Desc<T>::fields);
    return invalid_type(fmt::format("struct {}", Desc<T>::name));
  }

 private:
  template <class T, class... M>
  bool read_object(T& out, const Field<T, M>&... fields) {
    constexpr std::size_t n = sizeof...(M);
    if (!enter()) return false;
    ++p_;
    // One flag per field in table order. It serves twice: to refuse a repeated member at once and
    // to find the missing ones at the end.
    bool seen[n] = {};
    std::string scratch;
    skip_ws();
    if (peek() == '}') {
      ++p_;
    } else {
      for (;;) {
        if (peek() != '"') {
          if (peek() < 0) return fail(p_, "EOF while parsing an object");
          return fail(p_, "key must be a string");
        }
        // May point into `scratch`, which the next name reuses, so it holds only for this round.
        // Nested values use buffers of their own and leave it intact.
        std::string_view key;
        if (!parse_string(key, scratch)) return false;
        std::size_t key_end = p_ - 1;
        // The value n means "no such field". The fold below keeps the position of the matching
        // name: for FinalAddOfferMsg, with five fields, `image_content_type` gives 2 and an
        // unknown name leaves 5.
        std::size_t index = n;
        std::size_t i = 0;
        ((index = (index == n && key == fields.name) ? i : index, ++i), ...);
        if (!colon()) return false;
        bool ok = true;
        if (index == n) {
          // An unknown member must still be well-formed JSON. Its name is not remembered, so
          // repeated unknown names pass.
          ok = skip_value();
        } else if (seen[index]) {
          return fail(key_end, fmt::format("duplicate field `{}`", key));
        } else {
          // The members differ in type, so they cannot be picked from an array by a run-time
          // index. The fold visits every field and calls read only where the position equals
          // `index`; the others hand `ok` on unchanged.
          seen[index] = true;
          i = 0;
          ((ok = (i++ == index) ? read(out.*(fields.member)) : ok), ...);
        }
        if (!ok) return false;
        skip_ws();
        int c = peek();
        if (c == ',') {
          ++p_;
          skip_ws();
          if (peek() == '}') return fail(p_, "trailing comma");
          continue;
        }
        if (c == '}') {
          ++p_;
          break;
        }
        return c < 0 ? fail(p_, "EOF while parsing an object") : fail(p_, "expected `,` or `}`");
      }
    }
    std::size_t i = 0;
    bool ok = true;
    ((ok = ok && (is_optional<M>::value || seen[i] ||
                  fail(p_ - 1, fmt::format("missing field `{}`", fields.name))),
      ++i),
     ...);
    return ok && leave();
  }

  template <class T, class... M>
  bool read_array(T& out, const Field<T, M>&... fields) {
    if (!enter()) return false;
    ++p_;
    // Positions replace names here, so every field needs an element, an optional one too, where
    // null stands for absence. An array of one element for GeoPoint fails with "invalid length 1,
    // expected struct GeoPoint with 2 elements".
    std::string expected = fmt::format("struct {} with {} elements", Desc<T>::name, sizeof...(M));
    std::size_t count = 0;
    bool ok = true;
    ((ok = ok && element(count, expected, out.*(fields.member))), ...);
    return ok && end_array(count, expected) && leave();
  }

  // One element of a fixed-length array; `count` elements were read before it.
  template <class V>
  bool element(std::size_t& count, std::string_view expected, V& value) {
    skip_ws();
    int c = peek();
    // Tested before the comma, so that an array that ends early is reported by its length.
    if (c == ']') return fail(p_, fmt::format("invalid length {}, expected {}", count, expected));
    // The separator belongs to the element after it, so the first element has none.
    if (count > 0) {
      if (c != ',') return c < 0 ? fail(p_, "EOF while parsing a list") : fail(p_, "expected `,` or `]`");
      ++p_;
      skip_ws();
      if (peek() == ']') return fail(p_, "trailing comma");
    }
    ++count;
    return read(value);
  }

  // After the last expected element: counts any surplus elements into the error.
  bool end_array(std::size_t count, std::string_view expected) {
    skip_ws();
    int c = peek();
    if (c == ']') {
      ++p_;
      return true;
    }
    if (c != ',') return c < 0 ? fail(p_, "EOF while parsing a list") : fail(p_, "expected `,` or `]`");
    // Four elements where two are expected give "invalid length 4". The surplus has to be well
    // formed for that; otherwise its own error is reported first. Leaving the nesting level is
    // left to the caller.
    while (peek() == ',') {
      ++p_;
      if (!skip_value()) return false;
      ++count;
      skip_ws();
    }
    if (peek() != ']') return peek() < 0 ? fail(p_, "EOF while parsing a list") : fail(p_, "expected `,` or `]`");
    return fail(p_, fmt::format("invalid length {}, expected {}", count, expected));
  }

  // Checks a value against the grammar without keeping it. Strings get the same escape and UTF-8
  // checks as those that are read, and nesting counts towards the same limit. Numbers are only
  // scanned, so 1e999 passes here although it is out of range for a double.
  bool skip_value() {
    skip_ws();
    int c = peek();
    switch (c) {
      case -1:
        return fail(p_, "EOF while parsing a value");
      case '"': {
        std::string scratch;
        std::string_view ignored;
        return parse_string(ignored, scratch);
      }
      case 'n':
        return parse_literal("null");
      case 't':
        return parse_literal("true");
      case 'f':
        return parse_literal("false");
      case '[': {
        if (!enter()) return false;
        ++p_;
        skip_ws();
        if (peek() == ']') {
          ++p_;
          return leave();
        }
        for (;;) {
          if (!skip_value()) return false;
          skip_ws();
          c = peek();
          if (c == ',') {
            ++p_;
            skip_ws();
            if (peek() == ']') return fail(p_, "trailing comma");
            continue;
          }
          if (c == ']') {
            ++p_;
            return leave();
          }
          return c < 0 ? fail(p_, "EOF while parsing a list") : fail(p_, "expected `,` or `]`");
        }
      }
      case '{': {
        if (!enter()) return false;
        ++p_;
        skip_ws();
        if (peek() == '}') {
          ++p_;
          return leave();
        }
        std::string scratch;
        for (;;) {
          if (peek() != '"') return peek() < 0 ? fail(p_, "EOF while parsing an object") : fail(p_, "key must be a string");
          std::string_view key;
          // Name, colon and value in this order; the || chain stops at the first that fails, with
          // its error already set.
          if (!parse_string(key, scratch) || !colon() || !skip_value()) return false;
          skip_ws();
          c = peek();
          if (c == ',') {
            ++p_;
            skip_ws();
            if (peek() == '}') return fail(p_, "trailing comma");
            continue;
          }
          if (c == '}') {
            ++p_;
            return leave();
          }
          return c < 0 ? fail(p_, "EOF while parsing an object") : fail(p_, "expected `,` or `}`");
        }
      }
      default:
        if (c == '-' || is_digit(c)) return scan_number();
        return fail(p_, "expected value");
    }
  }

  // Names what stands at the reading position and fails with an "invalid type" message.
  bool invalid_type(std::string_view expected) {
    skip_ws();
    std::size_t start = p_;
    int c = peek();
    std::string found;
    // Stays at the opening bracket for a map or sequence, whose content is not looked at; for a
    // scalar it moves to the last character.
    std::size_t at = p_;
    if (c < 0) return fail(p_, "EOF while parsing a value");
    if (c == '{') {
      found = "map";
    } else if (c == '[') {
      found = "sequence";
    } else if (c == '"') {
      std::string scratch;
      std::string_view text;
      // The scalar is parsed before it is named, so a broken one is reported for its own fault and
      // not for its type.
      if (!parse_string(text, scratch)) return false;
      // The raw text between the quotes, with escapes left as written. For `"ab"` at offset 0, p_
      // is 4 and the length is 4 - 0 - 2 = 2.
      found = fmt::format("string \"{}\"", s_.substr(start + 1, p_ - start - 2));
      at = p_ - 1;
    } else if (c == 'n') {
      if (!parse_literal("null")) return false;
      found = "null";
      at = p_ - 1;
    } else if (c == 't' || c == 'f') {
      if (!parse_literal(c == 't' ? "true" : "false")) return false;
      found = fmt::format("boolean `{}`", c == 't' ? "true" : "false");
      at = p_ - 1;
    } else if (c == '-' || is_digit(c)) {
      if (!scan_number()) return false;
      std::string_view text = s_.substr(start, p_ - start);
      // Decided by spelling, not by value: `1.0` and `1e3` both count as floating point.
      bool integer = text.find_first_of(".eE") == std::string_view::npos;
      found = fmt::format("{} `{}`", integer ? "integer" : "floating point", text);
      at = p_ - 1;
    } else {
      return fail(p_, "expected value");
    }
    return fail(at, fmt::format("invalid type: {}, expected {}", found, expected));
  }

  bool parse_literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) {
      // Finds where the text departs from the word: `nul` at the end of the text is an unexpected
      // end, `nulx` fails at the `x`. In `nullx` the literal itself is accepted and the caller
      // then meets the `x`.
      std::size_t i = 0;
      while (i < word.size() && p_ + i < s_.size() && s_[p_ + i] == word[i]) ++i;
      if (p_ + i >= s_.size()) return fail(s_.size(), "EOF while parsing a value");
      return fail(p_ + i, "expected ident");
    }
    p_ += word.size();
    return true;
  }

  // JSON number grammar; leaves p_ after the number.
  bool scan_number() {
    if (peek() == '-') ++p_;
    int c = peek();
    // A leading zero stands alone. For `01` the scan ends after the 0, and the caller reports the
    // 1 as a character it did not expect.
    if (c == '0') {
      ++p_;
    } else if (is_digit(c)) {
      while (is_digit(peek())) ++p_;
    } else {
      return c < 0 ? fail(p_, "EOF while parsing a value") : fail(p_, "invalid number");
    }
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) return peek() < 0 ? fail(p_, "EOF while parsing a value") : fail(p_, "invalid number");
      while (is_digit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!is_digit(peek())) return peek() < 0 ? fail(p_, "EOF while parsing a value") : fail(p_, "invalid number");
      while (is_digit(peek())) ++p_;
    }
    return true;
  }

  // The power of ten of a scanned number's first significant digit (1 for 12.5, -2 for 0.01e0);
  // only its sign matters, so the exponent saturates.
  static long decimal_magnitude(std::string_view text) {
    const auto e = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
      std::size_t i = e + 1;
      const bool negative = text[i] == '-';
      if (text[i] == '+' || text[i] == '-') ++i;
      for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000L);
      if (negative) exponent = -exponent;
    }
    const auto dot = std::min(mantissa.find('.'), mantissa.size());
    const auto first = mantissa.find_first_of("123456789");
    if (first == std::string_view::npos) return exponent;
    // Offsets are relative to the point, so a leading minus cancels out. In `0.001e400` the point
    // is at 1 and the first significant digit at 4, which gives -3; with the exponent the result
    // is 397, an overflow.
    const long position = first < dot ? static_cast<long>(dot - first) - 1 : -static_cast<long>(first - dot);
    return position + exponent;
  }

  bool parse_number(double& out) {
    std::size_t start = p_;
    if (!scan_number()) return false;
    // The scan comes first because from_chars alone also accepts forms that JSON does not have,
    // such as `inf`, and would stop quietly at the first character it cannot use.
    auto res = std::from_chars(s_.data() + start, s_.data() + p_, out);
    if (res.ec != std::errc{} || res.ptr != s_.data() + p_) {
      // Underflow reads as zero; overflow is refused.
      std::string_view text = s_.substr(start, p_ - start);
      // from_chars gives the same error code for too large and too small, and leaves `out`
      // untouched. The magnitude tells them apart: 1e-400 gives -400 and reads as zero with its
      // sign kept, 1e400 is refused.
      if (res.ec == std::errc::result_out_of_range && decimal_magnitude(text) < 0) {
        out = text.front() == '-' ? -0.0 : 0.0;
        return true;
      }
      return fail(p_ - 1, "number out of range");
    }
    return true;
  }

  // Reads a string starting at its opening quote. `view` points into the text when it holds no
  // escapes, else into `scratch`.
  bool parse_string(std::string_view& view, std::string& scratch) {
    // Steps over the opening quote without checking it; callers have already seen it with peek().
    // They must also keep `scratch` alive and unchanged for as long as they use the view.
    ++p_;
    std::size_t start = p_;
    bool escaped = false;
    for (;;) {
      // Start of a stretch without escapes, which is copied in one piece if a copy is needed at
      // all.
      std::size_t run = p_;
      while (p_ < s_.size()) {
        unsigned char c = static_cast<unsigned char>(s_[p_]);
        // Stops at the bytes that need a decision; the code below the loop tells them apart.
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++p_;
        } else if (!utf8_sequence()) {
          return false;
        }
      }
      // Before the first escape nothing is copied, since the whole string may still be given back
      // as a view into the text.
      if (escaped) scratch.append(s_.data() + run, p_ - run);
      if (p_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        view = escaped ? std::string_view(scratch) : s_.substr(start, p_ - 1 - start);
        return true;
      }
      if (c != '\\') return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (!escaped) {
        escaped = true;
        // The first escape ends the view form: all that came before it is copied now, and later
        // runs are appended. assign also clears what an earlier string left in the buffer.
        scratch.assign(s_.data() + start, p_ - start);
      }
      ++p_;
      if (!escape(scratch)) return false;
    }
  }

  // Expects p_ just after the backslash and appends the decoded character as UTF-8.
  bool escape(std::string& out) {
    if (p_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
    char c = s_[p_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return fail(p_ - 1, "invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(p_ - 1, "lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (s_.substr(p_, 2) != "\\u") return fail(p_ - 1, "lone leading surrogate in hex escape");
      p_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail(p_ - 1, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    // UTF-8 takes one to four bytes by size: the lead byte marks the length and each further byte
    // holds six bits. U+00E9 takes the two-byte branch: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  // Shifts four hex digits into `cp`, which must be 0 on entry. A bad digit is not consumed, so
  // the error points at it.
  bool hex4(std::uint32_t& cp) {
    for (int i = 0; i < 4; ++i) {
      if (p_ >= s_.size()) return fail(s_.size(), "EOF while parsing a string");
      char c = s_[p_];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return fail(p_, "invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  // One multi-byte UTF-8 sequence at p_; a bad one is reported at its lead byte when that is the
  // fault, else at the first byte that does not continue it.
  bool utf8_sequence() {
    const utf8::Sequence seq = utf8::sequence_at(s_, p_);
    // A length of 0 marks an invalid sequence; p_ then stays on the lead byte.
    if (seq.length == 0) return fail(seq.bad_lead ? p_ : p_ + seq.bad, "invalid unicode code point");
    p_ += seq.length;
    return true;
  }

  bool colon() {
    skip_ws();
    if (peek() != ':') return peek() < 0 ? fail(p_, "EOF while parsing an object") : fail(p_, "expected `:`");
    ++p_;
    return true;
  }

  // Callers enter before they step over the bracket, so the error points at the bracket that went
  // too deep. Each success must be matched by leave(), or later siblings would count as nested.
  bool enter() {
    if (++depth_ > max_depth) return fail(p_, "recursion limit exceeded");
    return true;
  }
  // Returns true so that it can close a chain of conditions or a return statement.
  bool leave() {
    --depth_;
    return true;
  }

  // The cast to unsigned char keeps bytes from 0x80 up positive, so none is mistaken for the -1
  // that marks the end.
  int peek() const { return p_ < s_.size() ? static_cast<unsigned char>(s_[p_]) : -1; }

  // Exactly the four characters that JSON counts as white space.
  void skip_ws() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }

  // Fails with the position of the character at offset `at` (one past the end for EOF).
  bool fail(std::size_t at, std::string message) {
    // Lines are counted only when an error occurs, by going over the text from its start, so
    // successful reads pay nothing for positions.
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i)
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    auto column = static_cast<std::uint32_t>(at - line_start + 1);
    error_ = JsonError{fmt::format("{} at line {} column {}", message, line, column), line, column};
    return false;
  }

  std::string_view s_;
  std::size_t p_ = 0;
  int depth_ = 0;
  JsonError error_;
};

}  // namespace

template <class T>
std::expected<T, JsonError> from_json(std::string_view text) {
  Reader reader(text);
  // Value-initialised, so a member that the text leaves out has a defined value. On failure the
  // half-filled record is dropped and only the error goes out.
  T out{};
  if (!reader.read_document(out)) return std::unexpected(reader.take_error());
  return out;
}

// from_json is defined in this source file alone, so each type that others read must be
// instantiated here; one that is not listed compiles for the caller but fails to link.
#define COMMON_JSON_READER(T) template std::expected<T, JsonError> from_json<T>(std::string_view);
COMMON_JSON_READER(std::string)
COMMON_JSON_READER(double)
COMMON_JSON_READER(Hobby)
COMMON_JSON_READER(GeoPoint)
COMMON_JSON_READER(ResolvedLocation)
COMMON_JSON_READER(HobbyId)
COMMON_JSON_READER(OwnHobby)
COMMON_JSON_READER(HobbyStep)
COMMON_JSON_READER(DescribeStep)
COMMON_JSON_READER(Latitude)
COMMON_JSON_READER(Longitude)
COMMON_JSON_READER(Coordinates)
COMMON_JSON_READER(LocationStep)
COMMON_JSON_READER(StepSession)
COMMON_JSON_READER(std::optional<std::string>)
COMMON_JSON_READER(std::optional<Hobby>)
COMMON_JSON_READER(std::optional<GeoPoint>)
COMMON_JSON_READER(std::optional<ResolvedLocation>)
COMMON_JSON_READER(std::optional<HobbyStep>)
COMMON_JSON_READER(std::optional<DescribeStep>)
COMMON_JSON_READER(std::optional<LocationStep>)
COMMON_JSON_READER(std::optional<StepSession>)
COMMON_JSON_READER(std::vector<Hobby>)
COMMON_JSON_READER(std::vector<ResolvedLocation>)
COMMON_JSON_READER(PostPageData)
COMMON_JSON_READER(FinalAddOfferMsg)
#undef COMMON_JSON_READER

}  // namespace common
