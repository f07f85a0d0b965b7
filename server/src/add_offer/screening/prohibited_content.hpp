#pragma once
// Third screen: the offer's text, then its image, checked by the moderation endpoint. The image is
// read from the bucket the wizard uploads it to.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "add_offer/tasks/frame.hpp"
#include "config/app_config.hpp"
#include "lib/httpclient/client.hpp"
#include "lib/s3/client.hpp"

namespace server {

struct ModerationApproved {
  bool operator==(const ModerationApproved&) const = default;
};
struct ModerationRejected {
  std::string reason;
  bool operator==(const ModerationRejected&) const = default;
};
struct ModerationFailed {
  std::string error;
  bool operator==(const ModerationFailed&) const = default;
};
using ModerationOutcome = std::variant<ModerationApproved, ModerationRejected, ModerationFailed>;

struct ModerationTextInput {
  std::string text;
};
struct ModerationImageInput {
  std::string url;  // a data URL
};
using OmniModerationInput = std::variant<ModerationTextInput, ModerationImageInput>;

// {"model":"omni-moderation-latest","input":[{...}]}
std::string moderation_request_body(const OmniModerationInput& input);
// The verdict of a decoded 2xx answer, or the decoder's message.
std::expected<ModerationOutcome, std::string> read_moderation_answer(std::string_view body);
std::string base64_encode(std::string_view bytes);

class ModerationService {
 public:
  // The root URL is openai_config.base_url (the public host unless set), the time-out
  // openai_config.timeout_secs (30 s unless set).
  ModerationService(std::shared_ptr<const httpclient::Client> http, std::shared_ptr<const s3::Client> store,
                    const AppConfig& config);

  // An error is a transport failure or an undecodable answer; a status outside 2xx is Failed.
  boost::asio::awaitable<std::expected<ModerationOutcome, AppError>> moderate(OmniModerationInput input) const;
  // Never fails: every failure becomes Failed.
  boost::asio::awaitable<ModerationOutcome> check_offer(std::string title, std::string offer,
                                                        std::optional<std::string> image_file_name,
                                                        std::optional<std::string> image_content_type) const;
  const std::string& bucket() const { return bucket_; }

 private:
  std::shared_ptr<const httpclient::Client> http_;
  std::shared_ptr<const s3::Client> store_;
  std::string base_url_;
  std::string bucket_;
  std::string api_key_;
  std::chrono::milliseconds timeout_;
};

class ProhibitedContentTask final : public taskgraph::Task {
 public:
  ProhibitedContentTask(std::shared_ptr<const ModerationService> service, std::shared_ptr<pg::Pool> pool)
      : service_(std::move(service)), pool_(std::move(pool)) {}

  std::string_view id() const override { return "prohibited_content"; }
  boost::asio::awaitable<TaskOutcome> run(std::shared_ptr<taskgraph::Context> context) const override;

 private:
  std::shared_ptr<const ModerationService> service_;
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace server
