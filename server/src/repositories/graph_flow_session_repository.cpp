/*
 * Keeps task-graph sessions in SQL rows and converts their context to and from one JSON document.
 * A save serializes the context and then upserts the row; a get selects the row and parses the
 * document back. The two directions depend on each other: context_from_json demands the member
 * names, role names and time format that context_to_json writes, so a change to one needs the
 * other and must still read rows already stored. Conversion errors are strings that mostly begin
 * with the path of the bad member, and the repository methods wrap them into GraphStorageError.
 */
#include "repositories/graph_flow_session_repository.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/kind.hpp>
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "queries/deletes.hpp"
#include "queries/inserts.hpp"
#include "queries/selects.hpp"
#include "queries/statements.hpp"

namespace server {

namespace json = boost::json;
using namespace std::chrono;

namespace {

// A copy with every object's members in ascending byte order of their names.
std::expected<json::value, std::string> sorted_copy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      const auto& o = v.get_object();
      // Sorts pointers to the members, so no value is copied just to be moved about; they stay
      // valid because the source object is not changed.
      std::vector<const json::key_value_pair*> members;
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      // boost::json::object keeps insertion order, so inserting in sorted order fixes the output
      // order: {"b":1,"a":2} becomes {"a":2,"b":1}.
      json::object out;
      out.reserve(members.size());
      for (auto* kv : members) {
        auto child = sorted_copy(kv->value());
        if (!child) return child;
        out.emplace(kv->key(), std::move(*child));
      }
      return json::value(std::move(out));
    }
    case json::kind::array: {
      // The order of elements carries meaning and is kept; only objects inside them are sorted.
      json::array out;
      for (const auto& e : v.get_array()) {
        auto child = sorted_copy(e);
        if (!child) return child;
        out.push_back(std::move(*child));
      }
      return json::value(std::move(out));
    }
    case json::kind::double_:
      // JSON has no NaN or infinity. One such number anywhere in the tree fails the whole copy, as
      // each level returns its child's error.
      if (!std::isfinite(v.get_double())) return std::unexpected(std::string("a number is not finite"));
      return v;
    default:
      return v;
  }
}

// These spellings are stored; message_from_json accepts exactly these three, case included.
std::string_view role_name(ChatRole r) {
  switch (r) {
    case ChatRole::User: return "User";
    case ChatRole::Assistant: return "Assistant";
    case ChatRole::System: return "System";
  }
  return "User";
}

// Words for the "found" half of wrong(); the three numeric kinds read alike because the storage
// form of a number says little to a reader.
std::string_view kind_name(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

// For example "data: expected an object, found null".
std::unexpected<std::string> wrong(std::string_view what, std::string_view expected, const json::value& found) {
  return std::unexpected(fmt::format("{}: expected {}, found {}", what, expected, kind_name(found.kind())));
}

std::unexpected<std::string> missing(std::string_view what, std::string_view member) {
  return std::unexpected(fmt::format("{}: missing member `{}`", what, member));
}

// Stops at the first problem, checking role, content and timestamp in that order. The index serves
// only the error path, as in "chat_history.messages[2].role". Further members are ignored.
std::expected<ChatMessage, std::string> message_from_json(const json::value& v, std::size_t index) {
  const auto where = fmt::format("chat_history.messages[{}]", index);
  if (!v.is_object()) return wrong(where, "an object", v);
  const auto& o = v.get_object();
  ChatMessage m;
  const auto* role = o.if_contains("role");
  if (!role) return missing(where, "role");
  if (!role->is_string()) return wrong(where + ".role", "a string", *role);
  const auto& r = role->get_string();
  // An unknown role is an error and not replaced by a default, so a message is never attributed to
  // the wrong speaker.
  if (r == "User") m.role = ChatRole::User;
  else if (r == "Assistant") m.role = ChatRole::Assistant;
  else if (r == "System") m.role = ChatRole::System;
  else
    return std::unexpected(fmt::format("{}.role: unknown role `{}`, expected one of `User`, `Assistant`, `System`",
                                       where, std::string_view(r)));
  const auto* content = o.if_contains("content");
  if (!content) return missing(where, "content");
  if (!content->is_string()) return wrong(where + ".content", "a string", *content);
  m.content = std::string(content->get_string());
  const auto* ts = o.if_contains("timestamp");
  if (!ts) return missing(where, "timestamp");
  if (!ts->is_string()) return wrong(where + ".timestamp", "a string", *ts);
  auto t = parse_rfc3339(ts->get_string());
  if (!t)
    return std::unexpected(fmt::format("{}.timestamp: `{}` is not an RFC 3339 time", where,
                                       std::string_view(ts->get_string())));
  m.timestamp = *t;
  return m;
}

// Reads exactly n decimal digits, with no sign or space. The length test comes first, so a short
// text gives false instead of a read past its end. After false, `out` must not be used: it may
// hold part of the number.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string format_rfc3339(sys_time<nanoseconds> time) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970 too: one
  // nanosecond before the epoch gives 1969-12-31T23:59:59.999999999Z.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto ns = hms.subseconds().count();
  if (ns != 0) {
    // Takes the shortest of the three widths that loses nothing: 500'000'000 ns gives ".500",
    // 1'500'000 ns gives ".001500".
    if (ns % 1'000'000 == 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1'000 == 0) out += fmt::format(".{:06}", ns / 1'000);
    else out += fmt::format(".{:09}", ns);
  }
  out += 'Z';
  return out;
}

