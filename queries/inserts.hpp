/*
 * Declares the statements that add rows, each returned as a BoundExecute that has not run yet. A
 * caller can await execute() on it, or keep the object and hand its statement() to a pipelined
 * transaction, which then needs the object alive until it ends.
 */
#pragma once
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "queries/bound.hpp"

namespace queries {

using OptText = std::optional<std::string_view>;

// The user id is text, while hobby and listing ids are UUIDs. The four OptText arguments take
// nullopt for a missing value.
BoundExecute insert_user(pg::Client& client, std::string_view id, OptText first_name, OptText last_name,
                         pg::Timestamp last_log_in, std::string_view display_name, bool notify_by_email,
                         OptText user_name, OptText email);
// The caller supplies the id, so it can use the same one for the translations without reading it
// back.
BoundExecute insert_hobby(pg::Client& client, const boost::uuids::uuid& id);
BoundExecute insert_country(pg::Client& client, std::string_view code);
// usage_count is bound as the caller gives it; nothing is counted here.
BoundExecute insert_hobby_translation(pg::Client& client, const boost::uuids::uuid& hobby_id,
                                      std::string_view language_code, std::string_view name,
                                      std::int64_t usage_count);
// The context must outlive the call.
BoundExecute upsert_graph_flow_session(pg::Client& client, std::string_view id, std::string_view graph_id,
                                       std::string_view current_task_id, OptText status_message,
                                       const boost::json::value& context);
// The H3 list must outlive the call.
BoundExecute insert_noncommercial_listing(pg::Client& client, const boost::uuids::uuid& id,
                                          const boost::uuids::uuid& hobby_id, std::string_view user_id,
                                          std::string_view country_code, std::string_view title,
                                          std::string_view offer_text, std::string_view offer_image,
                                          std::string_view language_code, double latitude, double longitude,
                                          std::span<const std::int64_t> h3_indexes, OptText region,
                                          OptText city);

}  // namespace queries
