#pragma once
// The htmx fragments of the wizard: each holds the content block and (but the last) the scripts
// block, both swapped out of band into the page.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/records.hpp"
#include "lib/http/server.hpp"
#include "localization/fluent_translator.hpp"

namespace server::add_offer {

// Every step's form carries draft_revision, the revision of the draft the step shows
// (add_offer_session_update_step), and sends it back with the step.
// Step 2 (title and offer text); the prefill, as stored, reaches the inputs as shown text and only
// through the script values.
http::Response render_describe_step(const localization::FluentTranslator& translator, std::string_view page_url,
                                    const std::optional<common::DescribeStep>& prefill, std::string_view draft_revision);
// Step 3 (the map and the address search).
http::Response render_location_step(const localization::FluentTranslator& translator, std::string_view page_url,
                                    const std::optional<common::LocationStep>& prefill, std::string_view draft_revision);
// Step 4 (the optional image, cropped in the browser, and the final submit).
http::Response render_image_step(const localization::FluentTranslator& translator, std::string_view page_url,
                                 double aspect_ratio, std::string_view draft_revision);
// The end of the wizard: content block only.
http::Response render_offer_submitted(const localization::FluentTranslator& translator);

// What step 1 shows as already chosen; names as shown (sanitize::shown_text), not as stored.
struct HobbyPrefill {
  struct None {};
  struct Selected {
    std::string hobby_id;
    std::string name;
  };
  struct Own {
    std::string name;
  };
  std::variant<None, Selected, Own> value = None{};
};

// The hobby step block, the same on the complete page and in the fragment.
void render_hobby_step(std::string& out, const localization::FluentTranslator& translator, std::string_view page_url,
                       const HobbyPrefill& prefill, std::string_view draft_revision);
// The step-scripts block of step 1; the complete page adds the page values (`page_values`).
void render_hobby_step_scripts(std::string& out, const HobbyPrefill& prefill, std::string_view page_values);

// The script that registers the hobby step's component.
std::string_view hobby_search_script();

// Full Unicode upper-casing.
std::string to_upper(std::string_view text);

}  // namespace server::add_offer
