/*
 * Builds the HTML of the wizard's steps by filling fixed page templates slot by slot. Each render
 * function pairs a local enum with a template's list of slot names, and its callback appends the
 * value for the slot number it is given. Plain values and translations are HTML-escaped on the way
 * out, values for scripts are written as JavaScript strings, and embedded markup and scripts go in
 * unchanged. Steps 2 to 4 and the closing page return a finished response, while the step 1
 * functions append to the caller's buffer. The draft revision is handed through every step's form,
 * so a posted step can name the draft it was shown with.
 */
#include "add_offer/fragments.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "add_offer/route_helpers.hpp"
#include "add_offer/wizard_steps.hpp"
#include "common/number_format.hpp"
#include "lib/sanitize/sanitize.hpp"
#include "lib/template/template.hpp"
#include "next/add_offer/handlers/steps.hpp"
#include "routes/page_shell.hpp"
#include "server/page_templates.hpp"
#include "server/request_limits.hpp"

namespace server::add_offer {
namespace {

namespace files = page_templates;
using request_limits::description_min_chars;
using request_limits::own_hobby_min_chars;
using request_limits::title_min_chars;

// For plain values that go into markup. Text that already holds markup must not pass through here,
// or its tags would show as letters.
void text(std::string& out, std::string_view value) { escape_html_into(out, value); }

// The escape function goes to the translator along with the key, so callers must not escape the
// result again.
void translated(std::string& out, const localization::FluentTranslator& t, std::string_view key) {
  t.translate_into(out, key, escape_html_into);
}

// The form's first field is the revision of the draft the step shows, sent back with the step.
void step_form_open(std::string& out, std::string_view post_url, std::string_view draft_revision,
                    std::string_view attributes = {}) {
  // The enumerators are positions in the template's name list: revision_slot is 2 because
  // "revision" is the third name. Adding or moving a slot means changing both lists alike, or
  // values land in the wrong places.
  enum { post_url_slot, attributes_slot, revision_slot };
  static const tmpl::Template form(files::add_offer_step_form_open_html, {"post_url", "attributes", "revision"});
  form.render(out, [&](std::string& out, std::size_t slot) {
    // The URL and the revision are escaped as values. The attributes are written raw, since they
    // carry their own quotes and names, so callers may pass only fixed markup there, never request
    // data.
    if (slot == post_url_slot) text(out, post_url);
    else if (slot == revision_slot) text(out, draft_revision);
    else out += attributes;
  });
}

// Next and Previous wait while the step is saved: a second press would save it again, and Previous
// would leave a step whose answer is still to come. The searches inside the form do not wait.
constexpr std::string_view busy_while_saving =
    " hx-disabled-elt=\"find button[type=submit], find button[hx-get]\" hx-disinherit=\"hx-disabled-elt\"";

// The count travels as a number and not as text, so that a Fluent message can choose its plural
// form by it as well as print it.
fluent::Args count_args(unsigned count) {
  fluent::Args args;
  args.set("count", fluent::Number{static_cast<double>(count), {}});
  return args;
}

// Returns the sentence unescaped, for the hobby step, which upper-cases it before escaping. In the
// other order the entity names would be upper-cased too, "&amp;" becoming "&AMP;".
std::string min_symbols(const localization::FluentTranslator& t, unsigned count) {
  std::string out;
  t.translate_into(out, "min-symbols", count_args(count));
  return out;
}

// The same sentence as min_symbols, but escaped as it is written, for slots that need no further
// change to the text.
void min_symbols_into(std::string& out, const localization::FluentTranslator& t, unsigned count) {
  t.translate_into(out, "min-symbols", count_args(count), escape_html_into);
}

}  // namespace

// Converts to ICU's UTF-16 string, maps the whole string at once and converts back. The result can
// be longer than the input: "ß" becomes "SS". The length is passed as a 32-bit integer, so the
// text must stay below 2 GiB.
std::string to_upper(std::string_view value) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  // The root locale makes the result independent of the machine's default locale: "i" becomes "I"
  // even where that default is Turkish, whose own rule gives "İ".
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The form posts to the address of step 2, the step it shows, and Previous leads to step 1.
// Without a prefill both inputs start empty.
http::Response render_describe_step(const localization::FluentTranslator& t, std::string_view page_url,
                                    const std::optional<common::DescribeStep>& prefill, std::string_view draft_revision) {
  // The order must match the name list of the template below, as the callback receives only a
  // slot's position. The same holds for the slot enums of the other steps.
  enum {
    error_area, heading, form_open, title_label, title_placeholder, text_label, text_placeholder, navigation,
    initial_title, initial_description, min_title_length, min_description_length, component,
  };
  // Being static, the template is built on the first call and then shared by later ones. It must
  // therefore hold nothing that belongs to one request; such values come in through the render
  // callback.
  static const tmpl::Template page(
      files::add_offer_describe_step_html,
      {"error_area", "heading", "form_open", "title_label", "title_placeholder", "text_label", "text_placeholder",
       "navigation", "initial_title", "initial_description", "min_title_length", "min_description_length", "component"});
  std::string out;
  // A starting size that spares repeated growth while the slots are appended, not a limit: a
  // longer page still fits. The other steps reserve by the same idea.
  out.reserve(4096);
  page.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case error_area: out += files::add_offer_error_area_html; break;
      case heading: translated(out, t, "describe-your-offer"); break;
      case form_open:
        // The URL built from page_url is escaped inside step_form_open, so it is passed as it is.
        // The busy attributes are a constant and go in raw.
        step_form_open(out, add_offer_step_url(page_url, AddOfferStep::Step2), draft_revision, busy_while_saving);
        break;
      case title_label: translated(out, t, "offer-title"); break;
      case title_placeholder: min_symbols_into(out, t, title_min_chars); break;
      case text_label: translated(out, t, "offer-text"); break;
      case text_placeholder: min_symbols_into(out, t, description_min_chars); break;
      case navigation:
        render_step_navigation(out, step_navigation_new(t, add_offer_step_url(page_url, AddOfferStep::Step1)));
        break;
      // The stored title is first turned into its shown form and then written as a JavaScript
      // string. With no prefill an empty string is still written, so the script always receives a
      // value here.
      case initial_title: write_js_string(out, prefill ? sanitize::shown_text(prefill->title) : ""); break;
      case initial_description: write_js_string(out, prefill ? sanitize::shown_text(prefill->offer) : ""); break;
      // The script gets the same constant that the title's placeholder names, so the number a user
      // reads and the one the script holds cannot drift apart. The description's minimum below
      // works alike.
      case min_title_length: fmt::format_to(std::back_inserter(out), "{}", title_min_chars); break;
      case min_description_length: fmt::format_to(std::back_inserter(out), "{}", description_min_chars); break;
      // Script text goes in unescaped: HTML escaping would turn its quotes and comparison signs
      // into entities.
      case component: out += files::add_offer_title_desc_js; break;
    }
  });
  return html_response(std::move(out));
}

