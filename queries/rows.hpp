/*
 * Holds the records that statements return, one field per column read. read_row fills them by the
 * column indexes in queries/bound.cpp, so a new field also needs a read there and a column in the
 * statement.
 */
#pragma once
// Row records, decoded by column position.
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/pg/types.hpp"

namespace queries {

struct UserRow {
  std::string id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  pg::Timestamp last_log_in;
  std::string display_name;
  bool notify_by_email = false;
  std::optional<std::string> user_name;
  std::optional<std::string> email;
  bool operator==(const UserRow&) const = default;
};

struct LanguageRow {
  std::string code;
  std::string name;
  bool operator==(const LanguageRow&) const = default;
};

struct HobbyTranslationRow {
  boost::uuids::uuid hobby_id{};
  std::string language_code;
  std::string name;
  std::int64_t usage_count = 0;
  bool operator==(const HobbyTranslationRow&) const = default;
};

// HobbyTranslationRow without the usage count.
struct HobbyTranslationNameRow {
  boost::uuids::uuid hobby_id{};
  std::string language_code;
  std::string name;
  bool operator==(const HobbyTranslationNameRow&) const = default;
};

// Carries no language, since the similarity search that yields it takes the language as a
// parameter.
struct HobbyNameMatchRow {
  boost::uuids::uuid hobby_id{};
  std::string name;
  bool operator==(const HobbyNameMatchRow&) const = default;
};

// The five fields mirror the values that upsert_graph_flow_session binds, in the same order.
struct GraphFlowSessionRow {
  std::string id;
  std::string graph_id;
  std::string current_task_id;
  std::optional<std::string> status_message;
  boost::json::value context;
};

// Reads one row into its record; single-column statements yield the column's value.
template <class Row>
pg::Result<Row> read_row(const pg::RowView& row);

}  // namespace queries
