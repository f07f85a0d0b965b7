/*
 * Looks up hobbies for the UI in two repositories: translations give the names in a language, and
 * the hobby repository answers whether an id exists. Ids arrive as text and are parsed before a
 * repository is asked. Repository errors are passed on as service error text.
 */
#include "next/ssr_context/services/hobby_service.hpp"

#include "lib/log/log.hpp"
#include "repositories/uuid_text.hpp"

#include <boost/uuid/uuid_io.hpp>

namespace server::next::ssr_context {

using common::Hobby;
using common::contracts::services::error_text;
using common::contracts::services::ServiceFuture;

namespace {

const auto& log() {
  static const auto logger = logging::logger("server::next::ssr_context::services::hobby_service");
  return logger;
}

}  // namespace

ServiceFuture<std::vector<Hobby>> HobbyService::search(std::string_view lang, std::string_view query) const {
  log()->info("search {}, {}", lang, query);
  auto rows = co_await translations_->hobby_translation_search_by_prefix(query, lang);
  if (!rows) co_return std::unexpected(error_text(rows.error()->display()));
  std::vector<Hobby> hobbies;
  hobbies.reserve(rows->size());
  // The names are moved out of the rows, which are not read again, and the ids go back to text,
  // the form that exists and get accept.
  for (auto& row : *rows) hobbies.push_back(Hobby{boost::uuids::to_string(row.hobby_id), std::move(row.name)});
  co_return hobbies;
}

ServiceFuture<bool> HobbyService::exists(std::string_view id) const {
  log()->info("exists {}", id);
  auto uuid = parse_uuid(id);
  if (!uuid) co_return std::unexpected(error_text(uuid.error()));
  auto found = co_await hobbies_->hobby_find_by_id(*uuid);
  if (!found) co_return std::unexpected(error_text(found.error()->display()));
  // An unknown but well-formed id gives false; only malformed text or a failed query is an error.
  co_return found->has_value();
}

ServiceFuture<std::optional<Hobby>> HobbyService::get(std::string_view lang, std::string_view id) const {
  log()->info("get {}, {}", lang, id);
  auto uuid = parse_uuid(id);
  if (!uuid) co_return std::unexpected(error_text(uuid.error()));
  auto row = co_await translations_->hobby_translation_find_by_hobby_id(*uuid, lang);
  if (!row) co_return std::unexpected(error_text(row.error()->display()));
  // No row for this id and language is a success without a hobby, so callers must test the
  // optional as well as the result.
  if (!*row) co_return std::optional<Hobby>{};
  co_return Hobby{boost::uuids::to_string((*row)->hobby_id), std::move((*row)->name)};
}

}  // namespace server::next::ssr_context
