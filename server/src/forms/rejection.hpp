#pragma once
// Why a URL-encoded form body could not be read into its record.
#include <string>

namespace server::forms {

struct FormRejection {
  enum class Kind { UnsupportedContentType, BodyReadFailed, DeserializeFailed };

  Kind kind = Kind::DeserializeFailed;
  unsigned status = 422;
  std::string detail;  // the cause of BodyReadFailed, the message of DeserializeFailed

  static FormRejection unsupported_content_type();
  static FormRejection body_read_failed(bool too_large, std::string cause);
  static FormRejection deserialize_failed(std::string message);

  std::string display() const;
  std::string debug() const;
};

}  // namespace server::forms
