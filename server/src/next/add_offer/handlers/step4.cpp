#include "next/add_offer/handlers/step4.hpp"

#include "apperror/overloaded.hpp"
#include "localization/fluent_translator.hpp"
#include "lib/image/image.hpp"
#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"
#include "lib/runtime/bounded_pool.hpp"
#include "lib/runtime/budget.hpp"
#include "lib/runtime/runtime.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "repositories/session_key.hpp"
#include "streams/job_publisher.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace server::next::add_offer {

using boost::asio::awaitable;
using Kind = ImageProcessingError::Kind;

namespace {

const std::shared_ptr<spdlog::logger>& step4_log() {
  static const auto log = logging::logger("server::next::add_offer::handlers::step4");
  return log;
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::UnsupportedFormat: return "UnsupportedFormat";
    case Kind::DecodingError: return "DecodingError";
    case Kind::FormatGuessingError: return "FormatGuessingError";
    case Kind::CropParameterError: return "CropParameterError";
    case Kind::CropOutOfBounds: return "CropOutOfBounds";
    case Kind::CroppedAspectRatioMismatch: return "CroppedAspectRatioMismatch";
  }
  return "DecodingError";
}

struct Box {
  std::uint32_t x, y, width, height;
};

std::unexpected<SubmitStepError> refuse(std::string_view session_id, const ImageProcessingError& e) {
  step4_log()->warn("Image processing failed for session_id {}: {}", session_fingerprint(session_id), e.debug());
  return std::unexpected(SubmitStepError{SubmitStepError::UnsupportedFormatOrAspectRatio{}});
}

bool ratio_fits(std::uint32_t width, std::uint32_t height, double aspect_ratio) {
  float ratio = static_cast<float>(width) / static_cast<float>(height);
  return std::fabs(ratio - static_cast<float>(aspect_ratio)) <= 0.01f;
}

// What the header checks found out; the image work then opens the file whole.
struct Checked {
  image::Format format;
  std::uint64_t peak;  // the memory the work takes
};

using StartCheck = runtime::BoundedPool::StartCheck;

std::unexpected<SubmitStepError> not_started() {
  return std::unexpected(SubmitStepError{SubmitStepError::ImageWorkBusy{}});
}

// The htmx road's header checks, on the request's thread: the format and the header (a header that
// claims more pixels than the bound is refused) and the memory the work needs. No pixel is decoded:
// whether the file is whole is for the image work to find out.
std::expected<Checked, SubmitStepError> check_upload_header(std::string_view session_id,
                                                            std::span<const std::uint8_t> data,
                                                            const runtime::Budget& memory) {
  auto refuse = [&](ImageProcessingError e) { return add_offer::refuse(session_id, e); };
  auto format = image::guess_format(data);
  if (!format) return refuse({Kind::FormatGuessingError, {}});
  if (!image::decodable(*format)) return refuse({Kind::UnsupportedFormat, std::string(image::format_name(*format))});
  auto header = image::read_header(*format, data, max_decoded_image_bytes);
  if (!header) return refuse({Kind::DecodingError, {}});
  // An image whose work alone would take more than all the memory given to images is refused as
  // one past the decoding bound.
  const std::uint64_t peak = image::lossless_webp_peak_bytes(header->width, header->height, header->decoder_bytes);
  if (peak > memory.total()) return refuse({Kind::DecodingError, {}});
  return Checked{*format, peak};
}

// Whether the file the image work opened is whole, asked where an answer depends on it: a file
// that does not decode is refused as such, before whatever else was found.
std::optional<std::unexpected<SubmitStepError>> damaged(std::string_view session_id, image::Format format,
                                                        std::span<const std::uint8_t> data) {
  if (image::check_whole(format, data, max_decoded_image_bytes)) return std::nullopt;
  return refuse(session_id, {Kind::DecodingError, {}});
}

