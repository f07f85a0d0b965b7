/*
 * Builds the form rejections and words them. Each factory sets the kind and its HTTP status
 * together, so the two cannot disagree; display gives a sentence, debug a structural form with the
 * detail quoted.
 */
#include "forms/rejection.hpp"

#include "common/debug_text.hpp"

#include <fmt/format.h>

namespace server::forms {

FormRejection FormRejection::unsupported_content_type() { return {Kind::UnsupportedContentType, 415, {}}; }

FormRejection FormRejection::body_read_failed(bool too_large, std::string cause) {
  // 413 tells the client that the body was too large; other read failures are a plain 400.
  return {Kind::BodyReadFailed, too_large ? 413u : 400u, std::move(cause)};
}

FormRejection FormRejection::deserialize_failed(std::string message) {
  return {Kind::DeserializeFailed, 422, std::move(message)};
}

std::string FormRejection::display() const {
  switch (kind) {
    case Kind::UnsupportedContentType:
      return "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
    case Kind::BodyReadFailed: return "Failed to buffer the request body: " + detail;
    case Kind::DeserializeFailed: return "Failed to deserialize form body: " + detail;
  }
  // Reached only if kind holds none of the enumerators above.
  return {};
}

std::string FormRejection::debug() const {
  switch (kind) {
    case Kind::UnsupportedContentType: return "UnsupportedContentType";
    // Doubled braces print as single ones in fmt.
    case Kind::BodyReadFailed: return fmt::format("BodyReadFailed {{ status: {}, cause: {} }}", status, common::debug_quoted(detail));
    case Kind::DeserializeFailed: return fmt::format("DeserializeFailed({})", common::debug_quoted(detail));
  }
  return {};
}

}  // namespace server::forms
