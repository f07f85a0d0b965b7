#pragma once
// The shared interface of repository and session-store errors: both texts, the concrete type and
// the source position where the error was made.
#include <expected>
#include <memory>
#include <string>
#include <typeinfo>

#include "apperror/boxed_error.hpp"
#include "apperror/location.hpp"
#include "lib/pg/error.hpp"

namespace server {

// debug(): variant name and fields, with the location; display(): for people, no location.
// Being a BoxedError, it goes into AppError::RepositoryError as it is.
class LocatedError : public BoxedError {
 public:
  virtual const std::type_info& type() const = 0;
  virtual const Location& location() const = 0;
  // The database's own error, when that is what failed.
  virtual const pg::Error* database_source() const { return nullptr; }

  template <class E>
  const E* as() const {
    return type() == typeid(E) ? static_cast<const E*>(this) : nullptr;
  }
};

using LocatedErrorPtr = std::unique_ptr<LocatedError>;

template <class T>
using RepoResult = std::expected<T, LocatedErrorPtr>;

}  // namespace server