std::optional<sys_time<nanoseconds>> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The order matters: once the size is known to be at least 19, the fixed positions up to s[16]
  // can be indexed. Between date and time "T", "t" or a space is accepted.
  if (!read_digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !read_digits(s, 11, 2, h) ||
      s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' || !read_digits(s, 17, 2, sec))
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, so finer fractions are cut off, not
      // rounded.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (std::size_t i = digits; i < 9; ++i) frac_ns *= 10;
  }
  // A time without a zone is refused, since its instant would be unknown. The test also guards the
  // s[pos] reads below.
  if (pos >= s.size()) return std::nullopt;
  int offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !read_digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Minutes east of UTC: "+02:00" gives 120, "-05:30" gives -330.
    offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (pos != s.size()) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses dates such as February 30. Second 60 is let through for leap seconds and runs
  // into the next minute: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  sys_time<nanoseconds> t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + nanoseconds{frac_ns};
  // The fields are local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  return t - minutes{offset_min};
}

// Fails only when context.data contains a non-finite number.
std::expected<json::value, std::string> context_to_json(const GraphContextSnapshot& context) {
  json::array messages;
  for (const auto& m : context.chat_history.messages) {
    json::object o;
    o["content"] = m.content;
    o["role"] = role_name(m.role);
    o["timestamp"] = format_rfc3339(m.timestamp);
    messages.push_back(std::move(o));
  }
  json::object history;
  // The limit is written as null when unset, so the member is always present in the stored
  // document.
  if (context.chat_history.max_messages)
    history["max_messages"] = static_cast<std::uint64_t>(*context.chat_history.max_messages);
  else
    history["max_messages"] = nullptr;
  history["messages"] = std::move(messages);
  json::object doc;
  doc["chat_history"] = std::move(history);
  doc["data"] = context.data;
  // Sorting comes last and covers the whole tree, so the order of the assignments above doesn't
  // matter and the members inside `data` are ordered too.
  return sorted_copy(doc);
}

// `data` and `chat_history.messages` are required even when empty. `max_messages` may be absent or
// null, and both leave it unset.
std::expected<GraphContextSnapshot, std::string> context_from_json(const json::value& document) {
  if (!document.is_object()) return wrong("context", "an object", document);
  const auto& doc = document.get_object();
  GraphContextSnapshot out;
  const auto* data = doc.if_contains("data");
  if (!data) return missing("context", "data");
  if (!data->is_object()) return wrong("data", "an object", *data);
  // Taken over as it is; what lies inside `data` is not checked here.
  out.data = data->get_object();
  const auto* history = doc.if_contains("chat_history");
  if (!history) return missing("context", "chat_history");
  if (!history->is_object()) return wrong("chat_history", "an object", *history);
  const auto& h = history->get_object();
  const auto* messages = h.if_contains("messages");
  if (!messages) return missing("chat_history", "messages");
  if (!messages->is_array()) return wrong("chat_history.messages", "an array", *messages);
  std::size_t i = 0;
  for (const auto& m : messages->get_array()) {
    auto msg = message_from_json(m, i++);
    if (!msg) return std::unexpected(msg.error());
    out.chat_history.messages.push_back(std::move(*msg));
  }
  if (const auto* max = h.if_contains("max_messages"); max && !max->is_null()) {
    // Both integer kinds must be handled: context_to_json makes a uint64, while the Boost.JSON
    // parser yields int64 for any integer that fits, so a stored 50 comes back as int64. -1 and
    // 5.0 are refused.
    if (max->is_uint64()) out.chat_history.max_messages = static_cast<std::size_t>(max->get_uint64());
    else if (max->is_int64() && max->get_int64() >= 0)
      out.chat_history.max_messages = static_cast<std::size_t>(max->get_int64());
    else
      return wrong("chat_history.max_messages", "a non-negative integer or null", *max);
  }
  return out;
}

