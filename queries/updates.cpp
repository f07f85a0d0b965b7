/*
 * Pairs the two UPDATE texts with their arguments as BoundExecute values, in placeholder order.
 */
#include "queries/updates.hpp"

#include "queries/statements.hpp"

namespace queries {

// The text sets all seven columns, so there is no partial update: a caller changing one field must
// pass the current values of the others.
BoundExecute update_user(pg::Client& client, std::optional<std::string_view> first_name,
                         std::optional<std::string_view> last_name, pg::Timestamp last_log_in,
                         std::string_view display_name, bool notify_by_email,
                         std::optional<std::string_view> user_name, std::optional<std::string_view> email,
                         std::string_view id) {
  // id comes last because the WHERE clause uses $8.
  return BoundExecute(client, text::update_user,
                      {first_name, last_name, last_log_in, display_name, notify_by_email, user_name, email, id});
}

BoundExecute increment_hobby_translation_usage(pg::Client& client, const boost::uuids::uuid& hobby_id,
                                               std::string_view language_code, std::string_view name) {
  return BoundExecute(client, text::increment_hobby_translation_usage, {hobby_id, language_code, name});
}

}  // namespace queries