// Works like the describe step, with step 3 as the form's target and step 2 behind Previous. The
// words the map and the search may need are all rendered here, in the page's language.
http::Response render_location_step(const localization::FluentTranslator& t, std::string_view page_url,
                                    const std::optional<common::LocationStep>& prefill, std::string_view draft_revision) {
  enum {
    reverse_url,
    error_area,
    heading,
    form_open,
    description,
    map_label,
    zoom_in,
    zoom_out,
    marker,
    map_library,
    help,
    no_place_here,
    address_placeholder,
    search_url,
    address_too_short,
    nothing_found,
    select_address,
    navigation,
    prefill_values,
    component,
  };
  // The slot called "prefill" pairs with the enumerator prefill_values, since a plain prefill
  // would clash with the function's parameter. That does no harm, because the two lists are
  // matched by position.
  static const tmpl::Template page(files::add_offer_location_step_html, {"reverse_url",
                                                                         "error_area",
                                                                         "heading",
                                                                         "form_open",
                                                                         "description",
                                                                         "map_label",
                                                                         "zoom_in",
                                                                         "zoom_out",
                                                                         "marker",
                                                                         "map_library",
                                                                         "help",
                                                                         "no_place_here",
                                                                         "address_placeholder",
                                                                         "search_url",
                                                                         "address_too_short",
                                                                         "nothing_found",
                                                                         "select_address",
                                                                         "navigation",
                                                                         "prefill",
                                                                         "component"});
  // A second, small template for the stored point, with its own slot numbers. They start at 0
  // again and so must not be mixed with those of the page's enum.
  enum { latitude, longitude };
  static const tmpl::Template point(files::add_offer_location_prefill_js, {"latitude", "longitude"});
  std::string out;
  out.reserve(8192);
  page.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case error_area: out += files::add_offer_error_area_html; break;
      case heading: translated(out, t, "specify-offer-location"); break;
      case form_open:
        step_form_open(out, add_offer_step_url(page_url, AddOfferStep::Step3), draft_revision, busy_while_saving);
        break;
      case description: translated(out, t, "offer-add-location-desc"); break;
      // The map's own words, as on the reactive page.
      case map_label: translated(out, t, "location-step-map-stub"); break;
      case zoom_in: translated(out, t, "location-step-zoom-in"); break;
      case zoom_out: translated(out, t, "location-step-zoom-out"); break;
      case marker: translated(out, t, "location-step-marker"); break;
      case map_library: translated(out, t, "location-step-map-library"); break;
      case help: translated(out, t, "offer-add-location-help"); break;
      // A map pick the geocoder names no place for (at sea, mostly), as on the reactive page.
      case no_place_here: translated(out, t, "error-point-without-place"); break;
      case address_placeholder: translated(out, t, "enter-address"); break;
      // The address carries the page's language, so that the search answers under the same one:
      // with the code "en" it is "/en/search-geo.html". The reverse lookup below is built the same
      // way.
      case search_url: text(out, fmt::format("/{}/{}", t.language_code(), "search-geo.html")); break;
      case reverse_url: text(out, fmt::format("/{}/{}", t.language_code(), "reverse-geo.html")); break;
      // The address search asks for as many letters as the hobby search.
      case address_too_short: translated(out, t, "min-symbols-to-start-search"); break;
      case nothing_found: translated(out, t, "nothing-found"); break;
      case select_address: translated(out, t, "select-address"); break;
      case navigation:
        render_step_navigation(out, step_navigation_new(t, add_offer_step_url(page_url, AddOfferStep::Step2)));
        break;
      case prefill_values:
        // Without a stored location the slot stays empty, so the page carries no coordinates at
        // all instead of a made-up point such as 0, 0.
        if (prefill)
          point.render(out, [&](std::string& out, std::size_t value) {
            const auto& c = prefill->coordinates;
            // Slot 0 takes the latitude and the other one the longitude. Reordering the small enum
            // without its name list would swap the two and move the marker elsewhere.
            out += common::display_number(value == latitude ? c.latitude.value : c.longitude.value);
          });
        break;
      case component: out += files::add_offer_map_component_js; break;
    }
  });
  return html_response(std::move(out));
}