namespace {
// Leaves the error's second member at its default, since a missing connection says nothing about
// the session's data.
GraphStorageError pool_error(const pg::PoolError& e) {
  return {fmt::format("Failed to get pool connection: {}", e.text())};
}
// The second member passes on refuses_data(); the conversion failures below set it to true
// themselves, because there the content is at fault.
GraphStorageError database_error(const pg::Error& e) {
  return {fmt::format("Database error: {}", e.text()), e.refuses_data()};
}
}  // namespace

GraphFlowSessionRepository::GraphFlowSessionRepository(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

GraphFlowSessionRepository::awaitable<std::expected<void, GraphStorageError>>
GraphFlowSessionRepository::graph_flow_session_save(GraphSession session) const {
  // Done before asking the pool, so a context that cannot be serialized takes up no connection.
  auto document = context_to_json(session.context);
  if (!document)
    co_return std::unexpected(GraphStorageError{fmt::format("Failed to serialize context: {}", document.error()), true});
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(pool_error(conn.error()));
  // A view into session.status_message, empty when there is none. It stays valid across the
  // co_await because `session` is taken by value and lives in the coroutine frame.
  std::optional<std::string_view> status;
  if (session.status_message) status = *session.status_message;
  auto r = co_await queries::upsert_graph_flow_session(*conn, session.id, session.graph_id, session.current_task_id,
                                                       status, *document)
               .execute();
  if (!r) co_return std::unexpected(database_error(r.error()));
  co_return std::expected<void, GraphStorageError>{};
}

// `id` is only a view: the caller must keep its text alive until the awaitable has finished. The
// same holds for graph_flow_session_delete.
GraphFlowSessionRepository::awaitable<std::expected<std::optional<GraphSession>, GraphStorageError>>
GraphFlowSessionRepository::graph_flow_session_get(std::string_view id) const {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(pool_error(conn.error()));
  auto row = co_await queries::select_graph_flow_session_by_id(*conn, id).opt();
  if (!row) co_return std::unexpected(database_error(row.error()));
  // Two layers: an unset `row` is a failed query, handled above; an unset `*row` means no such
  // session, which is a success with an empty optional.
  if (!*row) co_return std::optional<GraphSession>{};
  // A row whose context cannot be parsed is an error, not an absent session, so the caller doesn't
  // mistake it for one that was never saved.
  auto context = context_from_json((*row)->context);
  if (!context)
    co_return std::unexpected(GraphStorageError{fmt::format("Failed to deserialize context: {}", context.error()), true});
  // The context has been converted by now, so the row's strings can be moved out instead of
  // copied.
  auto& r = **row;
  co_return GraphSession{std::move(r.id), std::move(r.graph_id), std::move(r.current_task_id),
                         std::move(r.status_message), std::move(*context)};
}

GraphFlowSessionRepository::awaitable<std::expected<void, GraphStorageError>>
GraphFlowSessionRepository::graph_flow_session_delete(std::string_view id) const {
  auto conn = co_await pool_->get();
  if (!conn) co_return std::unexpected(pool_error(conn.error()));
  // The result is checked only for an error; whether a row was there to delete is not reported.
  auto r = co_await queries::delete_graph_flow_session(*conn, id).execute();
  if (!r) co_return std::unexpected(database_error(r.error()));
  co_return std::expected<void, GraphStorageError>{};
}

}  // namespace server