// A refusal found before every pixel was decoded.
std::unexpected<SubmitStepError> refuse_opened(std::string_view session_id, image::Format format,
                                               std::span<const std::uint8_t> data, Kind kind) {
  if (auto refusal = damaged(session_id, format, data)) return *refusal;
  return refuse(session_id, {kind, {}});
}

// The encoder failed: a damaged body shows only now, while the encoder pulls the pixels.
std::unexpected<SubmitStepError> encoding_failed(std::string_view session_id, image::Format format,
                                                 std::span<const std::uint8_t> data, const std::string& error) {
  if (auto refusal = damaged(session_id, format, data)) return *refusal;
  step4_log()->error("Failed to encode image to WebP for session_id {}: {}", session_fingerprint(session_id),
                     debug_quoted(error));
  return std::unexpected(SubmitStepError{SubmitStepError::Unexpected{}});
}

// Opens the file whole (the wholeness check of its format), crops (box or the whole image),
// checks the ratio and encodes, on an image thread and within its share of the memory.
std::expected<OfferImage, SubmitStepError> process(std::string_view session_id, double aspect_ratio,
                                                   std::span<const std::uint8_t> data, std::optional<Box> box,
                                                   Checked checked, runtime::Budget& memory,
                                                   const StartCheck& may_start) {
  auto refuse = [&](ImageProcessingError e) { return add_offer::refuse(session_id, e); };
  const image::Format format = checked.format;
  // Waits here, holding no pixels yet, while the images being worked on leave no room for it.
  const runtime::Budget::Share share = memory.take(checked.peak);
  if (!may_start()) return not_started();
  auto opened = image::open(format, data, max_decoded_image_bytes);
  if (!opened) return refuse({Kind::DecodingError, {}});
  // Pixels are decoded only while the encoder reads them.
  auto refuse_decoded = [&](Kind kind) { return refuse_opened(session_id, format, data, kind); };
  Box b = box.value_or(Box{0, 0, opened->width(), opened->height()});
  if (b.width == 0 || b.height == 0) return refuse_decoded(Kind::CropParameterError);
  if (std::uint64_t{b.x} + b.width > opened->width() || std::uint64_t{b.y} + b.height > opened->height())
    return refuse_decoded(Kind::CropOutOfBounds);
  if (!ratio_fits(b.width, b.height, aspect_ratio)) return refuse_decoded(Kind::CroppedAspectRatioMismatch);
  auto cropped = image::crop(*opened, b.x, b.y, b.width, b.height);
  if (!cropped) return refuse_decoded(Kind::CropOutOfBounds);
  auto webp = image::encode_lossless_webp(*cropped, offer_image_lossless);
  if (!webp) return encoding_failed(session_id, format, data, webp.error());
  return OfferImage{std::string(webp_content_type), std::move(*webp)};
}

}  // namespace

std::string ImageProcessingError::debug() const {
  if (kind == Kind::UnsupportedFormat)
    return fmt::format("UnsupportedFormat {{ format_description: {} }}", debug_quoted(format_description));
  return std::string(kind_name(kind));
}

