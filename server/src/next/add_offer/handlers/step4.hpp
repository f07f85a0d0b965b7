#pragma once
// Wizard step 4: the offer image (recognised, decoded, cropped, checked and encoded as WebP) and
// the final submit that stores it, publishes the job and deletes the draft.
#include "common/records.hpp"
#include "next/add_offer/handlers/collaborators.hpp"
#include "next/add_offer/handlers/step_errors.hpp"

#include "lib/http/server.hpp"
#include "lib/image/image.hpp"
#include "lib/runtime/bounded_pool.hpp"
#include "lib/runtime/budget.hpp"
#include "lib/runtime/call_gate.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::next::add_offer {

// Decoding may use at most this much memory for the pixels.
inline constexpr std::size_t max_decoded_image_bytes = 536870912;
// The largest image file the UI's submit accepts: no more than a call's whole body.
inline constexpr std::size_t max_submitted_image_bytes = http::default_body_limit;
inline constexpr std::string_view webp_content_type = "image/webp";
// The encoder's effort for offer images: the fastest setting whose files are at most 2 % larger
// than those of method 1 at quality 75 on photographs of 12 to 20 MP (bench/image: --settings),
// about half its processor time. Above quality 25 libwebp searches matches harder, and methods 1
// to 3 then give the same bytes; below it files grow by 14 to 27 %. A second thread gives nothing
// at these methods, which try one configuration only.
inline constexpr image::LosslessEffort offer_image_lossless{1, 26, 0};
// The quality of the lossy WebP made of a PNG or JPEG from the UI, measured on what a browser
// without a WebP encoder sends: the 16:9 crops of four photographs of 12 to 20 MP scaled to
// 1920×1080 and written as JPEG at 0.85 (bench/image/lossy-quality.sh). At 85 the WebP is 0.53 to
// 0.61 of the JPEG's size, at 90 0.72 to 0.84, at 92 0.85 to 0.97. A part that still gives a
// larger file is encoded once more, aiming at the part's size.
inline constexpr float submitted_image_webp_quality = 85;

// The image as read from the step-4 form.
struct OfferImageUpload {
  std::string content_type;  // as the browser declared it; not trusted
  std::vector<std::uint8_t> data;
  float crop_x = 0;
  float crop_y = 0;
  float crop_width = 0;
  float crop_height = 0;
};

// The re-encoded image handed to the final submit.
struct OfferImage {
  std::string content_type;
  std::vector<std::uint8_t> data;
};

struct ImageProcessingError {
  enum class Kind {
    UnsupportedFormat,
    DecodingError,
    FormatGuessingError,
    CropParameterError,
    CropOutOfBounds,
    CroppedAspectRatioMismatch
  };
  Kind kind;
  std::string format_description;  // UnsupportedFormat only

  std::string debug() const;  // UnsupportedFormat { format_description: "GIF" }, DecodingError, ...
};

// A crop number rounded half away from zero, then saturated into 0..2^32-1 (NaN gives 0).
std::uint32_t crop_pixels(float value);

// Offer images are decoded and encoded off the I/O threads: an image may take a GiB and many
// seconds, so by default two run at a time and share a GiB. An image whose work alone would take
// more than that is refused before any pixel is decoded, and one that cannot start within
// `start_within` is refused then, to be sent again. The turns are shared by account: the next image
// to start is the first waiting one of the account served longest ago, so one account's images wait
// behind its own and another's photo gets the next turn; an account with four images waiting has
// its next one refused at once. Start-up makes one for the process and both wizards share it
// (WizardState::image_work).
struct ImageWork {
  // Image threads run this many nice steps below the process: pages are answered while images are encoded.
  static constexpr int nice = 10;
  // A visitor waits for the photo's answer: long enough for a queue of photographs on a machine
  // at ease, short of a page that seems to hang.
  static constexpr std::chrono::seconds default_start_within{30};
  ImageWork(std::size_t threads = 2, std::size_t queue = 4, std::uint64_t memory_bytes = std::uint64_t{1} << 30,
            std::chrono::steady_clock::duration start_within = default_start_within)
      : memory(memory_bytes),
        pool(threads, queue, nice),
        turns({1000, threads == 0 ? 1 : threads, queue}, start_within),
        start_within(start_within) {}
  runtime::Budget memory;
  runtime::BoundedPool pool;  // after the budget: its threads are joined before the budget goes
  runtime::CallGate turns;    // as many in flight as the pool has threads, by account
  std::chrono::steady_clock::duration start_within;
};