// Takes no prefill, unlike steps 2 and 3: an image chosen earlier is not shown again. The aspect
// ratio comes from the caller and reaches the script as a number.
http::Response render_image_step(const localization::FluentTranslator& t, std::string_view page_url,
                                 double aspect_ratio, std::string_view draft_revision) {
  enum {
    error_area,
    heading,
    form_open,
    select_image,
    file_types,
    not_image,
    too_large,
    unreadable,
    too_small,
    cannot_send,
    preview_alt,
    previous_url,
    previous,
    publish,
    login_and_publish,
    sending,
    sign_in_expired,
    sign_in_failed,
    request_failed,
    component,
    aspect_ratio_value,
    max_edge,
    max_body_bytes,
    max_file_bytes,
    opaque_alpha,
  };
  // The chooser offers the types the page reads in every browser, as the bundle's image step does,
  // with its sentences for a file it cannot open. The component turns the cropper's
  // checkOrientation off: the browser shows the file turned as its EXIF data says, so the crop box
  // is in the orientation that the server applies before cropping.
  static const tmpl::Template page(
      files::add_offer_image_step_html,
      {"error_area", "heading", "form_open", "select_image", "file_types", "not_image",
       "too_large", "unreadable", "too_small", "cannot_send", "preview_alt", "previous_url",
       "previous", "publish", "login_and_publish", "sending", "sign_in_expired", "sign_in_failed",
       "request_failed", "component", "aspect_ratio", "max_edge", "max_body_bytes", "max_file_bytes",
       "opaque_alpha"});
  // A sentence that names a bound in whole megabytes.
  const auto megabytes_into = [&](std::string& out, std::string_view key, std::uint64_t bytes) {
    fluent::Args args;
    // Shifting by 20 bits divides by 1,048,576 and drops the rest: 10,485,760 bytes give 10, but
    // 1,572,864 give 1 and not 1.5. A bound that is not a whole number of megabytes would be named
    // too small.
    args.set("megabytes", fluent::Number{static_cast<double>(bytes >> 20), {}});
    t.translate_into(out, key, args, escape_html_into);
  };
  std::string out;
  out.reserve(6144);
  page.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case error_area: out += files::add_offer_error_area_html; break;
      case heading: translated(out, t, "add-image-to-offer"); break;
      case form_open:
        // This form takes its attributes from an embedded fragment in place of busy_while_saving.
        // The hidden input is appended straight after the opening markup, so that it lies inside
        // the form and is posted with it.
        step_form_open(out, add_offer_step_url(page_url, AddOfferStep::Step4), draft_revision,
                       files::add_offer_image_step_form_html);
        // This page's publish: sent again after a lost answer, it is told from another window's.
        out += "<input type=\"hidden\" name=\"publish_attempt\" value=\"";
        text(out, next::add_offer::new_publish_attempt());
        out += "\">";
        break;
      case select_image: translated(out, t, "select-image"); break;
      case file_types: megabytes_into(out, "image-step-file-types", request_limits::image_max_file_bytes); break;
      case not_image: translated(out, t, "image-step-file-type-refused"); break;
      case too_large: megabytes_into(out, "image-step-file-too-large", request_limits::image_max_file_bytes); break;
      case unreadable: translated(out, t, "image-step-file-unreadable"); break;
      case too_small: translated(out, t, "image-too-small"); break;
      // This sentence names the limit of the whole request body, whereas the two file sentences
      // above name the limit of the chosen file. The two bounds are separate constants and can
      // differ.
      case cannot_send: megabytes_into(out, "image-cannot-be-sent", request_limits::max_body_bytes); break;
      case preview_alt: translated(out, t, "image-preview"); break;
      // The buttons of this step stand in its own template, so Previous is filled in as an address
      // and a label here and does not come from render_step_navigation.
      case previous_url: text(out, add_offer_step_url(page_url, AddOfferStep::Step3)); break;
      case previous: translated(out, t, "previous"); break;
      case publish: translated(out, t, "publish"); break;
      case login_and_publish: translated(out, t, "login-and-publish"); break;
      case sending: translated(out, t, "offer-being-sent"); break;
      case sign_in_expired: translated(out, t, "sign-in-expired"); break;
      case sign_in_failed: translated(out, t, "error-sign-in-check-failed"); break;
      case request_failed: translated(out, t, "request-failed-try-again"); break;
      case component: out += files::add_offer_image_upload_js; break;
      // Written bare, without quotes or escaping, as are the numeric bounds below it.
      case aspect_ratio_value: out += common::display_number(aspect_ratio); break;
      // The page scales a photo into these before it posts it.
      case max_edge: fmt::format_to(std::back_inserter(out), "{}", request_limits::image_max_edge); break;
      case max_body_bytes: fmt::format_to(std::back_inserter(out), "{}", request_limits::max_body_bytes); break;
      // A larger file is refused before it is read.
      case max_file_bytes: fmt::format_to(std::back_inserter(out), "{}", request_limits::image_max_file_bytes); break;
      // A copy with no pixel below it may go as JPEG.
      case opaque_alpha: fmt::format_to(std::back_inserter(out), "{}", request_limits::image_opaque_alpha); break;
    }
  });
  return html_response(std::move(out));
}

