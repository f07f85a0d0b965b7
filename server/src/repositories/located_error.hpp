#pragma once
// The shared interface of repository and session-store errors: both texts, the concrete type and
// the source position where the error was made.
#include <expected>
#include <memory>
#include <string>
#include <typeinfo>

#include "apperror/location.hpp"

namespace server {

class LocatedError {
 public:
  virtual ~LocatedError() = default;
  virtual std::string debug() const = 0;    // variant name and fields, with the location
  virtual std::string display() const = 0;  // for people; no location
  virtual const std::type_info& type() const = 0;
  virtual const Location& location() const = 0;

  template <class E>
  const E* as() const {
    return type() == typeid(E) ? static_cast<const E*>(this) : nullptr;
  }
};

using LocatedErrorPtr = std::unique_ptr<LocatedError>;

template <class T>
using RepoResult = std::expected<T, LocatedErrorPtr>;

}  // namespace server
