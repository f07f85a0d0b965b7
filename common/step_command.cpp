/*
 * Converts the step command of the offer form between its nested form representation and typed
 * values, and renders it as diagnostic text. Reading goes down level by level: a key picks the
 * variant, then the reader for that variant takes the payload, and the first error is passed up
 * unchanged. Writing produces bracketed keys that mirror the same nesting. The diagnostic side
 * quotes strings through a UTF-8 decoder that tolerates broken input.
 */
#include "common/step_command.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "common/number_format.hpp"

namespace common {
namespace {

using form::Node;

// These lists are pasted into error messages, so they must be kept in step with the names compared
// in the readers below.
constexpr std::string_view command_variants = "one of `Hobby`, `Describe`, `Location`";
constexpr std::string_view hobby_variants = "`HobbyId` or `OwnHobby`";

form::Error unknown_variant(std::string_view name, std::string_view expected) {
  return form::Error{fmt::format("unknown variant `{}`, expected {}", name, expected)};
}

// Used when a variant that needs a payload arrives as a bare name, such as the plain value
// "Describe".
form::Error unit_variant() { return form::Error{"this value can only deserialize to a UnitVariant"}; }

// The key that names the variant: the first of the map in byte-wise order.
form::Result<const std::pair<const std::string, Node>*> variant_entry(const Node& node, std::string_view enum_name) {
  // Tested before the map check, since otherwise such a node would be reported as having the wrong
  // type instead of multiple values.
  if (node.kind == Node::Kind::invalid) return std::unexpected(form::multiple_values(node));
  if (node.kind != Node::Kind::map || node.children.empty())
    return std::unexpected(form::invalid_type(node, fmt::format("enum {}", enum_name)));
  // Further keys are ignored: a map with both "Describe" and "Location" is read as Describe. The
  // pointer refers into node, so node must outlive its use.
  return &*node.children.begin();
}

// The field readers fill out by reference. If any of them fails, the partly filled value is
// dropped and only the error is returned.
form::Result<OwnHobby> read_own_hobby(const Node& node) {
  OwnHobby out;
  auto r = form::read_record(
      node, "struct OwnHobby",
      {{"hobby", [&](const Node& n) -> form::Result<void> {
          auto t = form::read_text(n);
          if (!t) return std::unexpected(t.error());
          out.hobby = std::move(*t);
          return {};
        }},
       {"language_code", [&](const Node& n) -> form::Result<void> {
          auto t = form::read_text(n);
          if (!t) return std::unexpected(t.error());
          out.language_code = std::move(*t);
          return {};
        }}});
  if (!r) return std::unexpected(r.error());
  return out;
}

form::Result<Describe> read_describe(const Node& node) {
  Describe out;
  auto r = form::read_record(
      node, "struct Describe",
      {{"title", [&](const Node& n) -> form::Result<void> {
          auto t = form::read_text(n);
          if (!t) return std::unexpected(t.error());
          out.title = std::move(*t);
          return {};
        }},
       {"offer", [&](const Node& n) -> form::Result<void> {
          auto t = form::read_text(n);
          if (!t) return std::unexpected(t.error());
          out.offer = std::move(*t);
          return {};
        }}});
  if (!r) return std::unexpected(r.error());
  return out;
}

form::Result<Coordinates> read_coordinates(const Node& node) {
  Coordinates out;
  auto r = form::read_record(
      node, "struct Coordinates",
      {{"latitude", [&](const Node& n) -> form::Result<void> {
          auto v = form::read_number(n, true);
          if (!v) return std::unexpected(v.error());
          out.latitude.value = *v;
          return {};
        }},
       {"longitude", [&](const Node& n) -> form::Result<void> {
          auto v = form::read_number(n, true);
          if (!v) return std::unexpected(v.error());
          out.longitude.value = *v;
          return {};
        }}});
  if (!r) return std::unexpected(r.error());
  return out;
}

void append_utf8_escape(std::string& out, char32_t c) { out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)); }

bool printable(char32_t c) {
  // The plain space must be accepted first because it belongs to the space separators rejected
  // below. A no-break space, U+00A0, is rejected.
  if (c == U' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

// Decodes the UTF-8 sequence at s[i]; invalid bytes read as U+FFFD one at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Reads past the end give 0, which is not a continuation byte, so a sequence cut off at the end
  // fails the cont tests without touching memory outside s.
  auto b = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned b0 = b(0);
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80 in overlong
  // form. For C3 A9 the result is (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    char32_t c = ((b0 & 0x1F) << 6) | (b(1) & 0x3F);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t c = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong forms such as E0 80 80 and surrogates such as ED A0 80, which is 0xD800. A
    // rejected sequence falls through to the single-byte step at the end.
    if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t c = ((b0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F4 90 80 80 has a permitted lead byte but decodes to 0x110000, beyond the last code point,
    // so the upper bound is needed too.
    if (c >= 0x10000 && c <= 0x10FFFF) {
      i += 4;
      return c;
    }
  }
  // Moving on by one byte guarantees that the caller's loop ends. A cut-off E2 82 thus gives two
  // replacement characters.
  ++i;
  return 0xFFFD;
}

// Only the value is encoded. The name goes in as it is, so callers pass fixed key text and not
// user input.
void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out.push_back('&');
  out.append(name);
  out.push_back('=');
  form::append_encoded(out, value);
}

}  // namespace

