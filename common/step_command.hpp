#pragma once
// The argument of `accept`: one wizard step's input. Nothing is validated here; the step logic
// behind the session service checks texts and coordinates (NaN and infinities included).
#include <string>
#include <string_view>
#include <variant>

#include "common/records.hpp"
#include "lib/form/form.hpp"

namespace common {

// Same fields as DescribeStep, but a type of its own.
struct Describe {
  std::string title;
  std::string offer;
  bool operator==(const Describe&) const = default;
};

struct StepCommand {
  struct Hobby {
    HobbyStep step;
    bool operator==(const Hobby&) const = default;
  };
  struct Location {
    Coordinates coordinates;
    bool operator==(const Location&) const = default;
  };
  // Variants in declared order: Hobby, Describe, Location.
  std::variant<Hobby, Describe, Location> value;
  bool operator==(const StepCommand&) const = default;
};

// Reads the command from the node `command` of a parsed form (the node's own key is "command").
form::Result<StepCommand> read_step_command(const form::Node& node);
form::Result<HobbyStep> read_hobby_step(const form::Node& node);

// The pairs of a command under the name `command`, joined by '&' (command[Location][latitude]=...).
std::string to_form(const StepCommand& command);

// Diagnostic texts: Location(Coordinates { latitude: Latitude(52.52), longitude: Longitude(13.405) }).
std::string diagnostic_text(const StepCommand& command);
std::string diagnostic_text(const HobbyStep& step);

// Q(x): the text between double quotes with escapes for quotes, backslashes, control and
// unprintable characters and combining marks (\u{301}).
std::string debug_string(std::string_view text);

}  // namespace common
