/*
 * Serves the steps of signing in: a popup page that mounts the provider's form, a small fragment
 * with a log-in or log-out button, and the call that stores the login time. The two pages are
 * built as strings and can't fail with an AppError, while the recording call awaits the repository
 * and passes its errors on. The popup reports back to its opener through popupDone, so the opening
 * window must define that function.
 */
#include "routes/sign_in.hpp"

#include <fmt/format.h>

#include <chrono>

#include "common/server_functions/auth.hpp"
#include "routes/page_shell.hpp"

namespace server::routes {
namespace {

// Runs on load: in the popup, hands a signed-in session to the opener and closes, or mounts the
// provider's sign-in form coming back to this page.
constexpr std::string_view popup_script = R"(<script>
function app() {
  const el = document.getElementById("app");
  if (window.name === "popup") {
    if (Clerk.user) {
      window.opener.popupDone(Clerk);
      window.close();
    } else {
      const div = document.createElement("div");
      el.replaceChildren(div);
      Clerk.mountSignIn(div, { redirectUrl: window.location });
    }
  } else {
    el.textContent = "NoOp";
  }
}
window.addEventListener("load", async () => {
  await Clerk.load({ localization: window.CLERK_L10N });
  app();
});
</script>)";

}  // namespace

http::Response auth_clerk_page(std::string_view language_code, std::string_view publishable_key,
                               std::string_view sign_in_script) {
  std::string out;
  out.reserve(2048);
  out += "<!DOCTYPE html><html lang=\"";
  escape_html_into(out, language_code);
  out += "\"><head><meta charset=\"UTF-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\"><title>Auth</title>";
  if (language_code != "en") {
    out += "<script src=\"";
    // The finished path is escaped as a whole, so the language code needs no escaping of its own.
    escape_html_into(out, fmt::format("/static/clerk_l10n_{}.js", language_code));
    out += "\"></script>";
  }
  out += "<script async=\"true\" crossorigin=\"anonymous\" data-clerk-publishable-key=\"";
  escape_html_into(out, publishable_key);
  out += "\" src=\"";
  escape_html_into(out, sign_in_script);
  out += "\" type=\"text/javascript\"></script><script src=\"/static/auth.js\"></script></head>"
         "<body style=\"display: flex; justify-content: center; padding-top: 4rem;\">";
  // The script stands before the div it fills. That works because it looks up "app" on the load
  // event, when the body is parsed and the async provider script has been loaded.
  out += popup_script;
  out += "<div id=\"app\"></div></body></html>";
  return html_response(std::move(out));
}

// The buttons call handlers of the Alpine component around them, so the fragment works only inside
// one that defines onClickSignOut and onClickSignIn.
http::Response auth_status(const middlewares::OptionalUser& user, const localization::FluentTranslator& translator) {
  std::string out;
  if (user.user) {
    out += "<span id=\"logout\"><button @click.prevent=\"onClickSignOut($root)\">";
    translator.translate_into(out, "logout", escape_html_into);
  } else {
    out += "<span id=\"login\"><button @click.prevent=\"onClickSignIn($root)\">";
    translator.translate_into(out, "login", escape_html_into);
  }
  out += "</button></span>";
  return html_response(std::move(out));
}

boost::asio::awaitable<std::expected<http::Response, AppError>> logged_in(const common::User& user,
                                                                          const UserRepository& users) {
  // Taken before the lookup, so time spent waiting for the database doesn't shift it. PostgreSQL
  // timestamps hold microseconds, and the clock may be finer.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  auto found = co_await users.user_find_by_id(user.user_id);
  if (!found) co_return std::unexpected(AppError::repository(std::move(found.error())));
  // Two layers: the check above handles a failed query, while an empty optional here means that
  // the user has no row yet.
  if (auto row = std::move(*found)) {
    // Nothing else in the row changes, so a name changed at the provider is not taken over by a
    // later sign-in.
    row->last_log_in = now;
    auto updated = co_await users.user_update(*row);
    if (!updated) co_return std::unexpected(AppError::repository(std::move(updated.error())));
  } else {
    // The values are positional and must follow the field order of UserRow.
    queries::UserRow fresh{user.user_id,
                           user.first_name,
                           user.last_name,
                           now,
                           common::server_functions::auth::user_display_name(user),
                           false,
                           user.username,
                           std::nullopt};
    auto inserted = co_await users.user_insert(fresh);
    // Two first sign-ins at once both find no row; the later insert meets the earlier one's row.
    if (!inserted) {
      // Each test guards the next: the error may be of another type or have no database source.
      // Only a unique violation counts as recorded, and the request then answers "Ok" with the
      // other request's row in place. Any other failure is returned.
      const auto* db = inserted.error()->as<DbRepositoryError>();
      const bool recorded = db && db->database_source() && db->database_source()->is_sqlstate(pg::unique_violation);
      if (!recorded) co_return std::unexpected(AppError::repository(std::move(inserted.error())));
    }
  }
  co_return http::text_response(http::Status::ok, "Ok");
}

}  // namespace server::routes
