#pragma once
// The job message of a submitted draft, published on "jobs.add.offer" as compact JSON with its
// fields in declared order; absent optionals are written as null.
#include "common/records.hpp"

#include <optional>
#include <string>

namespace server {

struct Step2DataMsg {
  std::string title;
  std::string offer;
};

struct CoordinatesMsg {
  double latitude = 0;
  double longitude = 0;
};

struct Step3DataMsg {
  CoordinatesMsg coordinates;
  std::string country_code;
  std::optional<std::string> region;
  std::optional<std::string> city;
};

struct StepSessionMsg {
  common::HobbyStep step1_data;  // written {"HobbyId":"..."} or {"OwnHobby":{...}}
  Step2DataMsg step2_data;
  Step3DataMsg step3_data;
};

struct FinalAddOfferMsg {
  std::string job_id;
  std::optional<std::string> image_file_name;
  std::optional<std::string> image_content_type;
  StepSessionMsg step_session;
  std::string user_id;
};

// The message form of a complete draft (describe and location present).
StepSessionMsg step_session_msg(const common::StepSession& draft);

void write_json(std::string& out, const FinalAddOfferMsg& msg);

}  // namespace server
