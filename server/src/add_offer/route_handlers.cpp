/*
 * Serves the add-offer wizard: GET renders a step as a whole page or as an htmx fragment, and POST
 * takes one step's form, passes it to the wizard's handlers and answers with the next step. The
 * draft lives in a session store under the id from a cookie, and its revision travels with each
 * form, so the wizard can tell which state the visitor saw. add_offer_step_handler dispatches to
 * step1 to step4, and each maps its typed errors to a response with std::visit. Step 4 also checks
 * the draft before it works on the image, and moves the cookie to the next session after a
 * publish.
 */
#include "add_offer/route_handlers.hpp"

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "add_offer/fragments.hpp"
#include "add_offer/route_helpers.hpp"
#include "apperror/overloaded.hpp"
#include "apperror/response.hpp"
#include "forms/urlencoded.hpp"
#include "lib/log/log.hpp"
#include "repositories/session_key.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "lib/template/template.hpp"
#include "lib/utf8/utf8.hpp"
#include "middlewares/user.hpp"
#include "geocode/caller.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "next/ssr_context/services/geo_service.hpp"
#include "routes/page_libraries.hpp"
#include "routes/page_router.hpp"
#include "routes/page_shell.hpp"
#include "server/page_templates.hpp"
#include "server/request_limits.hpp"