form::Result<HobbyStep> read_hobby_step(const Node& node) {
  if (node.kind == Node::Kind::value) {
    // The name is known but carries no payload, which gets a different message from an unknown
    // name.
    if (node.value == "HobbyId" || node.value == "OwnHobby") return std::unexpected(unit_variant());
    return std::unexpected(unknown_variant(node.value, hobby_variants));
  }
  auto entry = variant_entry(node, "HobbyStep");
  if (!entry) return std::unexpected(entry.error());
  // The first star unwraps the result and the second follows the pointer, so name and payload are
  // references into node, not copies.
  const auto& [name, payload] = **entry;
  if (name == "HobbyId") {
    auto id = form::read_text(payload, true);
    if (!id) return std::unexpected(id.error());
    return HobbyId{std::move(*id)};
  }
  if (name == "OwnHobby") {
    auto own = read_own_hobby(payload);
    if (!own) return std::unexpected(own.error());
    return std::move(*own);
  }
  return std::unexpected(unknown_variant(name, hobby_variants));
}

// Takes the node that holds the variant, not the root of the form. A bare value can never succeed,
// as all three variants need a payload; the branch only selects the message.
form::Result<StepCommand> read_step_command(const Node& node) {
  if (node.kind == Node::Kind::value) {
    if (node.value == "Describe" || node.value == "Location") return std::unexpected(unit_variant());
    // Hobby wraps another enum instead of a record with named fields, and its bare name has its
    // own error text.
    if (node.value == "Hobby")
      return std::unexpected(form::Error{"invalid type: unit variant, expected newtype variant"});
    return std::unexpected(unknown_variant(node.value, command_variants));
  }
  auto entry = variant_entry(node, "StepCommand");
  if (!entry) return std::unexpected(entry.error());
  const auto& [name, payload] = **entry;
  if (name == "Hobby") {
    auto step = read_hobby_step(payload);
    if (!step) return std::unexpected(step.error());
    return StepCommand{StepCommand::Hobby{std::move(*step)}};
  }
  if (name == "Describe") {
    auto d = read_describe(payload);
    if (!d) return std::unexpected(d.error());
    return StepCommand{std::move(*d)};
  }
  if (name == "Location") {
    auto c = read_coordinates(payload);
    if (!c) return std::unexpected(c.error());
    return StepCommand{StepCommand::Location{*c}};
  }
  return std::unexpected(unknown_variant(name, command_variants));
}

// The keys must spell the variant and field names as the readers expect them. A HobbyId of "a"
// gives command[Hobby][HobbyId]=a, while the other variants give two pairs joined by an ampersand.
std::string to_form(const StepCommand& command) {
  std::string out;
  if (auto* h = std::get_if<StepCommand::Hobby>(&command.value)) {
    if (auto* id = std::get_if<HobbyId>(&h->step)) {
      append_pair(out, "command[Hobby][HobbyId]", id->value);
    } else {
      const auto& own = std::get<OwnHobby>(h->step);
      append_pair(out, "command[Hobby][OwnHobby][hobby]", own.hobby);
      append_pair(out, "command[Hobby][OwnHobby][language_code]", own.language_code);
    }
  } else if (auto* d = std::get_if<Describe>(&command.value)) {
    append_pair(out, "command[Describe][title]", d->title);
    append_pair(out, "command[Describe][offer]", d->offer);
  } else {
    // std::get throws if the command holds anything but a Location, so a new variant needs its own
    // branch before this one.
    const auto& c = std::get<StepCommand::Location>(command.value).coordinates;
    append_pair(out, "command[Location][latitude]", display_number(c.latitude.value));
    append_pair(out, "command[Location][longitude]", display_number(c.longitude.value));
  }
  return out;
}

// Quotes text for diagnostics, escaping what would be invisible or ambiguous. The order of the
// tests matters: short escapes first, then plain ASCII, then hex escapes, and finally characters
// copied as they are.
std::string debug_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    // Remembers where the character began, so its original bytes can be copied and its length
    // checked once the decoder has moved i.
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      // Inside the switch, continue moves on to the next character of the while loop, whereas
      // break only leaves the switch for the tests below.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
      append_utf8_escape(out, c);
    } else if (c == 0xFFFD && i - start != 3) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as the replacement character
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// The name appears twice because the outer one is the variant and the inner one the type it holds:
// an id of "7" gives HobbyId(HobbyId("7")).
std::string diagnostic_text(const HobbyStep& step) {
  if (auto* id = std::get_if<HobbyId>(&step)) return fmt::format("HobbyId(HobbyId({}))", debug_string(id->value));
  const auto& own = std::get<OwnHobby>(step);
  return fmt::format("OwnHobby(OwnHobby {{ hobby: {}, language_code: {} }})", debug_string(own.hobby),
                     debug_string(own.language_code));
}

std::string diagnostic_text(const StepCommand& command) {
  // The nested step is rendered by the other overload, so the same id inside a command gives
  // Hobby(HobbyId(HobbyId("7"))).
  if (auto* h = std::get_if<StepCommand::Hobby>(&command.value))
    return fmt::format("Hobby({})", diagnostic_text(h->step));
  if (auto* d = std::get_if<Describe>(&command.value))
    return fmt::format("Describe(Describe {{ title: {}, offer: {} }})", debug_string(d->title), debug_string(d->offer));
  const auto& c = std::get<StepCommand::Location>(command.value).coordinates;
  return fmt::format("Location(Coordinates {{ latitude: Latitude({}), longitude: Longitude({}) }})",
                     debug_number(c.latitude.value), debug_number(c.longitude.value));
}

}  // namespace common
