/*
 * Keeps the SQL as compile-time constants, grouped by deletes, inserts, updates and selects, for
 * the functions in namespace queries to pair with their arguments. The link between a text and its
 * function is purely positional: the first bound value fills $1, the next $2. Reordering
 * placeholders therefore means reordering the arguments at the caller too, since values of the
 * same type would otherwise land in the wrong columns without an error.
 */
#pragma once
// The text of every statement the program sends. The texts are exact: the statement cache is
// keyed by them and the schema depends on them.
#include <string_view>

namespace queries::text {

// deletes
inline constexpr std::string_view delete_graph_flow_session = "DELETE FROM graph_flow_sessions WHERE id = $1";

// inserts
inline constexpr std::string_view insert_user =
    "INSERT INTO \"user\" (id, first_name, last_name, last_log_in, display_name, notify_by_email, user_name, "
    "email) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// Sets nothing but the id; the names are separate rows in hobby_translation, tied to it by
// hobby_id.
inline constexpr std::string_view insert_hobby = "INSERT INTO hobby (id) VALUES ($1)";
inline constexpr std::string_view insert_country = "INSERT INTO country (code) VALUES ($1)";
// A second insert of the same name and language is no error: it affects zero rows and leaves the
// first row with its own hobby_id and usage_count. The conflict target needs a unique index on
// (name, language_code), or PostgreSQL refuses the statement.
inline constexpr std::string_view insert_hobby_translation =
    "INSERT INTO hobby_translation (hobby_id, language_code, name, usage_count) VALUES ($1, $2, $3, $4) ON "
    "CONFLICT (name, language_code) DO NOTHING";
// EXCLUDED is the row that was to be inserted, so saving an id again replaces the four other
// columns and the last save wins. That lets a session be stored after each step without first
// asking whether it exists.
inline constexpr std::string_view upsert_graph_flow_session =
    "INSERT INTO graph_flow_sessions (id, graph_id, current_task_id, status_message, context) VALUES ($1, $2, "
    "$3, $4, $5) ON CONFLICT (id) DO UPDATE SET graph_id = EXCLUDED.graph_id, current_task_id = "
    "EXCLUDED.current_task_id, status_message = EXCLUDED.status_message, context = EXCLUDED.context";
inline constexpr std::string_view insert_noncommercial_listing =
    "INSERT INTO noncommercial_listing (id, hobby_id, user_id, country_code, title, offer_text, offer_image, "
    "language_code, latitude, longitude, h3_indexes, region, city) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11, $12, $13)";
// Sent as text and prepared per call; not a cached statement.
inline constexpr std::string_view insert_moderation_failed_offer =
    "INSERT INTO moderation_failed_offers (job_id, reason, payload, created_at) VALUES ($1, $2, $3, now())";

// updates
inline constexpr std::string_view update_user =
    "UPDATE \"user\" SET first_name = $1, last_name = $2, last_log_in = $3, display_name = $4, notify_by_email "
    "= $5, user_name = $6, email = $7 WHERE id = $8";
// The addition happens in the database on the current row, so two concurrent calls raise 5 to 7;
// reading and writing back from the program could lose one. Without a matching row nothing changes
// and no error is raised.
inline constexpr std::string_view increment_hobby_translation_usage =
    "UPDATE hobby_translation SET usage_count = usage_count + 1 WHERE hobby_id = $1 AND language_code = $2 AND "
    "name = $3";

// selects
inline constexpr std::string_view select_user_by_id = "SELECT * FROM \"user\" WHERE id = $1";
inline constexpr std::string_view select_hobby_by_id = "SELECT * FROM hobby WHERE id = $1";
inline constexpr std::string_view select_country_by_code = "SELECT * FROM country WHERE code = $1";
inline constexpr std::string_view select_language_by_code = "SELECT * FROM language WHERE code = $1";
inline constexpr std::string_view select_graph_flow_session_by_id =
    "SELECT id, graph_id, current_task_id, status_message, context FROM graph_flow_sessions WHERE id = $1";
// LIKE is case-sensitive, and the text adds no wildcard: 'pai%' matches 'painting', while 'pai'
// matches just 'pai'. A % or _ within the pattern acts as a wildcard unless escaped.
inline constexpr std::string_view search_hobby_translations_by_prefix =
    "SELECT ht.hobby_id, ht.language_code, ht.name FROM hobby_translation ht WHERE ht.name LIKE $1 AND "
    "ht.language_code = $2";
// The brackets are needed because AND binds tighter than OR: without them the first pattern would
// match names in any language.
inline constexpr std::string_view search_hobby_translations_by_either_prefix =
    "SELECT ht.hobby_id, ht.language_code, ht.name FROM hobby_translation ht WHERE (ht.name LIKE $1 OR ht.name LIKE "
    "$2) AND ht.language_code = $3";
// Here % is the trigram operator of the pg_trgm extension, not a wildcard: it holds when the
// similarity exceeds the configured threshold. The rows come in no particular order.
inline constexpr std::string_view search_hobby_translations_by_similarity =
    "SELECT hobby_id, name FROM hobby_translation WHERE language_code = $1 AND name % $2";
inline constexpr std::string_view select_hobby_translation_exists =
    "SELECT EXISTS( SELECT 1 FROM hobby_translation WHERE hobby_id = $1 AND language_code = $2 AND name = $3 ) "
    "as exists";
inline constexpr std::string_view select_hobby_translations_by_language =
    "SELECT hobby_id, language_code, name FROM hobby_translation WHERE language_code = $1";
inline constexpr std::string_view select_hobby_translations_other_languages =
    "SELECT hobby_id, language_code, name FROM hobby_translation WHERE language_code != $1";
// The same hobby may have several names in one language, as the conflict rule of the insert covers
// name and language alone. Without an ORDER BY, which of them LIMIT 1 picks is left open.
inline constexpr std::string_view select_hobby_translation_with_usage =
    "SELECT hobby_id, language_code, name, usage_count FROM hobby_translation WHERE hobby_id = $1 AND "
    "language_code = $2 LIMIT 1";
inline constexpr std::string_view select_hobby_translation_by_hobby_and_language =
    "SELECT * FROM hobby_translation ht WHERE ht.hobby_id = $1 AND ht.language_code = $2";
// random() is computed for each row of the language before the sort, so the cost grows with that
// language's rows and not just with the limit.
inline constexpr std::string_view select_random_hobby_translations =
    "SELECT * FROM hobby_translation ht  WHERE ht.language_code = $1 ORDER BY random() limit $2";
inline constexpr std::string_view select_most_used_hobby_translation_by_name =
    "SELECT * FROM hobby_translation ht WHERE ht.name = $1 AND ht.language_code = $2 ORDER BY ht.usage_count "
    "DESC LIMIT 1";
inline constexpr std::string_view select_hobby_translation_by_name =
    "SELECT hobby_id, language_code, name FROM hobby_translation WHERE name = $1 AND language_code = $2 LIMIT 1";
inline constexpr std::string_view select_provider_language_code =
    "SELECT provider_language_code FROM translation_provider_language_code WHERE provider_id = $1 AND "
    "language_code = $2 LIMIT 1";

}  // namespace queries::text