// The bound from MEETWISP_IMAGE_START_SECONDS (default 30); the error names the variable and its
// value.
std::expected<std::chrono::seconds, std::string> image_start_bound_from_env();

// Both on the state's image work, off the I/O threads, after the header checks that need no decoding
// (format, header, memory), in the turn of `account` (the signed-in user's id); ImageWorkBusy when
// the account has as many images waiting as it may or the photo cannot start within the bound.
//
// The htmx wizard's road: the box of the upload cut out, checked against the aspect ratio and
// encoded as lossless WebP. content_type of the result is "image/webp", the type of the bytes.
boost::asio::awaitable<std::expected<OfferImage, SubmitStepError>> process_offer_image_off_thread(
    const WizardState& state, std::string session_id, OfferImageUpload upload, std::string account);

// The UI's submit road: the image as the browser made it, declared as image/webp, image/png or
// image/jpeg, and refused unless its bytes are of that type. A still WebP file is decoded once to
// prove it whole, checked against the aspect ratio and kept as its image chunks alone (no metadata
// or other chunk of the file); a PNG or JPEG file (or a WebP file that its EXIF orientation turns)
// is decoded upright, checked and encoded once as lossy WebP. Animated WebP files are refused.
boost::asio::awaitable<std::expected<OfferImage, SubmitStepError>> check_submitted_image_off_thread(
    const WizardState& state, std::string session_id, OfferImage image, std::string account);

// "{user_id}_{six characters of A-Z, a-z, 0-9}.webp"
std::string offer_image_key(std::string_view user_id);

// The failure of an object-store transfer; debug form as the logs show it.
struct UploadError {
  std::string bucket;
  std::string key;
  std::string source;
  std::string debug() const;  // UploadFailed { bucket: "...", key: "...", source: ... }
};

// Who sends a publish: the signed-in user and the page's publish attempt (empty when the page
// sent none).
struct PublishSender {
  std::string user_id;
  std::string attempt;
};

// A draft that can be submitted, with the bucket's revision it was read at.
struct SubmittableDraft {
  common::StepSession session;
  std::uint64_t stored_at = 0;
};

// The draft that the final submit would publish: there (else SessionMissing) and with every step
// done (else SessionIncomplete, logged). A session id that is not a canonical id counts as none.
// Checked before an image is processed, so that no image work is spent on a draft that cannot go.
// With the revision of the draft the page shows: DraftChanged when the stored one is another,
// AlreadySubmitted when it was submitted since. Without one the draft is taken as stored.
// Submitted when this draft was published by this user, in the revision the page names, by the
// page's own publish attempt: the same publish sent again (its answer was lost), to be answered
// as the first one was.
boost::asio::awaitable<std::expected<SubmittableDraft, SubmitStepError>> load_submittable_draft(
    const WizardState& state, const std::optional<std::string>& session_id,
    const std::optional<std::string>& shown_revision = std::nullopt,
    const std::optional<PublishSender>& sent = std::nullopt);

// The final submit of a draft that load_submittable_draft gave: stores the image (when given),
// publishes the job under the session id and, after the acknowledgement, replaces the draft by
// the marker of its publish. When another submit of the same draft published first, this one's
// image is deleted again, the marker is left to the one that went, and the answer is
// AlreadySubmitted. `attempt`: the page's publish attempt, remembered in the marker.
boost::asio::awaitable<std::expected<void, SubmitStepError>> handle_add_offer_step4(
    std::optional<OfferImage> image, const WizardState& state, const common::User& user, const std::string& session_id,
    const SubmittableDraft& draft, std::string attempt = {});

// After a publish: the session id of the browser's next offer. The job id is the session id, so a
// second offer under the published one's would be dropped as its copy, or get its listing id. The
// new id is marked as submitted: the browser's other windows come with it and hear that their
// draft went, not that it expired (failing that, only that it is missing). The mark names the
// publish too, for the page whose answer (or all but its cookie) was lost.
boost::asio::awaitable<std::string> session_after_submit(const WizardState& state, SubmittedDraft went = {});

// Both in one: the draft checked, then submitted.
boost::asio::awaitable<std::expected<void, SubmitStepError>> handle_add_offer_step4(
    std::optional<OfferImage> image, const WizardState& state, const common::User& user,
    std::optional<std::string> session_id);

}  // namespace server::next::add_offer
