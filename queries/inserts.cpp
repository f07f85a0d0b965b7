/*
 * Binds the statements that add rows to a client and their values. Each function only packs its
 * arguments into the parameter list and returns a BoundExecute; the caller then awaits execute()
 * or passes statement() on to a pipelined transaction. The SQL texts live in
 * queries/statements.hpp, and the list order here must match their parameter numbers.
 */
#include "queries/inserts.hpp"

#include "queries/statements.hpp"

namespace queries {

BoundExecute insert_user(pg::Client& client, std::string_view id, OptText first_name, OptText last_name,
                         pg::Timestamp last_log_in, std::string_view display_name, bool notify_by_email,
                         OptText user_name, OptText email) {
  // Eight values, bound as $1 to $8. A reordering must be made in the statement text too, since
  // most neighbours are text and a swap would compile.
  return BoundExecute(client, text::insert_user,
                      {id, first_name, last_name, last_log_in, display_name, notify_by_email, user_name, email});
}

// The id is the only value bound; names are bound per language by insert_hobby_translation.
BoundExecute insert_hobby(pg::Client& client, const boost::uuids::uuid& id) {
  return BoundExecute(client, text::insert_hobby, {id});
}

BoundExecute insert_country(pg::Client& client, std::string_view code) {
  return BoundExecute(client, text::insert_country, {code});
}

BoundExecute insert_hobby_translation(pg::Client& client, const boost::uuids::uuid& hobby_id,
                                      std::string_view language_code, std::string_view name,
                                      std::int64_t usage_count) {
  return BoundExecute(client, text::insert_hobby_translation, {hobby_id, language_code, name, usage_count});
}

BoundExecute upsert_graph_flow_session(pg::Client& client, std::string_view id, std::string_view graph_id,
                                       std::string_view current_task_id, OptText status_message,
                                       const boost::json::value& context) {
  // Only status_message may be absent; the other four values are bound on each call.
  return BoundExecute(client, text::upsert_graph_flow_session,
                      {id, graph_id, current_task_id, status_message, context});
}

BoundExecute insert_noncommercial_listing(pg::Client& client, const boost::uuids::uuid& id,
                                          const boost::uuids::uuid& hobby_id, std::string_view user_id,
                                          std::string_view country_code, std::string_view title,
                                          std::string_view offer_text, std::string_view offer_image,
                                          std::string_view language_code, double latitude, double longitude,
                                          std::span<const std::int64_t> h3_indexes, OptText region,
                                          OptText city) {
  // Thirteen values. Positions 3 to 8 are six plain text views in a row, and latitude comes before
  // longitude, so the compiler catches no swap among them.
  return BoundExecute(client, text::insert_noncommercial_listing,
                      {id, hobby_id, user_id, country_code, title, offer_text, offer_image, language_code, latitude,
                       longitude, h3_indexes, region, city});
}

}  // namespace queries
