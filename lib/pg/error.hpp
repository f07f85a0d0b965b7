#pragma once
// Error values of the PostgreSQL client and of the pool.
#include <expected>
#include <string>
#include <string_view>

namespace pg {

struct Error {
  enum class Kind {
    server,      // the server refused or failed the statement (sqlstate set)
    connection,  // the connection is lost or the protocol broke
    parameter,   // a parameter cannot be written as the type the server inferred
    decode,      // a column cannot be read into the field
    row_count,   // more than one row for opt, none for one
  };
  Kind kind = Kind::server;
  std::string sqlstate;
  std::string message;

  static Error server(std::string code, std::string message);
  static Error connection(std::string message);
  static Error parameter(std::string message);
  static Error decode(std::string message);
  static Error row_count(std::string message);

  bool is_sqlstate(std::string_view code) const { return kind == Kind::server && sqlstate == code; }
  // The server refused the values themselves (SQLSTATE classes 22 data exception and 23 integrity
  // constraint violation): sending the same statement again gives the same answer.
  bool refuses_data() const;
  std::string text() const;   // display form
  std::string debug() const;  // Error { kind: Server, sqlstate: "23505", message: "..." }
};

inline constexpr std::string_view unique_violation = "23505";

struct PoolError {
  enum class Kind { timeout, closed, connect };
  Kind kind = Kind::timeout;
  std::string message;

  std::string text() const;
  std::string debug() const;
};

template <class T>
using Result = std::expected<T, Error>;

std::string_view kind_name(Error::Kind);
std::string_view kind_name(PoolError::Kind);

}  // namespace pg
