/*
 * Turns a finished draft into the job message and the message into JSON. step_session_msg copies
 * the draft's three steps into the message structs, and write_json appends the whole object to a
 * string, writing keys and braces by hand.
 */
#include "add_offer/final_add_offer_msg.hpp"

#include "common/json.hpp"

namespace server {

StepSessionMsg step_session_msg(const common::StepSession& draft) {
  // Both steps must be present, as value() throws on an empty optional.
  const auto& describe = draft.describe.value();
  const auto& location = draft.location.value();
  return StepSessionMsg{
      draft.hobby,
      Step2DataMsg{describe.title, describe.offer},
      Step3DataMsg{CoordinatesMsg{location.coordinates.latitude.value, location.coordinates.longitude.value},
                   location.country_code, location.region, location.city},
  };
}

// Appends without clearing out. The using-declaration is needed because this function's own name
// would hide the common overloads for strings and numbers.
void write_json(std::string& out, const FinalAddOfferMsg& msg) {
  using common::write_json;
  const auto& s = msg.step_session;
  out += "{\"job_id\":";
  write_json(out, msg.job_id);
  out += ",\"image_file_name\":";
  write_json(out, msg.image_file_name);
  out += ",\"image_content_type\":";
  write_json(out, msg.image_content_type);
  out += ",\"step_session\":{\"step1_data\":";
  write_json(out, s.step1_data);
  out += ",\"step2_data\":{\"title\":";
  write_json(out, s.step2_data.title);
  out += ",\"offer\":";
  write_json(out, s.step2_data.offer);
  out += "},\"step3_data\":{\"coordinates\":{\"latitude\":";
  write_json(out, s.step3_data.coordinates.latitude);
  out += ",\"longitude\":";
  write_json(out, s.step3_data.coordinates.longitude);
  out += "},\"country_code\":";
  write_json(out, s.step3_data.country_code);
  out += ",\"region\":";
  write_json(out, s.step3_data.region);
  out += ",\"city\":";
  write_json(out, s.step3_data.city);
  // Two braces close step3_data and step_session, which puts user_id back at the top level.
  out += "}},\"user_id\":";
  write_json(out, msg.user_id);
  out += "}";
}

}  // namespace server
