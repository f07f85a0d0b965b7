/*
 * Declares the lookups of the database layer: a call takes a client and the values to search for,
 * and returns a BoundQuery typed by what a row is read into. Values come in the order of the
 * placeholders in the text of the same name in queries/statements.hpp. Many neighbouring
 * parameters are string_view, so two swapped arguments still compile and match other rows. How
 * many rows can come back is decided by the text: some end in LIMIT 1, others return whatever
 * matches.
 */
#pragma once
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "queries/bound.hpp"

namespace queries {

BoundQuery<UserRow> select_user_by_id(pg::Client& client, std::string_view id);
// The row is just the uuid that was asked for, so this tells whether the hobby exists; its names
// are found through the hobby_translation queries.
BoundQuery<boost::uuids::uuid> select_hobby_by_id(pg::Client& client, const boost::uuids::uuid& id);
BoundQuery<std::string> select_country_by_code(pg::Client& client, std::string_view code);
BoundQuery<LanguageRow> select_language_by_code(pg::Client& client, std::string_view code);
BoundQuery<GraphFlowSessionRow> select_graph_flow_session_by_id(pg::Client& client, std::string_view id);
BoundQuery<HobbyTranslationNameRow> search_hobby_translations_by_prefix(pg::Client& client, std::string_view pattern,
                                                                        std::string_view language_code);
// Names matching either pattern.
BoundQuery<HobbyTranslationNameRow> search_hobby_translations_by_either_prefix(pg::Client& client,
                                                                               std::string_view pattern,
                                                                               std::string_view other_pattern,
                                                                               std::string_view language_code);
// Language first, then name: the reverse of select_hobby_translation_by_name, and the compiler
// cannot catch a swap.
BoundQuery<HobbyNameMatchRow> search_hobby_translations_by_similarity(pg::Client& client,
                                                                      std::string_view language_code,
                                                                      std::string_view name);
// Yields one row holding true or false, so absence shows as false and not as an empty result.
BoundQuery<bool> select_hobby_translation_exists(pg::Client& client, const boost::uuids::uuid& hobby_id,
                                                 std::string_view language_code, std::string_view name);
BoundQuery<HobbyTranslationNameRow> select_hobby_translations_by_language(pg::Client& client,
                                                                          std::string_view language_code);
BoundQuery<HobbyTranslationNameRow> select_hobby_translations_other_languages(pg::Client& client,
                                                                              std::string_view language_code);
// At most one row because of LIMIT 1; the next query has the same conditions but no limit.
BoundQuery<HobbyTranslationRow> select_hobby_translation_with_usage(pg::Client& client,
                                                                    const boost::uuids::uuid& hobby_id,
                                                                    std::string_view language_code);
BoundQuery<HobbyTranslationRow> select_hobby_translation_by_hobby_and_language(pg::Client& client,
                                                                               const boost::uuids::uuid& hobby_id,
                                                                               std::string_view language_code);
// count becomes the LIMIT: with ten rows in the language, 4 gives four of them and 20 gives all
// ten. PostgreSQL rejects a negative limit.
BoundQuery<HobbyTranslationRow> select_random_hobby_translations(pg::Client& client, std::string_view language_code,
                                                                 std::int64_t count);
BoundQuery<HobbyTranslationRow> select_most_used_hobby_translation_by_name(pg::Client& client, std::string_view name,
                                                                           std::string_view language_code);
BoundQuery<HobbyTranslationNameRow> select_hobby_translation_by_name(pg::Client& client, std::string_view name,
                                                                     std::string_view language_code);
BoundQuery<std::string> select_provider_language_code(pg::Client& client, std::string_view provider_id,
                                                      std::string_view language_code);

}  // namespace queries