namespace server::add_offer {
namespace {

using boost::asio::awaitable;
using Query = std::vector<std::pair<std::string, std::string>>;
namespace wizard = next::add_offer;
namespace files = page_templates;

// Passed where a handler sets no limit of its own for a single multipart part.
constexpr std::uint64_t no_part_limit = std::numeric_limits<std::uint64_t>::max();

// The explicit zero length tells the client that the answer is complete without a body.
http::Response empty_response(http::Status status) {
  http::Response r{status, 11};
  r.content_length(0);
  return r;
}

// Status 303 makes the browser fetch the location with GET, whatever method the request had.
http::Response see_other(std::string_view location) {
  http::Response r = empty_response(http::Status::see_other);
  r.set(http::Field::location, location);
  return r;
}

// The pairs own their strings, so the result stays valid independently of the request target it
// was parsed from.
Query query_of(const http::Request& request) {
  const std::string_view target = request.target();
  const auto q = target.find('?');
  return forms::parse_urlencoded(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
}

// The first match wins: "step=a&step=b" gives "a". The view points into the query, which therefore
// has to outlive it; callers keep the query in a named local for that reason.
std::optional<std::string_view> query_value(const Query& query, std::string_view key) {
  for (const auto& [k, v] : query)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

// Takes off every slash at both ends, so "/en/offer/" and "en/offer" compare as equal in
// add_offer_location_page.
std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Shortest fixed-point text of the float: 48.1374, 13.
std::string script_number(float value) {
  // to_chars ignores the locale, so the separator is a point as a script needs it, and the fixed
  // format rules out an exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

std::string min_symbols(const localization::FluentTranslator& t, std::uint32_t count) {
  return t.translate_with_args("min-symbols", fmt::format("count:{}", count));
}

// Joins the translated field name and the minimum into one sentence, so the steps share a single
// form for length errors.
http::Response too_short(const localization::FluentTranslator& t, std::string_view field_key, std::uint32_t min) {
  return unprocessable_text_response(fmt::format("{}: {}", t.translate(field_key), min_symbols(t, min)));
}

// What step 1 shows of the stored draft, and the revision of that draft (empty when it cannot be read).
awaitable<HobbyPrefill> hobby_prefill(const AddOfferPageRequest& request, std::string* revision) {
  *revision = no_draft_revision();
  // Without a session the revision stays the one for "no draft", which is a valid state and
  // differs from the empty text of a failed read.
  if (!request.session_id) co_return HobbyPrefill{};
  // Arguments are named first: g++ 12 mishandles temporaries inside a co_await expression.
  std::string id_text = *request.session_id;
  auto stored = co_await add_offer_session_read(*request.session_store, std::move(id_text));
  if (!stored) revision->clear();
  // A failed read and an absent draft both show an unfilled step; only the revision set above
  // tells them apart.
  if (!stored || !stored->session) co_return HobbyPrefill{};
  *revision = stored->revision;
  const common::StepSession& draft = *stored->session;
  if (const auto* own = std::get_if<common::OwnHobby>(&draft.hobby))
    co_return HobbyPrefill{HobbyPrefill::Own{sanitize::shown_text(own->hobby)}};
  // std::get throws if the variant holds something else, so a further kind of hobby would need its
  // own branch before this line.
  const std::string& hobby_text = std::get<common::HobbyId>(draft.hobby).value;
  boost::uuids::uuid id{};
  try {
    id = boost::uuids::string_generator()(hobby_text);
  } catch (const std::exception&) {
    co_return HobbyPrefill{};  // a stored text that is no UUID selects nothing
  }
  // The name is looked up in the page's language, not the one it was chosen in. A failed query or
  // a missing row selects nothing, but the revision already set is still returned.
  auto row = co_await request.hobby_translations->hobby_translation_find_by_hobby_id(id, request.translator->language_code());
  if (!row || !*row) co_return HobbyPrefill{};
  co_return HobbyPrefill{
      HobbyPrefill::Selected{boost::uuids::to_string((*row)->hobby_id), sanitize::shown_text((*row)->name)}};
}

struct PageExtensions {
  TranslatorHandle translator;
  std::shared_ptr<const ViewContext> view;
  bool htmx = false;
};

// Reads what earlier stages attached to the request. The translator and the view are dereferenced
// later without a check, so they have to be in place before a page handler runs.
PageExtensions page_extensions(const http::Request& request) {
  return PageExtensions{read_extension<TranslatorHandle>(request),
                        read_extension<std::shared_ptr<const ViewContext>>(request),
                        read_extension<HtmxRequestInfo>(request).is_htmx};
}

AddOfferPageRequest page_request(const ServerAppState& state, const http::Request& request, PageExtensions ext,
                                 std::optional<Location> location) {
  const Query query = query_of(request);
  AddOfferPageRequest page;
  page.location = std::move(location);
  // Needs the translator and so comes before the next line moves it out of ext.
  page.page_url = add_offer_page_url(ext.translator->language_code());
  page.translator = std::move(ext.translator);
  page.hobby_translations = state.hobby_translation_repository;
  page.session_store = state.add_offer_sessions;
  page.session_id = read_add_offer_session_cookie(request.header());
  page.view_context = std::move(ext.view);
  page.htmx = ext.htmx;
  page.step = add_offer_step_from_query(query);
  page.map_tile_url = state.config->asset_config.map_tile_url;
  return page;
}

http::Response already_published_response(const localization::FluentTranslator& t, http::Status status);

// The fields of a step-1 to step-3 form: every part read whole as UTF-8 text; none when the
// stream breaks or a part is not UTF-8.
using Fields = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The caller lists the wanted names, and the values are filled in place. A field that was not sent
// stays nullopt, while one sent empty becomes an empty text; step1 depends on that difference. If
// a name is sent twice, the later part replaces the earlier.
awaitable<bool> read_text_fields(http::Request& request, Fields& wanted) {
  const auto boundary = http::multipart_boundary(request.header_value(http::Field::content_type).value_or(""));
  if (!boundary) co_return false;
  http::MultipartReader form(request, *boundary);
  for (;;) {
    auto part = co_await form.next_part();
    if (!part) co_return false;
    // The end of the form is the only way to success, so a stream that breaks off never passes for
    // a short form.
    if (!*part) co_return true;
    // Content is read and checked before the name is looked at, so even an unnamed part that is
    // not UTF-8 refuses the form.
    auto content = co_await form.read_all(no_part_limit);
    if (!content || !utf8::valid(*content)) co_return false;
    if (!(*part)->name) continue;
    // The text is moved into the first match and the loop goes on, so a name may stand in the
    // wanted list only once.
    for (auto& [name, value] : wanted)
      if (name == *(*part)->name) value = std::move(*content);
  }
}

std::string trimmed(std::string_view text) { return std::string(sanitize::trim_unicode_space(text)); }

// The draft revision a step form sent; an empty one names none.
std::optional<std::string> shown(const std::pair<std::string, std::optional<std::string>>& field) {
  if (!field.second || field.second->empty()) return std::nullopt;
  return field.second;
}

awaitable<http::Response> step1(const ServerAppState& state, const wizard::WizardState& wizard,
                                const localization::FluentTranslator& t, std::string_view page_url,
                                http::Request& request) {
  // The values are read back by position further down: 0 is the id, 1 the own hobby and 2 the
  // revision. A new field belongs at the end.
  Fields fields{{"hobby_id", std::nullopt}, {"own_hobby", std::nullopt}, {"draft_revision", std::nullopt}};
  if (!co_await read_text_fields(request, fields)) co_return empty_response(http::Status::bad_request);
  // A first visitor has no cookie and gets a fresh id. It reaches the browser only with the
  // successful answer at the end, so a refused form leaves no cookie behind.
  const std::string session_id = read_add_offer_session_cookie(request.header()).value_or(wizard::new_add_offer_session_id());
  std::string read_id = session_id;
  // Loaded before the hobby is handed over, so the texts of a previous pass through step 2 are at
  // hand to prefill the next form.
  auto draft = co_await wizard::load_add_offer_session(std::move(read_id), *wizard.sessions);
  if (!draft) co_return error_response(std::move(draft.error()));

  // The reference keeps the temporary pair of copies alive to the end of the function.
  const auto& [hobby_field, own_field] = std::pair{fields[0].second, fields[1].second};
  if (!hobby_field || !own_field) co_return unprocessable_text_response(t.translate("error-incorrect-data-refresh"));
  const std::string hobby_id = trimmed(*hobby_field), own = trimmed(*own_field);
  // Exactly one of the two has to be filled. Both empty compares true with true and is refused, as
  // is both filled; an id beside an empty own hobby compares false with true and goes on.
  if (hobby_id.empty() == own.empty()) co_return unprocessable_text_response(t.translate("error-incorrect-data-refresh"));
  // A hobby typed by the visitor carries the page's language, since its name has no other hint of
  // one; a catalogue id needs none.
  common::HobbyStep choice = hobby_id.empty() ? common::HobbyStep(common::OwnHobby{own, t.language_code()})
                                              : common::HobbyStep(common::HobbyId{hobby_id});

  std::string step_id = session_id;
  // Passes along the revision the visitor's form showed, and on success gives back the one that
  // the next form has to carry.
  auto done = co_await wizard::handle_add_offer_step1(std::move(choice), std::move(step_id), wizard, shown(fields[2]));
  if (!done) {
    using E = wizard::HobbyStepError;
    // The overload set has to cover every alternative, or std::visit does not compile; a new kind
    // of error therefore cannot go unanswered.
    co_return std::visit(
        overloaded{
            [&](E::IncorrectData) { return unprocessable_text_response(t.translate("error-incorrect-data-refresh")); },
            [&](E::HobbyNameTooShort s) { return too_short(t, "hobby-name", s.min); },
            [&](E::HobbyNotFound) { return unprocessable_text_response(t.translate("error-hobby-not-found-refresh")); },
            [](E::Unexpected& u) { return error_response(std::move(u.error)); },
            [&](E::AlreadySubmitted) { return already_published_response(t, http::Status::unprocessable_entity); },
        },
        done.error().value);
  }
  std::optional<common::DescribeStep> prefill;
  if (*draft && (*draft)->describe) prefill = (*draft)->describe;
  http::Response response = render_describe_step(t, page_url, prefill, *done);
  // Sends the cookie with a full lifetime. The minutes are widened before the multiplication, so
  // the product is computed as long long; 30 minutes become 1800 seconds.
  set_add_offer_session_cookie(response, session_id, static_cast<long long>(state.config->add_offer_session_config.ttl_minutes) * 60);
  co_return response;
}

awaitable<http::Response> step2(const wizard::WizardState& wizard, const localization::FluentTranslator& t,
                                std::string_view page_url, http::Request& request) {
  Fields fields{{"title", std::nullopt}, {"offer", std::nullopt}, {"draft_revision", std::nullopt}};
  if (!co_await read_text_fields(request, fields)) co_return empty_response(http::Status::bad_request);
  const std::string session_id = read_add_offer_session_cookie(request.header()).value_or(wizard::new_add_offer_session_id());
  // Missing fields become empty texts and are left to the wizard's own checks, whereas step 1
  // answers them itself.
  common::DescribeStep describe{fields[0].second.value_or(""), fields[1].second.value_or("")};
  std::string step_id = session_id;
  // The wizard takes a copy of the id by move, because session_id is needed again for the load
  // below.
  auto done = co_await wizard::handle_add_offer_step2(std::move(describe), std::move(step_id), wizard, shown(fields[2]));
  if (!done) {
    using E = wizard::DescribeStepError;
    co_return std::visit(
        overloaded{
            [&](E::IncorrectData) { return unprocessable_text_response(t.translate("error-incorrect-data-refresh")); },
            [&](E::TitleTooShort s) { return too_short(t, "offer-title", s.min); },
            [&](E::DescriptionTooShort s) { return too_short(t, "offer-text", s.min); },
            [](E::Unexpected& u) { return error_response(std::move(u.error)); },
            [&](E::AlreadySubmitted) { return already_published_response(t, http::Status::unprocessable_entity); },
        },
        done.error().value);
  }
  // A visitor who comes back through step 2 finds the point they chose before.
  std::string read_id = session_id;
  // Unlike in step 1 the draft is loaded after the step has been accepted, so a refused form costs
  // no second read here.
  auto draft = co_await wizard::load_add_offer_session(std::move(read_id), *wizard.sessions);
  if (!draft) co_return error_response(std::move(draft.error()));
  co_return render_location_step(t, page_url, *draft ? (*draft)->location : std::nullopt, *done);
}

awaitable<http::Response> step3(const wizard::WizardState& wizard, const localization::FluentTranslator& t,
                                std::string_view page_url, std::string_view ip_header, http::Request& request) {
  Fields fields{{"selected_location", std::nullopt}, {"draft_revision", std::nullopt}};
  if (!co_await read_text_fields(request, fields)) co_return empty_response(http::Status::bad_request);
  const std::string session_id = read_add_offer_session_cookie(request.header()).value_or(wizard::new_add_offer_session_id());
  // A missing or blank point gets a bare 400 without a sentence for the visitor, and the wizard is
  // not called.
  if (!fields[0].second) co_return empty_response(http::Status::bad_request);
  std::string point = trimmed(*fields[0].second);
  if (point.empty()) co_return empty_response(http::Status::bad_request);
  std::string step_id = session_id, language = t.language_code();
  // Identifies who asks, with the help of the configured IP header, and goes along to the wizard
  // for the address lookup.
  geocode::Caller caller = geocode::caller_of(request, ip_header);
  auto done = co_await wizard::handle_add_offer_step3(std::move(step_id), std::move(point), std::move(language), wizard,
                                                      shown(fields[1]), std::move(caller));
  if (!done) {
    using E = wizard::LocationStepError;
    // clang-format off: version 14 sets the bodies of these lambdas back to the statement's indent.
    const auto answer = overloaded{
        [](E::InvalidInput) { return empty_response(http::Status::bad_request); },
        [&](E::SessionExpiredOrInvalid) {
          return unprocessable_text_response(t.translate("error-session-expired-or-invalid"));
        },
        [&](E::Unexpected& u) {
          // An answer without an address: the geocoder names no place there ("Unable to
          // geocode", a point at sea). The visitor chooses another point.
          if (const auto* geo = std::get_if<AppError::GeoCodeError>(&u.error.value);
              geo && geo->source == GeoCodeErrorKind::FailToParseJson) {
            // The static logger is created on the first use and kept. The session appears in the
            // log only as a fingerprint, not as the id that opens the draft.
            static const auto log = logging::logger("server::add_offer::route_handlers");
            log->info("No place for the point of session {}: {}", session_fingerprint(session_id), u.error.display());
            return unprocessable_text_response(t.translate("invalid-location"));
          }
          // Every other unexpected error, other geocoder errors included, takes the general path.
          return error_response(std::move(u.error));
        },
        [&](const E::GeocoderUnavailable& g) {
          // Records the kind of failure under the name of this step; the visitor gets a sentence
          // that does not go into the cause.
          next::ssr_context::write_geocoder_failure("step3", g.kind);
          return unprocessable_text_response(t.translate("address-lookup-failed"));
        },
        [&](E::AlreadySubmitted) { return already_published_response(t, http::Status::unprocessable_entity); },
    };
    // clang-format on
    co_return std::visit(answer, done.error().value);
  }
  // The image step gets the wizard's aspect ratio, so the crop in the browser follows the wizard's
  // own setting.
  co_return render_image_step(t, page_url, wizard.aspect_ratio, *done);
}

// The field that read_step4_form names when the multipart stream itself failed.
constexpr std::string_view multipart_field_error = "_multipart_field_error";

// Publishes the offer. The order is: read the whole form, check the draft, process the image,
// submit, confirm. Each stage returns on failure, so an expensive one never runs for a form or a
// draft that was already refused.
awaitable<http::Response> step4(const ServerAppState& state, const wizard::WizardState& wizard,
                                const localization::FluentTranslator& t, const common::User& user,
                                http::Request& request) {
  // Stays optional: unlike the earlier steps this one makes no new id, because a fresh session
  // would have nothing to publish.
  std::optional<std::string> session_id = read_add_offer_session_cookie(request.header());
  // Captures by reference, which holds because it is only called while this coroutine's frame is
  // alive, awaiting validate_add_offer_step4.
  const SessionExpiredResponse expired = [&t, &wizard](std::optional<std::string> id) {
    return session_expired_response(std::move(id), t, *wizard.sessions);
  };
  auto boundary = http::multipart_boundary(request.header_value(http::Field::content_type).value_or(""));
  if (!boundary) co_return empty_response(http::Status::bad_request);
  http::MultipartReader reader(request, *boundary);
  // The fields may come in any order, so the revision and the attempt are known only once the form
  // has been read to its end, image included.
  auto form = co_await read_step4_form(reader);
  if (!form) {
    static const auto log = logging::logger("server::add_offer::steps::step4");
    log->warn("Parsing Step 4 form data failed for session_id {}: {}", session_fingerprint(session_id.value_or("")),
              form.error().error.display());
    // The reader's text is for the log; the visitor reads the page's sentence for a form that
    // could not be sent whole, or whose text the browser garbled.
    using K = Step4FormError::Kind;
    // Shifting by 20 divides by 1048576, so the sentence names whole megabytes; a limit of
    // 10485760 bytes would read as 10.
    if (form.error().kind == K::unreadable)
      co_return unprocessable_text_response(t.translate_with_args(
          "image-cannot-be-sent", fmt::format("megabytes:{}", request_limits::max_body_bytes >> 20)));
    if (form.error().kind == K::not_text) co_return unprocessable_text_response(t.translate("form-field-not-text"));
    // Starts as the general error and becomes InvalidFormData when the form reader left a
    // sentence. The failures built in read_step4_form carry one, so the visitor learns which field
    // was refused.
    wizard::SubmitStepError error{wizard::SubmitStepError::Unexpected{}};
    if (const auto* custom = std::get_if<AppError::CustomValidationError>(&form.error().error.value))
      error = wizard::SubmitStepError{wizard::SubmitStepError::InvalidFormData{custom->message}};
    std::optional<std::string> id = session_id;
    co_return co_await validate_add_offer_step4(std::move(error), std::move(id), t, expired);
  }
  const std::optional<std::string>& shown_revision = form->draft_revision;
  const std::string attempt = form->attempt.value_or("");
  // The browser's next offer is a job of its own.
  const auto confirmation = [&]() -> awaitable<http::Response> {
    // The page is rendered first and then given the cookie of the session that follows. The lambda
    // is a coroutine with reference captures, so it has to stay a named local that is awaited
    // before step4 returns.
    http::Response done = render_offer_submitted(t);
    SubmittedDraft went{user.user_id, shown_revision.value_or(""), attempt};
    set_add_offer_session_cookie(done, co_await wizard::session_after_submit(wizard, std::move(went)),
                                 static_cast<long long>(state.config->add_offer_session_config.ttl_minutes) * 60);
    co_return done;
  };
  // The draft first: an image is worked on only for a draft that can be submitted.
  const std::optional<wizard::PublishSender> sent = wizard::PublishSender{user.user_id, attempt};
  // Besides loading the draft this compares it with the revision the visitor saw, so a draft
  // changed elsewhere is not published unseen.
  auto draft = co_await wizard::load_submittable_draft(wizard, session_id, shown_revision, sent);
  // A publish that already went through, for example after a double click, is answered like the
  // first one and not as an error.
  if (!draft && std::holds_alternative<wizard::SubmitStepError::Submitted>(draft.error().value))
    co_return co_await confirmation();
  if (!draft) {
    std::optional<std::string> id = session_id;
    co_return co_await validate_add_offer_step4(std::move(draft.error()), std::move(id), t, expired);
  }
  // From here on session_id is dereferenced, which holds only as long as load_submittable_draft
  // gives no draft for a missing session.
  std::optional<wizard::OfferImage> image;
  if (form->upload) {
    // Decoding and cropping keep a processor busy, so they run away from the thread that serves
    // requests. The bytes are moved, not copied, and the form no longer holds them afterwards.
    auto processed =
        co_await wizard::process_offer_image_off_thread(wizard, *session_id, std::move(*form->upload), user.user_id);
    if (!processed) {
      std::optional<std::string> id = session_id;
      co_return co_await validate_add_offer_step4(std::move(processed.error()), std::move(id), t, expired);
    }
    image = std::move(*processed);
  }
  // Without an upload the image is empty and the offer is submitted without one.
  auto submitted =
      co_await wizard::handle_add_offer_step4(std::move(image), wizard, user, *session_id, *draft, attempt);
  if (!submitted) {
    std::optional<std::string> id = session_id;
    co_return co_await validate_add_offer_step4(std::move(submitted.error()), std::move(id), t, expired);
  }
  co_return co_await confirmation();
}

// A refusal of the submit shown in the form's error area, as the 422 answers are.
http::Response refusal_response(http::Status status, std::string_view sentence, std::string_view extra_html) {
  // Only the sentence is escaped. The extra part is appended as it stands, so callers have to pass
  // finished markup, as wizard_link does.
  std::string html;
  escape_html_into(html, sentence);
  html += extra_html;
  http::Response response = http::text_response(status, std::move(html), "text/html; charset=utf-8");
  // htmx lets this header override the swap style set on the page, so the text lands inside the
  // target and does not replace it.
  response.set("HX-Reswap", "innerHTML");
  return response;
}

// A link to the wizard's page, after a refusal: " <a …>text</a>".
std::string wizard_link(const localization::FluentTranslator& t, std::string_view text_key) {
  // The leading space separates the link from the sentence before it. Address and text are escaped
  // here because refusal_response no longer does so.
  std::string link = " <a class=\"underline\" href=\"";
  escape_html_into(link, add_offer_page_url(t.language_code()));
  link += "\">";
  escape_html_into(link, t.translate(text_key));
  link += "</a>";
  return link;
}

// Answers with 409 and a link that opens the wizard again, where the visitor finds the draft as it
// is stored now.
http::Response draft_changed_response(const localization::FluentTranslator& t) {
  return refusal_response(http::Status::conflict, t.translate("error-draft-changed-elsewhere"),
                          wizard_link(t, "reload-offer"));
}

// The draft the page shows went already: the way on is a new offer. The page's cookie names the
// session of the next offer by now, so the wizard's page starts it. Steps 1 to 3 answer it as
// their other refusals (422), the publish as 410.
http::Response already_published_response(const localization::FluentTranslator& t, http::Status status) {
  return refusal_response(status, t.translate("error-offer-already-published"), wizard_link(t, "add-offer"));
}

}  // namespace

// Turns every way a publish can fail into one response. Asking session_expired is asynchronous
// while the other answers are ready at once, so all branches return an awaitable: std::visit needs
// one common type.
awaitable<http::Response> validate_add_offer_step4(wizard::SubmitStepError error, std::optional<std::string> session_id,
                                                   const localization::FluentTranslator& translator,
                                                   const SessionExpiredResponse& session_expired) {
  using E = wizard::SubmitStepError;
  // Wraps a finished response as an awaitable. It takes the response by value, so the coroutine
  // owns it until it is awaited.
  const auto now = [](http::Response response) -> awaitable<http::Response> { co_return response; };
  // clang-format off: version 14 sets the bodies of these lambdas back to the statement's indent.
  const auto answer_of = overloaded{
      [&](const E::SessionIncomplete& incomplete) {
        static const auto log = logging::logger("server::add_offer::steps::step4");
        // Logged before the next line moves the session id away, and with the two flags that show
        // which earlier step is missing.
        log->warn("Incomplete session data for step 4. Session ID: {}. Step2 data present: {}, Step3 data present: {}",
                  session_fingerprint(session_id.value_or("")), incomplete.step2_present, incomplete.step3_present);
        return session_expired(std::move(session_id));
      },
      [&](E::SessionMissing) { return session_expired(std::move(session_id)); },
      [&](const E::InvalidFormData& form) { return now(unprocessable_text_response(form.message)); },
      [&](E::UnsupportedFormatOrAspectRatio) {
        return now(unprocessable_text_response(translator.translate("unsupported-format-or-aspect-ratio")));
      },
      [&](E::Unexpected) {
        return now(unprocessable_text_response(translator.translate("unexpected-error-occurred-please-try-again")));
      },
      // The draft stays: the visitor reloads it and sees what would go.
      [&](E::DraftChanged) { return now(draft_changed_response(translator)); },
      [&](E::AlreadySubmitted) { return now(already_published_response(translator, http::Status::gone)); },
      [&](E::ImageWorkBusy) { return now(unprocessable_text_response(translator.translate("image-work-busy"))); },
      // Never sent here: step 4 answers a publish sent again itself, with the confirmation and the
      // browser's next session, before it would come to this. Answered as that page would be.
      [&](E::Submitted) { return now(render_offer_submitted(translator)); },
  };
  // clang-format on
  auto answer = std::visit(answer_of, error.value);
  // The chosen awaitable does its work only now, after std::visit has returned.
  co_return co_await std::move(answer);
}

// Carries status, body and content type over from the plain form that into_response makes, so the
// wizard's errors look like those made elsewhere through it.
http::Response error_response(AppError error) {
  auto plain = into_response(std::move(error));
  return http::text_response(static_cast<http::Status>(plain.status), std::move(plain.body), plain.content_type);
}

// A page request without a usable step opens step 1. add_offer_step_handler is stricter and
// answers the same input with 400, because a posted form has to say what it is.
AddOfferStep add_offer_step_from_query(const Query& query) {
  const auto value = query_value(query, "step");
  if (!value) return AddOfferStep::Step1;
  return parse_add_offer_step(*value).value_or(AddOfferStep::Step1);
}

// Steps 2 and 3 give their form alone, step 1 gives a fragment or the whole page. The request is
// taken by value, so the references into it remain valid across each suspension.
awaitable<std::expected<http::Response, AppError>> render_add_offer_page(AddOfferPageRequest request) {
  const localization::FluentTranslator& t = *request.translator;
  switch (request.step) {
    case AddOfferStep::Step2:
    case AddOfferStep::Step3: {
      std::optional<common::StepSession> session;
      std::string revision = no_draft_revision();
      if (request.session_id) {
        std::string id = *request.session_id;
        auto loaded = co_await add_offer_session_read(*request.session_store, std::move(id));
        // A failed read is an error here, while hobby_prefill shows an unfilled step 1 in the same
        // case.
        if (!loaded) co_return std::unexpected(AppError::repository(std::move(loaded.error())));
        session = std::move(loaded->session);
        revision = std::move(loaded->revision);
      }
      if (request.step == AddOfferStep::Step2)
        co_return render_describe_step(t, request.page_url, session ? session->describe : std::nullopt, revision);
      static const auto log = logging::logger("server::add_offer::route_handlers");
      log->info("Existing session exists: {}", session.has_value());
      log->info("Existing session3data exists: {}", session && session->location);
      co_return render_location_step(t, request.page_url, session ? session->location : std::nullopt, revision);
    }
    // Step 4 cannot be opened by address; its form is reached through the answer to step 3.
    case AddOfferStep::Step4:
      co_return empty_response(http::Status::bad_request);
    case AddOfferStep::Step1:
      break;
  }

  std::string revision;
  // Sets the revision as well, so this has to run before either rendering below uses it.
  const HobbyPrefill prefill = co_await hobby_prefill(request, &revision);
  // Read for the fragment too: a failing database fails both answers alike.
  auto sample = co_await request.hobby_translations->hobby_translation_random_sample(t.language_code(), popular_hobby_count);
  if (!sample) co_return std::unexpected(AppError::repository(std::move(sample.error())));

  if (request.htmx) {
    std::string out;
    out.reserve(6144);
    // The same two renderers serve the fragment and the page. Here the scripts get an empty text
    // where the page passes its values.
    render_hobby_step(out, t, request.page_url, prefill, revision);
    render_hobby_step_scripts(out, prefill, "");
    co_return html_response(std::move(out));
  }

  std::vector<std::pair<std::string, std::string>> popular;  // (name as shown, link)
  // Rows for which no link can be built are left out, so the list may be shorter than the sample
  // or even empty.
  for (const auto& row : *sample)
    if (auto link = hobby_page_link(row)) popular.emplace_back(sanitize::shown_text(row.name), std::move(*link));

  const std::string title =
      request.location
          ? fmt::format("{} {} {} {} {}", t.translate("add-offer"), t.translate("and"), t.translate("meetwisp"),
                        t.translate("in"), location_display(*request.location))
          : fmt::format("{} {} {}", t.translate("add-offer"), t.translate("and"), t.translate("meetwisp-in-your-area"));
  const ViewContext& view = *request.view_context;

  std::string header;
  header.reserve(2048);
  render_page_header(header, page_header_new(title, t.language_code(), language_menu_links(view.language_links, "add-offer.html"),
                                             view.auth_status_url), *view.assets);

  // The enumerators are positions in the name list of the template below, so both have to keep the
  // same order; title_slot is 0 and belongs to "title". The static template is set up once, on the
  // first request.
  enum { title_slot, help, hobby_step, popular_slot };
  static const tmpl::Template main_template(files::add_offer_page_main_html, {"title", "help", "hobby_step", "popular"});
  enum { heading, links };
  static const tmpl::Template popular_template(files::add_offer_popular_hobbies_html, {"heading", "links"});
  enum { href, name };
  static const tmpl::Template link_template(files::add_offer_popular_hobby_html, {"href", "name"});
  std::string main;
  main.reserve(8192);
  // The callback writes each slot straight into the output. Plain texts are escaped here, while
  // render_hobby_step writes markup of its own.
  main_template.render(main, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case title_slot: escape_html_into(out, title); break;
      case help: escape_html_into(out, t.translate("add-offer-help")); break;
      case hobby_step: render_hobby_step(out, t, request.page_url, prefill, revision); break;
      case popular_slot:
        // Leaves out the heading too when there is nothing to list.
        if (popular.empty()) break;
        popular_template.render(out, [&](std::string& out, std::size_t part) {
          if (part == heading) {
            escape_html_into(out, t.translate("popular-hobbies"));
            return;
          }
          // The template has two slots, so anything but the heading is the list, which renders the
          // link template once per hobby.
          for (const auto& [hobby, link] : popular)
            link_template.render(out, [&](std::string& out, std::size_t value) {
              escape_html_into(out, value == href ? link : hobby);
            });
        });
        break;
    }
  });

  // The same rule of matching positions holds for these ten names, which fill the script's values.
  enum {
    min_hobby,
    min_search,
    latitude,
    longitude,
    coordinates_exist,
    map_tile_url,
    crop_box_name,
    crop_box_touch_name,
    request_failed,
    press_seen_ms
  };
  static const tmpl::Template values_template(
      files::add_offer_page_values_js,
      {"min_hobby_length", "min_search_chars", "latitude", "longitude", "coordinates_exist", "map_tile_url",
       "crop_box_name", "crop_box_touch_name", "request_failed", "press_seen_ms"});
  std::string values;
  values_template.render(values, [&](std::string& out, std::size_t slot) {
    // Null when the page has no location. The coordinates are then written as 0, and
    // coordinates_exist is what tells a script that this is not a real point at 0, 0.
    const auto* place = request.location ? &request.location->coordinates : nullptr;
    switch (slot) {
      case min_hobby: fmt::format_to(std::back_inserter(out), "{}", request_limits::own_hobby_min_chars); break;
      case min_search: fmt::format_to(std::back_inserter(out), "{}", request_limits::search_min_chars); break;
      case latitude: out += place ? script_number(place->latitude) : "0"; break;
      case longitude: out += place ? script_number(place->longitude) : "0"; break;
      case coordinates_exist: out += place ? "true" : "false"; break;
      // Texts go through write_js_string because they end up as script literals, where HTML
      // escaping would be the wrong kind. Numbers and booleans are written bare.
      case map_tile_url: write_js_string(out, request.map_tile_url); break;
      case crop_box_name: write_js_string(out, t.translate("crop-box-name")); break;
      case crop_box_touch_name: write_js_string(out, t.translate("crop-box-name-touch")); break;
      case request_failed: write_js_string(out, t.translate("request-failed-try-again")); break;
      case press_seen_ms: fmt::format_to(std::back_inserter(out), "{}", request_limits::press_seen_ms); break;
    }
  });
  values += '\n';  // the template's last line break is not part of its text

  enum { hobby_scripts, hobby_search, step_presses, wizard_keys, step_failures, crop_keys, libraries };
  static const tmpl::Template end_template(
      files::add_offer_page_end_html,
      {"hobby_scripts", "hobby_search", "step_presses", "wizard_keys", "step_failures", "crop_keys", "libraries"});
  std::string end;
  end.reserve(4096);
  end_template.render(end, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      // The values rendered above are handed over here, so they have to be complete before this
      // template runs.
      case hobby_scripts: render_hobby_step_scripts(out, prefill, values); break;
      case hobby_search: out += hobby_search_script(); break;
      case step_presses: out += files::add_offer_step_presses_js; break;
      case wizard_keys: out += files::add_offer_wizard_keys_js; break;
      case step_failures: out += files::add_offer_step_failures_js; break;
      case crop_keys: out += files::add_offer_crop_keys_js; break;
      case libraries:
        pinned_stylesheet(out, view.library_base, page_libraries::leaflet_css);
        pinned_script(out, view.library_base, page_libraries::leaflet_js, false);
        pinned_stylesheet(out, view.library_base, page_libraries::cropper_css);
        pinned_script(out, view.library_base, page_libraries::cropper_js, false);
        break;
    }
  });

