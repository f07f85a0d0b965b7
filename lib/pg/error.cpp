/*
 * Builds the error values and renders them in two forms: text() gives a readable sentence with a
 * prefix for the kind, and debug() a struct-like form whose strings go through quoted(). Errors
 * without an SQLSTATE leave that field empty, and refuses_data() looks at the code only when the
 * kind is server.
 */
#include "lib/pg/error.hpp"

#include <fmt/format.h>

namespace pg {

namespace {
// Escapes the characters that would end or break up a quoted string, so a"b comes out as "a\"b".
// Other bytes, including the remaining control characters, pass through unchanged.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}
}  // namespace

Error Error::server(std::string code, std::string message) {
  return Error{Kind::server, std::move(code), std::move(message)};
}
Error Error::connection(std::string message) { return Error{Kind::connection, {}, std::move(message)}; }
Error Error::parameter(std::string message) { return Error{Kind::parameter, {}, std::move(message)}; }
Error Error::decode(std::string message) { return Error{Kind::decode, {}, std::move(message)}; }
Error Error::row_count(std::string message) { return Error{Kind::row_count, {}, std::move(message)}; }

// The class is the first two characters of a five-character code: 23505 gives true and 40001 gives
// false. A bare 22 also gives false, because of the length check.
bool Error::refuses_data() const {
  return kind == Kind::server && sqlstate.size() == 5 && (sqlstate.starts_with("22") || sqlstate.starts_with("23"));
}

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::server: return "Server";
    case Error::Kind::connection: return "Connection";
    case Error::Kind::parameter: return "Parameter";
    case Error::Kind::decode: return "Decode";
    case Error::Kind::row_count: return "RowCount";
  }
  // Reached only by a value outside the enumerators, since each named kind has returned above.
  return "Unknown";
}

std::string_view kind_name(PoolError::Kind kind) {
  switch (kind) {
    case PoolError::Kind::timeout: return "Timeout";
    case PoolError::Kind::closed: return "Closed";
    case PoolError::Kind::connect: return "Connect";
  }
  return "Unknown";
}

std::string Error::text() const {
  switch (kind) {
    case Kind::server: return fmt::format("server error {}: {}", sqlstate, message);
    case Kind::connection: return fmt::format("connection error: {}", message);
    case Kind::parameter: return fmt::format("parameter error: {}", message);
    case Kind::decode: return fmt::format("column decode error: {}", message);
    case Kind::row_count: return fmt::format("row count error: {}", message);
  }
  return message;
}

std::string Error::debug() const {
  // Only the server kind prints an SQLSTATE. The doubled braces are fmt's escape for literal ones.
  if (kind == Kind::server)
    return fmt::format("Error {{ kind: Server, sqlstate: {}, message: {} }}", quoted(sqlstate), quoted(message));
  return fmt::format("Error {{ kind: {}, message: {} }}", kind_name(kind), quoted(message));
}

std::string PoolError::text() const {
  switch (kind) {
    // The detail is optional here: an empty message drops the colon too.
    case Kind::timeout: return fmt::format("timed out waiting for a connection{}", message.empty() ? "" : ": " + message);
    case Kind::closed: return "the pool is closed";
    case Kind::connect: return fmt::format("could not connect: {}", message);
  }
  return message;
}

std::string PoolError::debug() const {
  return fmt::format("PoolError {{ kind: {}, message: {} }}", kind_name(kind), quoted(message));
}

}  // namespace pg
