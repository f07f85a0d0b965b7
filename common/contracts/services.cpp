/*
 * Wraps a plain string in an owned ServiceError that displays it unchanged, keeping the concrete
 * class out of callers' sight.
 */
#include "common/contracts/services.hpp"

namespace common::contracts::services {
namespace {

class TextError final : public ServiceError {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

BoxedError error_text(std::string text) { return std::make_unique<TextError>(std::move(text)); }

}  // namespace common::contracts::services