  std::string page;
  // Room for the three finished parts plus the shell, so that the large page text seldom has to be
  // moved while it grows.
  page.reserve(4096 + header.size() + main.size() + end.size());
  render_page_shell(page, *view.assets, t.language_code(), title, view.publishable_key, view.library_base, header, main, end);
  // The page shows the draft as it was stored when it was asked for: a browser going back or
  // forward to it asks again instead of showing a copy from before the visitor's steps.
  http::Response response = html_response(std::move(page));
  response.set(http::Field::cache_control, "no-store");
  co_return response;
}

// Sends a visitor whose place is known to the page for that place, and shows the page without a
// location otherwise. The place comes from what an earlier stage attached to the request.
awaitable<http::Response> add_offer_page_redirect(const ServerAppState& state, http::Request& request) {
  PageExtensions ext = page_extensions(request);
  const auto& client = read_extension<std::shared_ptr<const ClientLocation>>(request);
  static const auto log = logging::logger("server::add_offer::route_handlers");
  if (client->place) {
    const Location location = location_from_client_location(*client->place);
    // May give no address even for a known place; the visitor then gets the plain page as if the
    // place were unknown.
    std::optional<std::string> url = add_offer_redirect_url(location, ext.translator->language_code());
    log->debug("Redirect URL: {}", url ? fmt::format("Some(\"{}\")", *url) : std::string("None"));
    if (url) {
      // The wizard's own links (Previous) name a step: the scoped page opens at it too.
      const Query query = query_of(request);
      // Appending with "&" presumes that the address already has a query. Only a step that parses
      // is carried over, and by its own name, so the raw text of the request does not enter the
      // redirect.
      if (auto step_text = query_value(query, "step"))
        if (auto step = parse_add_offer_step(*step_text)) fmt::format_to(std::back_inserter(*url), "&step={}", name(*step));
      http::Response redirect = see_other(*url);
      log->debug("Resolved IP and generated redirect: \"{}\"", *url);
      co_return redirect;
    }
  }
  log->debug("IP resolution failed or no redirect URL");
  // Moves ext, which is why the branch above, still in need of the translator, has to come first.
  AddOfferPageRequest page = page_request(state, request, std::move(ext), std::nullopt);
  auto rendered = co_await render_add_offer_page(std::move(page));
  if (!rendered) co_return error_response(std::move(rendered.error()));
  co_return std::move(*rendered);
}