// There is no form here, hence no draft revision and no way back to a step; the one link leads to
// the home page in the current language.
http::Response render_offer_submitted(const localization::FluentTranslator& t) {
  enum { heading, submitted, home_url, back_to_home };
  static const tmpl::Template page(files::add_offer_offer_submitted_html,
                                   {"heading", "submitted", "home_url", "back_to_home"});
  std::string out;
  out.reserve(512);
  page.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case heading: translated(out, t, "offer-processing-completed"); break;
      case submitted: translated(out, t, "offer-details-submitted-successfully"); break;
      case home_url: text(out, fmt::format("/{}/{}", t.language_code(), "index.html")); break;
      case back_to_home: translated(out, t, "back-to-home"); break;
    }
  });
  return html_response(std::move(out));
}

// Appends to the caller's buffer and makes no response, because the same block serves both the
// complete page and the fragment. Only a selected hobby appears in this markup; an own hobby's
// name is passed by render_hobby_step_scripts.
void render_hobby_step(std::string& out, const localization::FluentTranslator& t, std::string_view page_url,
                       const HobbyPrefill& prefill, std::string_view draft_revision) {
  enum {
    error_area, heading, post_url, revision, search_url, search_placeholder, selected_row, own_placeholder, cancel, next,
  };
  static const tmpl::Template step(files::add_offer_hobby_step_html,
                                   {"error_area", "heading", "post_url", "draft_revision", "search_url",
                                    "search_placeholder", "selected", "own_placeholder", "cancel", "next"});
  enum { hobby_id, name };
  static const tmpl::Template row(files::add_offer_hobby_selected_html, {"hobby_id", "name"});
  // Null both when nothing was chosen and when the user named an own hobby, so the selected row is
  // left out in both cases.
  const auto* selected = std::get_if<HobbyPrefill::Selected>(&prefill.value);
  step.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case error_area: out += files::add_offer_error_area_html; break;
      case heading: translated(out, t, "associate-hobby"); break;
      // The query is added with "?", so page_url must not already have one: "/en/page.html"
      // becomes "/en/page.html?step=step1".
      case post_url: text(out, fmt::format("{}?{}={}", page_url, "step", "step1")); break;
      case revision: text(out, draft_revision); break;
      case search_url: text(out, fmt::format("/{}/{}", t.language_code(), "search-hobby.html")); break;
      // Upper-cased first and escaped last, so that the case change touches only the sentence and
      // never an entity.
      case search_placeholder: text(out, to_upper(t.translate("min-symbols-to-start-search"))); break;
      case selected_row:
        if (selected)
          row.render(out, [&](std::string& out, std::size_t value) {
            // The name is ordinary text in the row and needs one escape; the id falls through to
            // the two below.
            if (value == name) return text(out, selected->name);
            // The id is a JavaScript string inside an attribute: escaped for the one, then the other.
            std::string literal;
            // The browser undoes the HTML escape when it reads the attribute and only then runs
            // the script, so the HTML escape has to be the outer one. Reversed, a quote in the id
            // could end the attribute early.
            write_js_string(literal, selected->hobby_id);
            text(out, literal);
          });
        break;
      case own_placeholder:
        // The two sentences are translated and upper-cased separately and then joined by a comma.
        // The minimum comes from own_hobby_min_chars, not from the search's own sentence above.
        text(out, fmt::format("{}, {}", to_upper(t.translate("hobby-to-add")),
                              to_upper(min_symbols(t, own_hobby_min_chars))));
        break;
      case cancel: translated(out, t, "cancel"); break;
      case next: translated(out, t, "next"); break;
    }
  });
}

