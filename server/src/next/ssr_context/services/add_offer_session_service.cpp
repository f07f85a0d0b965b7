#include "next/ssr_context/services/add_offer_session_service.hpp"

#include "common/number_format.hpp"
#include "lib/log/log.hpp"
#include "repositories/session_key.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "next/i18n.hpp"
#include "next/ssr_context/helpers/add_offer_session.hpp"
#include "next/ssr_context/services/geo_service.hpp"

namespace server::next::ssr_context {

using common::contracts::Context;
using common::contracts::services::error_text;
using common::contracts::services::Image;
using common::contracts::services::ServiceFuture;
using common::contracts::services::ServiceResult;
using common::contracts::services::Services;
namespace wizard = server::next::add_offer;

namespace {

const auto& log() {
  static const auto logger = logging::logger("server::next::ssr_context::services::add_offer_session_service");
  return logger;
}

template <class E>
ServiceResult<void> step_result(Context& context, const std::expected<std::string, E>& result) {
  if (result) {
    set_draft_revision(context, *result);
    return {};
  }
  // Failures of outside operations all read "Unexpected", which is the variant's own name.
  return std::unexpected(error_text(std::string(result.error().display())));
}

// The UI language of the page a call came from: the first segment of its Referer's path; English
// when it names none.
std::string page_language(const Context& context) {
  std::string_view page = context.request.header("referer").value_or("");
  if (const auto scheme = page.find("://"); scheme != std::string_view::npos) {
    page.remove_prefix(scheme + 3);
    const auto path = page.find('/');
    page = path == std::string_view::npos ? std::string_view() : page.substr(path + 1);
  }
  const std::string_view segment = page.substr(0, page.find_first_of("/?#"));
  for (const auto& l : SUPPORTED_LANGUAGES)
    if (l.code == segment) return std::string(segment);
  return "en";
}

}  // namespace

ServiceFuture<std::optional<common::StepSession>> AddOfferSessionService::get(Context& context) const {
  bool made = false;
  std::string id = add_offer_session_id_from_cookie(context, &made);
  log()->info("get for session {}", server::session_fingerprint(id));
  // A random id made just now has no draft: a first visit costs no store round trip.
  if (made) {
    set_draft_revision(context, server::no_draft_revision());
    co_return std::nullopt;
  }
  auto draft = co_await add_offer_session_read(*state_->sessions, std::move(id));
  if (!draft) co_return std::unexpected(error_text(draft.error().display()));
  set_draft_revision(context, draft->revision);
  co_return std::move(draft->session);
}

ServiceFuture<void> AddOfferSessionService::update(Context& context, common::StepCommand command) const {
  log()->info("update - {}", common::diagnostic_text(command));
  std::string id = add_offer_session_id_from_cookie(context);
  log()->info("session - {}", server::session_fingerprint(id));
  const std::optional<std::string> shown = shown_draft_revision(context);
  if (auto* hobby = std::get_if<common::StepCommand::Hobby>(&command.value)) {
    co_return step_result(context, co_await wizard::handle_add_offer_step1(std::move(hobby->step), std::move(id), *state_, shown));
  }
  if (auto* describe = std::get_if<common::Describe>(&command.value)) {
    common::DescribeStep step{std::move(describe->title), std::move(describe->offer)};
    co_return step_result(context, co_await wizard::handle_add_offer_step2(std::move(step), std::move(id), *state_, shown));
  }
  const auto& c = std::get<common::StepCommand::Location>(command.value).coordinates;
  // In the language of the page, as its map looked the point up: the answer comes from the cache.
  std::string text = common::display_number(c.latitude.value) + "," + common::display_number(c.longitude.value);
  std::string language = page_language(context);
  common::contracts::Caller caller = caller_of(context);
  co_return step_result(context, co_await wizard::handle_add_offer_step3(std::move(id), std::move(text), std::move(language),
                                                                         *state_, shown, std::move(caller)));
}

ServiceFuture<void> AddOfferSessionService::submit(Context& context, std::optional<Image> image) const {
  const Services& services = context.expect<Services>();
  std::string id = add_offer_session_id_from_cookie(context);
  auto user = services.auth->current_user(context);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!*user) co_return std::unexpected(error_text("Unauthorized"));

  const std::string attempt = publish_attempt(context);
  const auto went = [&]() -> ServiceFuture<void> {
    // The browser's next post is a job of its own.
    server::SubmittedDraft marked{(*user)->user_id, shown_draft_revision(context).value_or(""), attempt};
    renew_add_offer_session_id(context, co_await wizard::session_after_submit(*state_, std::move(marked)));
    set_draft_revision(context, server::no_draft_revision());
    co_return ServiceResult<void>{};
  };
  // The draft first: an image is worked on only for a draft that can be submitted.
  const std::optional<wizard::PublishSender> sent = wizard::PublishSender{(*user)->user_id, attempt};
  auto draft = co_await wizard::load_submittable_draft(*state_, id, shown_draft_revision(context), sent);
  if (!draft && std::holds_alternative<wizard::SubmitStepError::Submitted>(draft.error().value))
    co_return co_await went();
  if (!draft) co_return std::unexpected(error_text(std::string(draft.error().display())));
  // The browser's image is decoded and checked; only a whole image of the declared type is stored.
  std::optional<wizard::OfferImage> offer_image;
  if (image) {
    wizard::OfferImage submitted{std::move(image->content_type), std::move(image->data)};
    auto encoded =
        co_await wizard::check_submitted_image_off_thread(*state_, id, std::move(submitted), (*user)->user_id);
    if (!encoded) co_return std::unexpected(error_text(std::string(encoded.error().display())));
    offer_image = std::move(*encoded);
  }
  auto done = co_await wizard::handle_add_offer_step4(std::move(offer_image), *state_, **user, id, *draft, attempt);
  if (!done) co_return std::unexpected(error_text(std::string(done.error().display())));
  co_return co_await went();
}

}  // namespace server::next::ssr_context