// Shows the page for the place in the address. The path has to match the one the server itself
// would build for that place; a missing, unreadable or mismatched location leads to the default
// language's start page.
awaitable<http::Response> add_offer_location_page(const ServerAppState& state, http::Request& request) {
  PageExtensions ext = page_extensions(request);
  const Query query = query_of(request);
  std::optional<Location> location;
  if (auto value = query_value(query, "location")) location = decode_location_param(*value);
  if (location) {
    const auto expected = add_offer_redirect_url(*location, ext.translator->language_code());
    // Compares paths only, without outer slashes and without the query. A page for one town is
    // thus not served under the path of another. With no "?" present, find gives npos and substr
    // keeps the whole text.
    if (expected && trim_slashes(std::string_view(*expected).substr(0, expected->find('?'))) == trim_slashes(request.path())) {
      AddOfferPageRequest page = page_request(state, request, std::move(ext), std::move(location));
      auto rendered = co_await render_add_offer_page(std::move(page));
      if (!rendered) co_return error_response(std::move(rendered.error()));
      co_return std::move(*rendered);
    }
  }
  // Reached from both failed checks. The target is the start page and not this route, so the
  // redirect cannot lead back here.
  co_return see_other(fmt::format("/{}", state.languages->default_code));
}

// Reads the publish form part by part and returns the upload only when image, type and all four
// crop numbers are there. The kind in the error decides which sentence step4 shows.
awaitable<std::expected<Step4Form, Step4FormError>> read_step4_form(http::MultipartReader& form) {
  using K = Step4FormError::Kind;
  // The default kind stands for a form that was read but has unacceptable content; stream and
  // encoding failures name theirs.
  auto fail = [](std::string field, std::string message, K kind = K::refused) {
    return std::unexpected(
        Step4FormError{kind, AppError(AppError::CustomValidationError{std::move(field), std::move(message)})});
  };
  Step4Form sent;
  std::optional<std::vector<std::uint8_t>> image;
  std::optional<std::string> content_type;
  std::map<std::string, std::string> numbers;
  // Each round reads the current part to its end, including parts with unknown names, whose
  // content is dropped, before it asks for the next.
  for (;;) {
    auto part = co_await form.next_part();
    if (!part)
      co_return fail(std::string(multipart_field_error),
                     fmt::format("Error processing a multipart field: {}", part.error().message), K::unreadable);
    if (!*part) break;
    const std::string name = (*part)->name.value_or("");
    if (name == "image_file") {
      auto bytes = co_await form.read_all_bytes(no_part_limit);
      if (!bytes)
        co_return fail(name, fmt::format("Failed to read image file bytes: {}", bytes.error().message), K::unreadable);
      // Browsers send an empty part for a file input left blank, so no bytes means no image and
      // the declared type is not examined.
      if (bytes->empty()) continue;
      const std::string declared = (*part)->content_type.value_or("");
      if (!declared.starts_with("image/"))
        co_return fail(name,
                       "File must be an image. If you opt not to upload an image, please leave this field empty or "
                       "unselected.");
      image = std::move(*bytes);
      // The image_content_type field sets the same variable, so whichever of the two comes later
      // in the form decides.
      content_type = declared;
    } else if (name == "crop_x" || name == "crop_y" || name == "crop_width" || name == "crop_height" ||
               name == "image_content_type" || name == "draft_revision" || name == "publish_attempt") {
      auto value = co_await form.read_all(no_part_limit);
      if (!value)
        co_return fail(name, fmt::format("Failed to read {} as text: {}", name, value.error().message), K::unreadable);
      if (!utf8::valid(*value))
        co_return fail(name, fmt::format("Failed to read {} as text: invalid utf-8", name), K::not_text);
      // An empty value counts as not sent: an empty crop_x is later reported as required, not as a
      // malformed number.
      if (value->empty()) continue;
      if (name == "draft_revision")
        sent.draft_revision = std::move(*value);
      else if (name == "publish_attempt")
        sent.attempt = std::move(*value);
      else if (name == "image_content_type")
        content_type = std::move(*value);
      else
        numbers[name] = std::move(*value);
    } else {
      (void)co_await form.read_all(no_part_limit);
    }
  }
  // Without an image the crop values are not looked at, so leftovers in those fields do not refuse
  // the form.
  if (!image) co_return sent;
  if (!content_type) co_return fail("image_file", "Image content type is missing.");
  static constexpr std::array<std::string_view, 4> crop_names{"crop_x", "crop_y", "crop_width", "crop_height"};
  // Numbers are parsed first and missing ones reported afterwards. If crop_x is absent and crop_y
  // is "abc", the answer is about crop_y.
  std::array<std::optional<float>, 4> crop{};
  for (std::size_t i = 0; i < crop_names.size(); ++i) {
    auto it = numbers.find(std::string(crop_names[i]));
    if (it == numbers.end()) continue;
    float value = 0;
    const std::string& s = it->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text has to be used up: "12.5" passes, while "12px" stops at the "p" and is
    // refused. from_chars skips no leading space, so " 12" is refused too.
    if (ec != std::errc() || end != s.data() + s.size())
      co_return fail(std::string(crop_names[i]), fmt::format("{} must be a number.", crop_names[i]));
    crop[i] = value;
  }
  for (std::size_t i = 0; i < crop_names.size(); ++i)
    if (!crop[i])
      co_return fail(std::string(crop_names[i]),
                     fmt::format("{} is required when an image is uploaded and must be a valid number.", crop_names[i]));
  wizard::OfferImageUpload upload;
  upload.content_type = std::move(*content_type);
  upload.data = std::move(*image);
  // The indices follow crop_names; the earlier loop has made sure that all four hold a value.
  upload.crop_x = *crop[0], upload.crop_y = *crop[1], upload.crop_width = *crop[2], upload.crop_height = *crop[3];
  sent.upload = std::move(upload);
  co_return sent;
}

