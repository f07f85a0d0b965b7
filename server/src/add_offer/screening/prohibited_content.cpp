/*
 * Screens an offer's text, and then its image, with a moderation service, and turns the answer
 * into approval, rejection or failure. The task passes the offer's fields to check_offer, which
 * sends the text first and fetches the image from the object store only after the text was
 * approved. Each of the two goes through moderate, which posts one input and decodes one answer.
 * Approval sets a context key and lets the job go on, rejection is stored as a moderation failure
 * with its reason, and failure is returned as a task error.
 */
#include "add_offer/screening/prohibited_content.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "add_offer/screening/outside_service.hpp"
#include "common/json.hpp"
#include "config/value.hpp"
#include "lib/http/status_text.hpp"
#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"

namespace server {
namespace {
constexpr auto& task_logger = logging::fixed<"server::add_offer::tasks::prohibited_content">;
constexpr auto& service_logger = logging::fixed<"server::add_offer::moderation_service">;

// Turns an error into an outcome while logging it: the log line gets the debug text, the outcome
// the display text. The operation name is part of the log key, so text and image failures are told
// apart.
ModerationOutcome error_outcome(std::string_view op, std::string_view context, const AppError& error) {
  logging::repeated(service_logger(), spdlog::level::err, {"MODERATION_FAILED", op, error.display()}, "{}: {}", context,
                    error.debug());
  return ModerationFailed{error.display()};
}
}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Integer division rounds up to whole groups of three, each giving four characters: 4 bytes need
  // (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would widen to a negative
    // number and set bits belonging to its neighbours. "Man" packs to the sextets 19, 22, 5 and
    // 46, which print as "TWFu".
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
  }
  // At most two bytes are left. One byte fills two characters and takes two pads, so "M" gives
  // "TQ=="; two bytes fill three and take one, so "Ma" gives "TWE=". With none left, neither
  // branch runs.
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[(n >> 18) & 63], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string moderation_request_body(const OmniModerationInput& input) {
  std::string out = R"({"model":"omni-moderation-latest","input":[)";
  if (const auto* text = std::get_if<ModerationTextInput>(&input)) {
    out += R"({"type":"text","text":)";
    common::write_json(out, text->text);
  } else {
    out += R"({"type":"image_url","image_url":{"url":)";
    common::write_json(out, std::get<ModerationImageInput>(input).url);
    // Closes the nested image_url object, a level the text form does not have; the shared ending
    // then closes the item, the list and the body.
    out += "}";
  }
  return out + "}]}";
}

// Decodes the answer into approval or rejection; an answer of the wrong shape is an error and not
// a verdict.
std::expected<ModerationOutcome, std::string> read_moderation_answer(std::string_view body) {
  using namespace screening;
  auto doc = read_answer(body);
  if (!doc) return std::unexpected(doc.error());
  auto top = as_object(*doc, "OmniModerationResponse");
  if (!top) return std::unexpected(top.error());
  auto results_member = required(**top, "results");
  if (!results_member) return std::unexpected(results_member.error());
  auto results = as_array(**results_member, "results");
  if (!results) return std::unexpected(results.error());
  // Every element must decode, though only the first flagged one is judged.
  std::optional<std::vector<std::string>> flagged_categories;
  for (const auto& item : **results) {
    auto o = as_object(item, "results[]");
    if (!o) return std::unexpected(o.error());
    auto flagged = required(**o, "flagged");
    if (!flagged) return std::unexpected(flagged.error());
    auto flag = as_bool(**flagged, "flagged");
    if (!flag) return std::unexpected(flag.error());
    auto categories = required(**o, "categories");
    if (!categories) return std::unexpected(categories.error());
    auto map = as_object(**categories, "categories");
    if (!map) return std::unexpected(map.error());
    std::vector<std::string> on;
    for (const auto& [name, value] : **map) {
      auto b = as_bool(value, "categories value");
      if (!b) return std::unexpected(b.error());
      if (*b) on.emplace_back(name);
    }
    // The flag decides, not the categories: names collected from an unflagged element are dropped,
    // and a second flagged element does not replace the first.
    if (*flag && !flagged_categories) flagged_categories = std::move(on);
  }
  if (!flagged_categories) return ModerationApproved{};
  // Sorting makes the reason independent of the order in which the service lists its members:
  // "violence" and "hate" give "Flagged for: hate, violence".
  std::ranges::sort(*flagged_categories);
  // An element can be flagged with no category set to true; it is still a rejection, with a
  // general reason.
  if (flagged_categories->empty()) return ModerationRejected{"Content flagged by moderation"};
  return ModerationRejected{fmt::format("Flagged for: {}", fmt::join(*flagged_categories, ", "))};
}

ModerationService::ModerationService(std::shared_ptr<const httpclient::Client> http,
                                     std::shared_ptr<const s3::Client> store, const AppConfig& config)
    : http_(std::move(http)),
      store_(std::move(store)),
      base_url_(config.openai_config.base_url),
      // The wizard uploads the offer's image here; the other bucket holds only published images.
      bucket_(config.s3_config.unverified_offer_images_bucket),
      api_key_(config.openai_config.api_key),
      timeout_(std::chrono::seconds(config.openai_config.timeout_secs.value_or(default_timeout_secs))) {
  service_logger()->info("ModerationService initialized (base_url={})", server::config::redact_url_credentials(base_url_));
}

