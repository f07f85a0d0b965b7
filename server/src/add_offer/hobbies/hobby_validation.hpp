#pragma once
// The model that judges a newly typed hobby name: a real pastime, a synonym of a similar
// catalogue name, or no hobby at all.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "add_offer/screening/chat_completion.hpp"
#include "apperror/app_error.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"

namespace server {

struct ValidationResponse {
  bool is_valid = false;
  bool is_duplicate = false;
  std::optional<std::string> duplicate_name;
  float confidence = 0;
  std::string reason;  // absent: empty
};

struct HobbyValidationOutcome {
  struct Duplicate {
    std::string duplicate_name;
    float confidence = 0;
  };
  struct ValidNew {
    float confidence = 0;
  };
  struct Invalid {
    std::string reason;
    float confidence = 0;
  };
  // The endpoint answered outside 200..299.
  struct Error {
    std::string message;
  };
  std::variant<Duplicate, ValidNew, Invalid, Error> value;
};

// ValidNew { confidence: 0.9 }
std::string display(const HobbyValidationOutcome& outcome);

// The structured answer (an object, or the array of its field values in field order).
std::expected<ValidationResponse, std::string> read_validation_response(const boost::json::value& content);
// A duplicate verdict with a name wins over validity, then valid, then invalid.
HobbyValidationOutcome hobby_validation_outcome(const ValidationResponse& response);

std::string hobby_validation_system_message(std::string_view language);
std::string hobby_validation_user_message(std::string_view name, const std::vector<std::string>& similar,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& description);
ChatCompletionRequest hobby_validation_request(std::string model, std::string_view name,
                                               const std::vector<std::string>& similar,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& description,
                                               std::string_view language);

std::chrono::milliseconds section_timeout(const std::optional<std::uint64_t>& timeout_secs);

class HobbyValidationService {
 public:
  HobbyValidationService(std::shared_ptr<const httpclient::Client> http, const HobbyValidationConfig& config);

  // One request. A status failure is the Error outcome; every other failure UnexpectedError.
  boost::asio::awaitable<std::expected<HobbyValidationOutcome, AppError>> hobby_validation_validate(
      std::string name, std::vector<std::string> similar, std::optional<std::string> title,
      std::optional<std::string> description, std::string language) const;

 private:
  ChatCompletionClient client_;
};

}  // namespace server
