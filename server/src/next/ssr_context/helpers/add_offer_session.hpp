#pragma once
// The visitor's add-offer session id, carried in the cookie "aos" on both listeners.
#include "common/contracts/context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::next::ssr_context {

inline constexpr std::string_view add_offer_session_cookie = "aos";

// The value of the first cookie of that name in the request's Cookie headers.
std::optional<std::string> request_cookie(const common::contracts::RequestHead& request, std::string_view name);

// The session id of the cookie "aos" when it is a canonical id, else a new one; appends the
// cookie (renewing its lifetime) to the call's response options. `made` is set when the id is new.
std::string add_offer_session_id_from_cookie(common::contracts::Context& context, bool* made = nullptr);

// Replaces the cookie of the response options with one for the session id.
void renew_add_offer_session_id(common::contracts::Context& context, std::string_view id);

// The revision of the draft a page shows: the answers that read or save the draft carry it in this
// header, and the UI sends it back with its submit.
inline constexpr std::string_view draft_revision_header = "Draft-Revision";

// Sets the header on the call's response options (once).
void set_draft_revision(common::contracts::Context& context, std::string_view revision);
// The response options' revision, if set.
std::optional<std::string> draft_revision_set(const common::contracts::Context& context);
// The revision the request sent; none when absent or empty.
std::optional<std::string> shown_draft_revision(const common::contracts::Context& context);

// The page's publish attempt (header Publish-Attempt): a random text the page holds, sent with its
// submits; empty when the call sent none.
inline constexpr std::string_view publish_attempt_header = "Publish-Attempt";
std::string publish_attempt(const common::contracts::Context& context);

}  // namespace server::next::ssr_context
