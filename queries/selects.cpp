/*
 * Binds each select to a client and its parameters, and fixes through the return type which record
 * the rows are read into. Nothing runs here: the caller picks one(), opt() or all() on the result,
 * and that choice decides whether zero or several rows are an error. The order in each brace list
 * is the order of the statement's parameters, so a change must be made together with the text in
 * queries/statements.hpp.
 */
#include "queries/selects.hpp"

#include "queries/statements.hpp"

namespace queries {

// For an id that may be unknown use opt(), which gives an empty optional; one() reports the
// missing row as an error.
BoundQuery<UserRow> select_user_by_id(pg::Client& client, std::string_view id) {
  return {client, text::select_user_by_id, {id}};
}
// The row is a single UUID with no further data.
BoundQuery<boost::uuids::uuid> select_hobby_by_id(pg::Client& client, const boost::uuids::uuid& id) {
  return {client, text::select_hobby_by_id, {id}};
}
BoundQuery<std::string> select_country_by_code(pg::Client& client, std::string_view code) {
  return {client, text::select_country_by_code, {code}};
}
BoundQuery<LanguageRow> select_language_by_code(pg::Client& client, std::string_view code) {
  return {client, text::select_language_by_code, {code}};
}
BoundQuery<GraphFlowSessionRow> select_graph_flow_session_by_id(pg::Client& client, std::string_view id) {
  return {client, text::select_graph_flow_session_by_id, {id}};
}
// The pattern is bound as given: no wildcard is added and nothing is escaped here.
BoundQuery<HobbyTranslationNameRow> search_hobby_translations_by_prefix(pg::Client& client, std::string_view pattern,
                                                                        std::string_view language_code) {
  return {client, text::search_hobby_translations_by_prefix, {pattern, language_code}};
}
// Takes two patterns in one statement, which spares the caller a second round trip and the merging
// of two results. All three arguments are text, with the language last.
BoundQuery<HobbyTranslationNameRow> search_hobby_translations_by_either_prefix(pg::Client& client,
                                                                               std::string_view pattern,
                                                                               std::string_view other_pattern,
                                                                               std::string_view language_code) {
  return {client, text::search_hobby_translations_by_either_prefix, {pattern, other_pattern, language_code}};
}
// Language first, then name: the reverse of the by-name lookups below. Both are string views, so a
// swap compiles.
BoundQuery<HobbyNameMatchRow> search_hobby_translations_by_similarity(pg::Client& client,
                                                                      std::string_view language_code,
                                                                      std::string_view name) {
  return {client, text::search_hobby_translations_by_similarity, {language_code, name}};
}
// The answer is the bool inside the row; test that value, not merely whether a row came.
BoundQuery<bool> select_hobby_translation_exists(pg::Client& client, const boost::uuids::uuid& hobby_id,
                                                 std::string_view language_code, std::string_view name) {
  return {client, text::select_hobby_translation_exists, {hobby_id, language_code, name}};
}
BoundQuery<HobbyTranslationNameRow> select_hobby_translations_by_language(pg::Client& client,
                                                                          std::string_view language_code) {
  return {client, text::select_hobby_translations_by_language, {language_code}};
}
// Same signature and record as select_hobby_translations_by_language, so the compiler does not
// notice when one is used for the other.
BoundQuery<HobbyTranslationNameRow> select_hobby_translations_other_languages(pg::Client& client,
                                                                              std::string_view language_code) {
  return {client, text::select_hobby_translations_other_languages, {language_code}};
}
BoundQuery<HobbyTranslationRow> select_hobby_translation_with_usage(pg::Client& client,
                                                                    const boost::uuids::uuid& hobby_id,
                                                                    std::string_view language_code) {
  return {client, text::select_hobby_translation_with_usage, {hobby_id, language_code}};
}
// Takes the same arguments and yields the same record as select_hobby_translation_with_usage; the
// two differ only in the statement text.
BoundQuery<HobbyTranslationRow> select_hobby_translation_by_hobby_and_language(pg::Client& client,
                                                                               const boost::uuids::uuid& hobby_id,
                                                                               std::string_view language_code) {
  return {client, text::select_hobby_translation_by_hobby_and_language, {hobby_id, language_code}};
}
// count goes to the server as it stands, with no range check or cap here.
BoundQuery<HobbyTranslationRow> select_random_hobby_translations(pg::Client& client, std::string_view language_code,
                                                                 std::int64_t count) {
  return {client, text::select_random_hobby_translations, {language_code, count}};
}
// Yields the usage count with the translation, which select_hobby_translation_by_name leaves out
// for the same two arguments.
BoundQuery<HobbyTranslationRow> select_most_used_hobby_translation_by_name(pg::Client& client, std::string_view name,
                                                                           std::string_view language_code) {
  return {client, text::select_most_used_hobby_translation_by_name, {name, language_code}};
}
// With opt() or one(), a second row for the name is an error; a caller who cannot rule that out
// needs all().
BoundQuery<HobbyTranslationNameRow> select_hobby_translation_by_name(pg::Client& client, std::string_view name,
                                                                     std::string_view language_code) {
  return {client, text::select_hobby_translation_by_name, {name, language_code}};
}
// Provider first, then language, both text. The result is one text column; with opt(), a pair that
// matches no row gives an empty optional.
BoundQuery<std::string> select_provider_language_code(pg::Client& client, std::string_view provider_id,
                                                      std::string_view language_code) {
  return {client, text::select_provider_language_code, {provider_id, language_code}};
}

}  // namespace queries