std::uint32_t crop_pixels(float value) {
  if (std::isnan(value)) return 0;
  float rounded = std::round(value);  // halves away from zero
  if (rounded <= 0) return 0;
  if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

namespace {

std::expected<OfferImage, SubmitStepError> process_upload(std::string_view session_id, double aspect_ratio,
                                                          const OfferImageUpload& upload, Checked checked,
                                                          runtime::Budget& memory, const StartCheck& may_start) {
  Box box{crop_pixels(upload.crop_x), crop_pixels(upload.crop_y), crop_pixels(upload.crop_width),
          crop_pixels(upload.crop_height)};
  return process(session_id, aspect_ratio, upload.data, box, checked, memory, may_start);
}

std::optional<image::Format> declared_format(std::string_view content_type) {
  if (content_type == "image/webp") return image::Format::webp;
  if (content_type == "image/png") return image::Format::png;
  if (content_type == "image/jpeg") return image::Format::jpeg;
  return std::nullopt;
}

// The UI road's header checks, on the request's thread: the size, the format against the declared
// type, an animation, the header and the memory the work needs; no pixel is decoded.
struct CheckedSubmit {
  Checked checked;
  bool keep;  // a still WebP file shown as stored: kept, not encoded again
};

std::expected<CheckedSubmit, SubmitStepError> check_submit_header(std::string_view session_id,
                                                                  const OfferImage& submitted,
                                                                  const runtime::Budget& memory) {
  std::span<const std::uint8_t> data = submitted.data;
  if (data.size() > max_submitted_image_bytes) {
    step4_log()->warn("Image processing failed for session_id {}: image of {} bytes exceeds {}",
                      session_fingerprint(session_id), data.size(), max_submitted_image_bytes);
    return std::unexpected(SubmitStepError{SubmitStepError::UnsupportedFormatOrAspectRatio{}});
  }
  auto format = image::guess_format(data);
  if (!format) return refuse(session_id, {Kind::FormatGuessingError, {}});
  // The bytes must be what the part said they are.
  if (format != declared_format(submitted.content_type))
    return refuse(session_id, {Kind::UnsupportedFormat, std::string(image::format_name(*format))});
  if (*format == image::Format::webp && image::webp_animated(data).value_or(false))
    return refuse(session_id, {Kind::UnsupportedFormat, "animated WebP"});
  // A header that claims more pixels than the bound is refused before anything is decoded.
  auto header = image::read_header(*format, data, max_decoded_image_bytes);
  if (!header) return refuse(session_id, {Kind::DecodingError, {}});
  const std::uint32_t width = header->width, height = header->height;
  // A still WebP file shown as stored is kept; any other is encoded once, upright.
  const bool keep = header->still_webp && header->orientation == 1;
  const std::uint64_t peak = keep ? image::webp_check_peak_bytes(width, height)
                                  : image::lossy_webp_peak_bytes(width, height, header->decoder_bytes);
  if (peak > memory.total()) return refuse(session_id, {Kind::DecodingError, {}});
  return CheckedSubmit{{*format, peak}, keep};
}

std::expected<OfferImage, SubmitStepError> check_submitted(std::string_view session_id, double aspect_ratio,
                                                           const OfferImage& submitted, CheckedSubmit checked,
                                                           runtime::Budget& memory, const StartCheck& may_start) {
  std::span<const std::uint8_t> data = submitted.data;
  const image::Format format = checked.checked.format;
  const runtime::Budget::Share share = memory.take(checked.checked.peak);
  if (!may_start()) return not_started();
  auto opened = image::open(format, data, max_decoded_image_bytes);
  if (!opened) return refuse(session_id, {Kind::DecodingError, {}});
  const std::uint32_t width = opened->width(), height = opened->height();
  if (checked.keep) {
    if (auto refusal = damaged(session_id, format, data)) return *refusal;
    if (!ratio_fits(width, height, aspect_ratio)) return refuse(session_id, {Kind::CroppedAspectRatioMismatch, {}});
    auto image_only = image::webp_image_only(data);
    if (!image_only) return refuse(session_id, {Kind::DecodingError, {}});
    return OfferImage{std::string(webp_content_type), std::move(*image_only)};
  }
  if (!ratio_fits(width, height, aspect_ratio))
    return refuse_opened(session_id, format, data, Kind::CroppedAspectRatioMismatch);
  auto webp = image::encode_lossy_webp(*opened, submitted_image_webp_quality);
  if (webp && webp->size() > data.size()) {
    // A part already made small (a JPEG below the UI's qualities): the size it came with is the
    // goal, and the smaller of the two files is kept.
    auto smaller = image::encode_lossy_webp(*opened, submitted_image_webp_quality, data.size());
    if (smaller && smaller->size() < webp->size()) webp = std::move(smaller);
  }
  if (!webp) return encoding_failed(session_id, format, data, webp.error());
  return OfferImage{std::string(webp_content_type), std::move(*webp)};
}

// A photo whose account has as many waiting as it may, or that cannot start within the bound, is
// refused with the sentence that says to try again; nothing of it is stored. The bound counts from
// the wait for the account's turn.
template <class F>
awaitable<std::expected<OfferImage, SubmitStepError>> off_thread(ImageWork& images, std::string_view session_id,
                                                                 std::string account, F work) {
  const auto asked = std::chrono::steady_clock::now();
  auto turn = co_await images.turns.enter(std::move(account));
  if (!turn) {
    if (turn.error() == runtime::CallGate::Refusal::full)
      step4_log()->warn("Image processing refused for session_id {}: its account has images waiting", session_id);
    else
      step4_log()->warn("Image processing refused for session_id {}: it could not start within {} s", session_id,
                        std::chrono::duration<double>(images.start_within).count());
    co_return not_started();
  }
  const auto left = std::max<std::chrono::steady_clock::duration>(
      images.start_within - (std::chrono::steady_clock::now() - asked), std::chrono::steady_clock::duration::zero());
  auto done = co_await images.pool.run_started_within(std::move(work), left);
  if (done) co_return std::move(*done);
  if (done.error() == runtime::BoundedPool::Refusal::full)
    step4_log()->warn("Image processing refused for session_id {}: {} images are being processed or waiting",
                      session_fingerprint(session_id), images.pool.admitted());
  else
    step4_log()->warn("Image processing refused for session_id {}: it could not start within {} s",
                      session_fingerprint(session_id), std::chrono::duration<double>(images.start_within).count());
  co_return not_started();
}

}  // namespace

awaitable<std::expected<OfferImage, SubmitStepError>> process_offer_image_off_thread(const WizardState& state,
                                                                                     std::string session_id,
                                                                                     OfferImageUpload upload,
                                                                                     std::string account) {
  // The header is checked here, so that its refusal never waits behind a decode.
  auto checked = check_upload_header(session_id, upload.data, state.image_work->memory);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::string id = session_id;
  // Named: g++ 12 destroys a temporary argument of a coroutine call inside co_await twice.
  auto work = [id = std::move(id), ratio = state.aspect_ratio, upload = std::move(upload), checked = *checked,
               memory = &state.image_work->memory](const StartCheck& may_start) {
    return process_upload(id, ratio, upload, checked, *memory, may_start);
  };
  co_return co_await off_thread(*state.image_work, session_id, std::move(account), std::move(work));
}

awaitable<std::expected<OfferImage, SubmitStepError>> check_submitted_image_off_thread(const WizardState& state,
                                                                                       std::string session_id,
                                                                                       OfferImage image,
                                                                                       std::string account) {
  auto checked = check_submit_header(session_id, image, state.image_work->memory);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::string id = session_id;
  auto work = [id = std::move(id), ratio = state.aspect_ratio, image = std::move(image), checked = *checked,
               memory = &state.image_work->memory](const StartCheck& may_start) {
    return check_submitted(id, ratio, image, checked, *memory, may_start);
  };
  co_return co_await off_thread(*state.image_work, session_id, std::move(account), std::move(work));
}

std::expected<std::chrono::seconds, std::string> image_start_bound_from_env() {
  constexpr const char* name = "MEETWISP_IMAGE_START_SECONDS";
  const char* text = std::getenv(name);
  auto value = runtime::parse_thread_count(text ? std::optional<std::string_view>(text) : std::nullopt,
                                           static_cast<std::size_t>(ImageWork::default_start_within.count()));
  if (!value) return std::unexpected(fmt::format("{} {}", name, value.error()));
  return std::chrono::seconds(*value);
}

std::string offer_image_key(std::string_view user_id) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::string key(user_id);
  key.push_back('_');
  for (int i = 0; i < 6;) {
    std::uint32_t index = static_cast<std::uint32_t>(generator()) >> 26;  // the top 6 bits
    if (index >= alphabet.size()) continue;                                // 62 and 63: draw again
    key.push_back(alphabet[index]);
    ++i;
  }
  key += ".webp";
  return key;
}

