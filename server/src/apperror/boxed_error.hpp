#pragma once
// An error of another layer carried inside AppError, seen only through its two texts.
#include <memory>
#include <string>
#include <utility>

namespace server {

class BoxedError {
 public:
  virtual ~BoxedError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

using BoxedErrorPtr = std::shared_ptr<const BoxedError>;

// Boxes any error value that has display() and debug() members.
template <class E>
BoxedErrorPtr box_error(E error) {
  struct Boxed final : BoxedError {
    explicit Boxed(E e) : inner(std::move(e)) {}
    std::string display() const override { return inner.display(); }
    std::string debug() const override { return inner.debug(); }
    E inner;
  };
  return std::make_shared<const Boxed>(std::move(error));
}

// A boxed error from its texts: displays `display`, debug form `{type_name}({display quoted})`.
BoxedErrorPtr text_error(std::string type_name, std::string display);

}  // namespace server
