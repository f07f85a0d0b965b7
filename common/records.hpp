#pragma once
// Records exchanged between the UI and the server, and stored as JSON in the add-offer session store.
// Plain owned values without validation; the wizard's rules live in the step logic.
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace common {

struct Hobby {
  std::string id;    // UUID, hyphenated lower-case
  std::string name;  // in the language that was asked for
  bool operator==(const Hobby&) const = default;
};

struct GeoPoint {
  double lat = 0.0;
  double lng = 0.0;
  bool operator==(const GeoPoint&) const = default;
};

struct ResolvedLocation {
  GeoPoint point;
  std::string address;  // may be empty
  bool operator==(const ResolvedLocation&) const = default;
};

// One-value wrappers: written and read as the bare value they hold.
struct HobbyId {
  std::string value;
  bool operator==(const HobbyId&) const = default;
};

struct Latitude {
  double value = 0.0;
  bool operator==(const Latitude&) const = default;
};

struct Longitude {
  double value = 0.0;
  bool operator==(const Longitude&) const = default;
};

struct OwnHobby {
  std::string hobby;          // the name the user typed
  std::string language_code;  // two-letter code of the language of that name
  bool operator==(const OwnHobby&) const = default;
};

// Variants in declared order: HobbyId, OwnHobby.
using HobbyStep = std::variant<HobbyId, OwnHobby>;

struct DescribeStep {
  std::string title;
  std::string offer;
  bool operator==(const DescribeStep&) const = default;
};

struct Coordinates {
  Latitude latitude;
  Longitude longitude;
  bool operator==(const Coordinates&) const = default;
};

struct LocationStep {
  Coordinates coordinates;
  std::string country_code;
  std::optional<std::string> region;
  std::optional<std::string> city;
  bool operator==(const LocationStep&) const = default;
};

// The add-offer draft. The empty draft holds an empty HobbyId and nothing else.
struct StepSession {
  HobbyStep hobby = HobbyId{};
  std::optional<DescribeStep> describe;
  std::optional<LocationStep> location;
  bool operator==(const StepSession&) const = default;
};

// The job message of a submitted offer, published on "jobs.add.offer". Its parts have the JSON
// shapes of the draft's records.
using HobbyMsg = HobbyStep;
using Step2DataMsg = DescribeStep;
using Step3DataMsg = LocationStep;
using CoordinatesMsg = Coordinates;

struct StepSessionMsg {
  HobbyMsg step1_data = HobbyId{};
  Step2DataMsg step2_data;
  Step3DataMsg step3_data;
  bool operator==(const StepSessionMsg&) const = default;
};

struct FinalAddOfferMsg {
  std::string job_id;  // the add-offer session id
  std::optional<std::string> image_file_name;
  std::optional<std::string> image_content_type;
  StepSessionMsg step_session;
  std::string user_id;
  bool operator==(const FinalAddOfferMsg&) const = default;
};

// The signed-in user as built from the verified token; it has no JSON form.
struct User {
  std::string user_id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
  std::optional<std::string> email;
  bool operator==(const User&) const = default;
};

// The post-creation page's data: the draft, the catalogue hobby it names, a resolved location.
using PostPageData = std::optional<std::tuple<StepSession, std::optional<Hobby>, std::optional<ResolvedLocation>>>;

}  // namespace common