std::string UploadError::debug() const {
  return fmt::format("UploadFailed {{ bucket: {}, key: {}, source: {} }}", debug_quoted(bucket), debug_quoted(key),
                     debug_quoted(source));
}

awaitable<std::expected<SubmittableDraft, SubmitStepError>> load_submittable_draft(
    const WizardState& state, const std::optional<std::string>& session_id,
    const std::optional<std::string>& shown_revision, const std::optional<PublishSender>& sent) {
  using E = SubmitStepError;
  const auto& log = step4_log();
  if (!session_id || !is_session_id(*session_id)) co_return std::unexpected(E{E::SessionMissing{}});

  std::string id = *session_id;
  auto draft = co_await add_offer_session_read(*state.sessions, std::move(id));
  if (!draft) {
    AppError error = AppError::repository(std::move(draft.error()));
    logging::repeated(log, spdlog::level::err, {"STEP4_FAILED", "get_session", error.display()},
                      "Failed to get session for step 4: {}", error.debug());
    co_return std::unexpected(E{E::Unexpected{}});
  }
  if (!draft->session) {
    // The marker of this draft's own publish, and the page that sent it names what went.
    if (const auto& went = draft->submitted; went && sent && shown_revision && !sent->attempt.empty() &&
                                             went->user_id == sent->user_id && went->revision == *shown_revision &&
                                             went->attempt == sent->attempt) {
      log->info("Publish of session {} sent again after it went", session_fingerprint(*session_id));
      co_return std::unexpected(E{E::Submitted{}});
    }
    if (shown_revision && draft->erased) co_return std::unexpected(E{E::AlreadySubmitted{}});
    co_return std::unexpected(E{E::SessionMissing{}});
  }
  // Another window of the same browser saved the draft since this page last did.
  if (shown_revision && *shown_revision != draft->revision) {
    log->info("Draft changed since the page showed it. Session ID: {}", session_fingerprint(*session_id));
    co_return std::unexpected(E{E::DraftChanged{}});
  }
  const common::StepSession& session = *draft->session;
  bool step2 = session.describe.has_value();
  bool step3 = session.location.has_value();
  // The empty hobby id is what the store starts a draft with: the hobby step never ran.
  auto* hobby_id = std::get_if<common::HobbyId>(&session.hobby);
  bool step1 = !(hobby_id && hobby_id->value.empty());
  if (!step1 || !step2 || !step3) {
    log->warn("Incomplete session data for step 4. Session ID: {}. Step2 data present: {}, Step3 data present: {}",
              session_fingerprint(*session_id), step2, step3);
    co_return std::unexpected(E{E::SessionIncomplete{step2, step3}});
  }
  co_return SubmittableDraft{std::move(*draft->session), draft->stored_at};
}