// Checks the conditions common to all steps and hands the request to one of them. The steps borrow
// the translator and page_url, so this coroutine awaits them and keeps its frame alive until they
// are done.
awaitable<http::Response> add_offer_step_handler(const ServerAppState& state, const wizard::WizardState& wizard,
                                                 http::Request& request) {
  const auto& user = read_extension<std::shared_ptr<const middlewares::OptionalUser>>(request);
  // 1. Only htmx posts the wizard's forms.
  if (!read_extension<HtmxRequestInfo>(request).is_htmx) co_return empty_response(http::Status::forbidden);
  const localization::FluentTranslator& t = *read_extension<TranslatorHandle>(request);
  const std::string page_url = add_offer_page_url(t.language_code());
  const Query query = query_of(request);
  const auto step_text = query_value(query, "step");
  if (!step_text) co_return empty_response(http::Status::bad_request);
  // A missing and an unknown step are both refused before any of the body is read.
  const auto step = parse_add_offer_step(*step_text);
  if (!step) co_return empty_response(http::Status::bad_request);
  switch (*step) {
    case AddOfferStep::Step1: co_return co_await step1(state, wizard, t, page_url, request);
    case AddOfferStep::Step2: co_return co_await step2(wizard, t, page_url, request);
    case AddOfferStep::Step3:
      co_return co_await step3(wizard, t, page_url, state.config->client_ip_header_config, request);
    case AddOfferStep::Step4:
      // Only publishing needs a signed-in user; the earlier steps can be filled in without an
      // account.
      if (!user->user) co_return empty_response(http::Status::forbidden);
      co_return co_await step4(state, wizard, t, *user->user, request);
  }
  // Every known step returns inside the switch, so this answers only a value outside the
  // enumeration.
  co_return empty_response(http::Status::bad_request);
}

}  // namespace server::add_offer
