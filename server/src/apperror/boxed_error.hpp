#pragma once
// An error of another layer carried inside AppError, seen only through its two texts.
#include <memory>
#include <string>

namespace server {

class BoxedError {
 public:
  virtual ~BoxedError() = default;
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
};

using BoxedErrorPtr = std::shared_ptr<const BoxedError>;

// A boxed error from its texts: displays `display`, debug form `{type_name}({display quoted})`.
BoxedErrorPtr text_error(std::string type_name, std::string display);

}  // namespace server
