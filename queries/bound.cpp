/*
 * Runs bound statements on their client and turns the rows into typed records. A call moves the
 * bound object into a static coroutine, which prepares the text and runs it with the parameters;
 * for queries, a sink passes each row to read_row. Errors from preparing, running or reading come
 * back as values. The read_row specializations go by column position, so they must agree with the
 * column order of the statements. The templates are defined here and instantiated at the end for a
 * fixed list of row types.
 */
#include "queries/bound.hpp"

#include <fmt/format.h>

namespace queries {

namespace {

template <class T>
pg::Result<T> col(const pg::RowView& row, int i) {
  return row.get<T>(i);
}

// Reads column i into target or returns the error from the enclosing function, which must have a
// `row` in scope. The braces keep v local, so that the macro can be used many times in one
// function.
#define MW_TRY_FIELD(target, T, i)         \
  {                                        \
    auto v = col<T>(row, i);               \
    if (!v) return std::unexpected(v.error()); \
    target = std::move(*v);                \
  }

}  // namespace

// A column inserted in the middle of the select list shifts each later index here. Neighbours of
// the same type would then be swapped without an error.
template <>
pg::Result<UserRow> read_row<UserRow>(const pg::RowView& row) {
  UserRow r;
  MW_TRY_FIELD(r.id, std::string, 0)
  MW_TRY_FIELD(r.first_name, std::optional<std::string>, 1)
  MW_TRY_FIELD(r.last_name, std::optional<std::string>, 2)
  MW_TRY_FIELD(r.last_log_in, pg::Timestamp, 3)
  MW_TRY_FIELD(r.display_name, std::string, 4)
  MW_TRY_FIELD(r.notify_by_email, bool, 5)
  MW_TRY_FIELD(r.user_name, std::optional<std::string>, 6)
  MW_TRY_FIELD(r.email, std::optional<std::string>, 7)
  return r;
}

template <>
pg::Result<LanguageRow> read_row<LanguageRow>(const pg::RowView& row) {
  LanguageRow r;
  MW_TRY_FIELD(r.code, std::string, 0)
  MW_TRY_FIELD(r.name, std::string, 1)
  return r;
}

template <>
pg::Result<HobbyTranslationRow> read_row<HobbyTranslationRow>(const pg::RowView& row) {
  HobbyTranslationRow r;
  MW_TRY_FIELD(r.hobby_id, boost::uuids::uuid, 0)
  MW_TRY_FIELD(r.language_code, std::string, 1)
  MW_TRY_FIELD(r.name, std::string, 2)
  MW_TRY_FIELD(r.usage_count, std::int64_t, 3)
  return r;
}

template <>
pg::Result<HobbyTranslationNameRow> read_row<HobbyTranslationNameRow>(const pg::RowView& row) {
  HobbyTranslationNameRow r;
  MW_TRY_FIELD(r.hobby_id, boost::uuids::uuid, 0)
  MW_TRY_FIELD(r.language_code, std::string, 1)
  MW_TRY_FIELD(r.name, std::string, 2)
  return r;
}

template <>
pg::Result<HobbyNameMatchRow> read_row<HobbyNameMatchRow>(const pg::RowView& row) {
  HobbyNameMatchRow r;
  MW_TRY_FIELD(r.hobby_id, boost::uuids::uuid, 0)
  MW_TRY_FIELD(r.name, std::string, 1)
  return r;
}

template <>
pg::Result<GraphFlowSessionRow> read_row<GraphFlowSessionRow>(const pg::RowView& row) {
  GraphFlowSessionRow r;
  MW_TRY_FIELD(r.id, std::string, 0)
  MW_TRY_FIELD(r.graph_id, std::string, 1)
  MW_TRY_FIELD(r.current_task_id, std::string, 2)
  MW_TRY_FIELD(r.status_message, std::optional<std::string>, 3)
  MW_TRY_FIELD(r.context, boost::json::value, 4)
  return r;
}

// The scalar forms read column 0 alone and do not look at further columns.
template <>
pg::Result<boost::uuids::uuid> read_row<boost::uuids::uuid>(const pg::RowView& row) {
  return col<boost::uuids::uuid>(row, 0);
}
template <>
pg::Result<std::string> read_row<std::string>(const pg::RowView& row) {
  return col<std::string>(row, 0);
}
template <>
pg::Result<bool> read_row<bool>(const pg::RowView& row) {
  return col<bool>(row, 0);
}

#undef MW_TRY_FIELD

// This is a coroutine that reaches its query through `this`, so the query must still exist when
// the awaitable starts: await it in the expression that made it.
template <class Row>
awaitable<pg::Result<Row>> BoundQuery<Row>::one() && {
  auto r = co_await run_opt(std::move(*this), true);
  if (!r) co_return std::unexpected(r.error());
  // need_one has turned an empty result into an error, so the inner optional holds a value here.
  co_return std::move(**r);
}

// Not a coroutine itself: the query is moved into run_opt's by-value argument before this returns,
// so the awaitable stays usable after a temporary query is gone.
template <class Row>
awaitable<pg::Result<std::optional<Row>>> BoundQuery<Row>::opt() && {
  return run_opt(std::move(*this), false);
}

template <class Row>
awaitable<pg::Result<std::vector<Row>>> BoundQuery<Row>::all() && {
  return run_all(std::move(*this));
}

// `self` is a copy in the coroutine frame, which keeps the parameters alive across both
// suspensions.
template <class Row>
awaitable<pg::Result<std::optional<Row>>> BoundQuery<Row>::run_opt(BoundQuery self, bool need_one) {
  auto prepared = co_await self.client_->prepare(self.text_);
  if (!prepared) co_return std::unexpected(prepared.error());
  std::optional<Row> out;
  std::size_t rows = 0;
  // At most one row is expected: it comes in one libpq result with the end of the statement.
  const pg::RowSink sink = [&](const pg::RowView& row) -> pg::Result<void> {
    // Counted before decoding, so a second row gives the row-count error even when its columns
    // could not be read.
    if (++rows > 1) return std::unexpected(pg::Error::row_count("query returned more than one row"));
    auto r = read_row<Row>(row);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  };
  auto done = co_await self.client_->query_raw(**prepared, self.params_, sink, pg::Rows::whole);
  if (!done) co_return std::unexpected(done.error());
  if (need_one && !out) co_return std::unexpected(pg::Error::row_count("query returned no rows"));
  co_return out;
}

// No rows give an empty vector, not an error. One unreadable row fails the whole call, and the
// rows read before it are dropped.
template <class Row>
awaitable<pg::Result<std::vector<Row>>> BoundQuery<Row>::run_all(BoundQuery self) {
  auto prepared = co_await self.client_->prepare(self.text_);
  if (!prepared) co_return std::unexpected(prepared.error());
  std::vector<Row> out;
  // The rows are all kept anyway: one libpq result for them all, not one per row.
  const pg::RowSink sink = [&](const pg::RowView& row) -> pg::Result<void> {
    auto r = read_row<Row>(row);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return {};
  };
  auto done = co_await self.client_->query_raw(**prepared, self.params_, sink, pg::Rows::whole);
  if (!done) co_return std::unexpected(done.error());
  co_return out;
}

awaitable<pg::Result<std::uint64_t>> BoundExecute::execute() && { return run(std::move(*this)); }

awaitable<pg::Result<std::uint64_t>> BoundExecute::run(BoundExecute self) {
  auto prepared = co_await self.client_->prepare(self.text_);
  if (!prepared) co_return std::unexpected(prepared.error());
  co_return co_await self.client_->execute(**prepared, self.params_);
}

// A new row type needs its read_row specialization above, a line here and the matching extern line
// in bound.hpp; without the line here its callers do not link.
template class BoundQuery<UserRow>;
template class BoundQuery<LanguageRow>;
template class BoundQuery<HobbyTranslationRow>;
template class BoundQuery<HobbyTranslationNameRow>;
template class BoundQuery<HobbyNameMatchRow>;
template class BoundQuery<GraphFlowSessionRow>;
template class BoundQuery<boost::uuids::uuid>;
template class BoundQuery<std::string>;
template class BoundQuery<bool>;

}  // namespace queries