// Gives the script the state of the choice in two values. A selected hobby yields its id and an
// empty name, an own hobby yields null and its name, and no choice yields null and an empty name.
void render_hobby_step_scripts(std::string& out, const HobbyPrefill& prefill, std::string_view page_values) {
  enum { selected_hobby_id, custom_hobby_name, values };
  static const tmpl::Template scripts(files::add_offer_hobby_step_scripts_html,
                                      {"selected_hobby_id", "custom_hobby_name", "page_values"});
  scripts.render(out, [&](std::string& out, std::size_t slot) {
    switch (slot) {
      case selected_hobby_id:
        // No selection is written as the bare word null, which the script can tell from any id,
        // since an id is written as a quoted string.
        if (const auto* selected = std::get_if<HobbyPrefill::Selected>(&prefill.value))
          write_js_string(out, selected->hobby_id);
        else
          out += "null";
        break;
      case custom_hobby_name: {
        const auto* own = std::get_if<HobbyPrefill::Own>(&prefill.value);
        write_js_string(out, own ? own->name : "");
        break;
      }
      // Copied in unescaped, so the caller must pass finished script text with its values already
      // written as JavaScript.
      case values: out += page_values; break;
    }
  });
}

// Handed out separately because the step 1 blocks have no slot for it, whereas steps 2 to 4 write
// their component script into the fragment themselves.
std::string_view hobby_search_script() { return files::add_offer_hobby_search_js; }

}  // namespace server::add_offer