// Failure leaves here in two forms. A bad HTTP status is a ModerationFailed outcome with the
// service's status and body; transport and decoding failures are an AppError, which check_offer
// turns into ModerationFailed.
boost::asio::awaitable<std::expected<ModerationOutcome, AppError>> ModerationService::moderate(
    OmniModerationInput input) const {
  httpclient::Request request;
  request.method = "POST";
  request.url = screening::without_trailing_slashes(base_url_) + "/v1/moderations";
  request.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  request.body = moderation_request_body(input);
  request.timeout = timeout_;
  auto answer = co_await http_->send(std::move(request));
  if (auto failed = httpclient::status_failure(answer))
    co_return ModerationFailed{
        fmt::format("OpenAI API error: status={} body={}", http::status_text(failed->status), failed->body_or(""))};
  if (!answer && httpclient::body_failed(answer.error())) {
    // Logged at this point because the error returned below carries none of the client's text.
    logging::repeated(service_logger(), spdlog::level::err, {"MODERATION_FAILED", "read_answer", answer.error().text()},
                      "Failed to parse OpenAI API response: {}", answer.error().text());
    co_return std::unexpected(AppError::unexpected());
  }
  if (!answer) co_return std::unexpected(AppError::unexpected());
  auto outcome = read_moderation_answer(answer->body);
  if (!outcome) {
    service_logger()->error("Failed to parse OpenAI API response: {}", outcome.error());
    co_return std::unexpected(AppError::unexpected());
  }
  // read_moderation_answer yields a rejection or an approval and no third kind, so the else branch
  // can report approval.
  if (const auto* rejected = std::get_if<ModerationRejected>(&*outcome))
    service_logger()->debug("OpenAI Moderation REJECTED: {}", rejected->reason);
  else
    service_logger()->debug("OpenAI Moderation APPROVED");
  co_return std::move(*outcome);
}

boost::asio::awaitable<ModerationOutcome> ModerationService::check_offer(
    std::string title, std::string offer, std::optional<std::string> image_file_name,
    std::optional<std::string> image_content_type) const {
  ModerationOutcome outcome;
  // Named inputs: a temporary aggregate as a coroutine argument is destroyed twice by this compiler.
  OmniModerationInput text_input = ModerationTextInput{fmt::format("Title: {}\nDescription: {}\n", title, offer)};
  auto text = co_await moderate(std::move(text_input));
  if (!text)
    outcome = error_outcome("text", "Error during text moderation", text.error());
  else
    outcome = std::move(*text);
  // A text that was rejected or could not be checked settles the outcome, which spares the
  // download and the second call. An offer without an image keeps the text's verdict.
  if (std::holds_alternative<ModerationApproved>(outcome) && image_file_name && image_content_type) {
    auto object = co_await store_->get_object(bucket_, *image_file_name);
    // A failed download replaces the text's approval with a failure, so an image that could not be
    // fetched does not pass on the strength of the text.
    if (!object) {
      logging::repeated(service_logger(), spdlog::level::err, {"MODERATION_FAILED", "image_download", object.error().text()},
                        "Failed to download image from S3: {}", object.error().debug());
      outcome = error_outcome("image", "Error during image moderation", AppError::unexpected());
    } else {
      // The image travels inside the request as a data URL, so the service needs no access to the
      // bucket. Type image/png and the bytes "Man" give "data:image/png;base64,TWFu".
      auto url = fmt::format("data:{};base64,{}", *image_content_type, base64_encode(object->data));
      OmniModerationInput image_input = ModerationImageInput{std::move(url)};
      auto image = co_await moderate(std::move(image_input));
      if (!image)
        outcome = error_outcome("image", "Error during image moderation", image.error());
      else
        outcome = std::move(*image);
    }
  }
  if (const auto* rejected = std::get_if<ModerationRejected>(&outcome))
    service_logger()->info("Content rejected by moderation: {}", rejected->reason);
  co_return outcome;
}

boost::asio::awaitable<TaskOutcome> ProhibitedContentTask::run(std::shared_ptr<taskgraph::Context> context) const {
  auto job = task_load_job_message(*context);
  if (!job) co_return std::unexpected(task_missing_key_error(job_message_key));
  task_logger()->info("Prohibited content detection task started for job {}", job->job_id);
  const auto& text = job->step_session.step2_data;
  auto outcome = co_await service_->check_offer(text.title, text.offer, job->image_file_name, job->image_content_type);
  if (std::holds_alternative<ModerationApproved>(outcome)) {
    task_logger()->info("Content approved by moderation for job {}", job->job_id);
    // Set on approval alone; the other two outcomes leave the context untouched.
    context->set("is_prohibited_content_checked", boost::json::value(true));
    co_return taskgraph::TaskResult{fmt::format("Content approved for job {}", job->job_id), std::nullopt,
                                    taskgraph::NextAction::continue_on()};
  }
  if (const auto* rejected = std::get_if<ModerationRejected>(&outcome)) {
    task_logger()->warn("Job {} rejected by moderation: {}", job->job_id, rejected->reason);
    co_return co_await task_persist_moderation_failure(
        pool_, job->job_id, fmt::format("Content rejected by moderation: {}", rejected->reason), job_message_json(*job));
  }
  // With approval and rejection handled above, the variant can hold only a failure here. Nothing
  // is stored against the job, because the offer was not judged.
  co_return std::unexpected(task_failure_with_cause("Moderation API error", std::get<ModerationFailed>(outcome).error));
}

}  // namespace server