awaitable<std::string> session_after_submit(const WizardState& state, SubmittedDraft went) {
  std::string next_id = new_add_offer_session_id();
  std::string marked_id = next_id;
  std::expected<void, AddOfferSessionStoreError> marked;
  if (went.user_id.empty())
    marked = co_await add_offer_session_delete(*state.sessions, std::move(marked_id));
  else
    marked = co_await add_offer_session_mark_submitted(*state.sessions, std::move(marked_id), std::move(went));
  if (!marked) step4_log()->warn("Failed to mark the renewed session as submitted: {}", marked.error().display());
  co_return next_id;
}

awaitable<std::expected<void, SubmitStepError>> handle_add_offer_step4(std::optional<OfferImage> image,
                                                                       const WizardState& state,
                                                                       const common::User& user,
                                                                       std::optional<std::string> session_id) {
  auto draft = co_await load_submittable_draft(state, session_id);
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  co_return co_await handle_add_offer_step4(std::move(image), state, user, *session_id, *draft);
}

awaitable<std::expected<void, SubmitStepError>> handle_add_offer_step4(
    std::optional<OfferImage> image, const WizardState& state, const common::User& user, const std::string& session_id,
    const SubmittableDraft& draft, std::string attempt) {
  using E = SubmitStepError;
  const auto& log = step4_log();
  const common::StepSession& session = draft.session;
  const std::string& job_id = session_id;
  common::FinalAddOfferMsg msg{job_id, std::nullopt, std::nullopt,
                               common::StepSessionMsg{session.hobby, *session.describe, *session.location},
                               user.user_id};
  std::optional<std::string> stored_key;
  if (!image) {
    log->info("No image uploaded for session_id {}", session_fingerprint(job_id));
  } else {
    std::string key = offer_image_key(user.user_id);
    auto stored = co_await state.object_store->put_object(state.images_bucket, key, image->data, image->content_type);
    if (!stored) {
      logging::repeated(log, spdlog::level::err, {"STEP4_FAILED", "s3_upload", stored.error()},
                        "S3 upload failed for session_id {}: {}", session_fingerprint(job_id),
                        UploadError{state.images_bucket, key, stored.error()}.debug());
      co_return std::unexpected(E{E::Unexpected{}});
    }
    stored_key = key;
    msg.image_file_name = std::move(key);
    msg.image_content_type = image->content_type;
  }

  auto published = co_await streams::publish_with_retry(*state.job_publisher, std::string(add_offer_job_subject()),
                                                        msg, job_id);
  if (!published) {
    logging::repeated(log, spdlog::level::err, {"STEP4_FAILED", "publish", published.error().display()},
                      "Failed to publish message for session_id {}: {}", session_fingerprint(job_id),
                      published.error().debug());
    co_return std::unexpected(E{E::Unexpected{}});
  }
  const bool copy = *published == streams::Publication::copy_dropped;
  if (copy && stored_key) {
    // Another publish of this draft got its job in first (another window, a second click, an
    // earlier try whose answer said it failed): this one's photo is named by no job.
    std::string bucket = state.images_bucket, key = *stored_key;
    auto removed = co_await state.object_store->delete_object(std::move(bucket), std::move(key));
    if (!removed)
      log->warn("Failed to delete the unpublished image {} of session_id {}: {}", *stored_key,
                session_fingerprint(job_id), removed.error());
  }
  if (copy) log->info("Session {} was published by another submit; this one is dropped", session_fingerprint(job_id));

  // Named: g++ 12 destroys a temporary argument of a coroutine call inside co_await twice.
  std::string marked_id = job_id;
  SubmittedDraft went{user.user_id, common::draft_revision(session), std::move(attempt)};
  // The marker names the publish whose job was kept, so that its page, sending again after a lost
  // answer, hears that it went. A dropped copy marks the draft only where nothing was written over
  // the entry it read: never over the kept one's marker, which that one writes over any copy's.
  // The draft still goes when the publish that got in first wrote none (its answer said it failed).
  std::optional<std::uint64_t> over;
  if (copy) over = draft.stored_at;
  auto deleted =
      co_await add_offer_session_mark_submitted(*state.sessions, std::move(marked_id), std::move(went), over);
  if (!deleted) {
    logging::repeated(log, spdlog::level::warn, {"STEP4_FAILED", "delete_session", deleted.error().display()},
                      "Failed to delete add offer session after publish. Session ID: {}. Error: {}",
                      session_fingerprint(job_id), deleted.error().display());
  }
  if (copy) co_return std::unexpected(E{E::AlreadySubmitted{}});
  co_return std::expected<void, E>{};
}

}  // namespace server::next::add_offer
