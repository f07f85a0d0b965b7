/*
 * Builds the admin pages as strings and decides who gets in. Sign-in runs through content type,
 * body, form parsing, validation and password check, and the first step that fails answers; only a
 * matching password leads to a new random session id, which is stored before it goes out in the
 * cookie. The gate reads that cookie back and looks the id up in the same store. Expected outcomes
 * such as a wrong password or no session are ordinary responses, while a failing store comes back
 * as an AppError.
 */
#include "admin/pages.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "config/admin_password.hpp"
#include "forms/page_forms.hpp"
#include "lib/http/cookie.hpp"
#include "lib/runtime/blocking.hpp"
#include "repositories/session_key.hpp"
#include "routes/page_shell.hpp"

namespace server::admin {
namespace {


constexpr std::string_view head_meta =
    "<meta charset=\"UTF-8\"><meta http-equiv=\"X-UA-Compatible\" content=\"IE=edge\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">";

constexpr std::string_view content_class = "flex items-center justify-center w-full max-w-full flex-col";
constexpr std::string_view body_class = "flex items-start justify-center h-full bg-gray-50 flex-col";

// Browser libraries of the admin layout, pinned to the exact files their digests were taken from.
struct Pinned {
  std::string_view path;  // under the CDN base
  std::string_view integrity;
};
// Path and digest belong together: a browser refuses a file whose bytes do not match the digest,
// so a new version needs both changed.
constexpr Pinned htmx{"/htmx.org@1.9.9/dist/htmx.min.js",
                      "sha384-QFjmbokDn2DjBjq+fM+8LUIVrAgqcNW2s0PjAxHETgRn9l4fvX31ZxDxvwQnyMOX"};
constexpr Pinned alpine{"/alpinejs@3.17.6/dist/cdn.min.js",
                        "sha384-xIMl+lkjsDN8G/RIDBscY4bn6EwDgUiYfxXAt02gtaARqjJCvekwd9j1fMnY6n5x"};
constexpr Pinned flatpickr_css{"/flatpickr@4.6.13/dist/flatpickr.min.css",
                               "sha384-RkASv+6KfBMW9eknReJIJ6b3UnjKOKC5bOUaNgIY778NFbQ8MtWq9Lr/khUgqtTt"};
constexpr Pinned flatpickr_js{"/flatpickr@4.6.13/dist/flatpickr.min.js",
                              "sha384-5JqMv4L/Xa0hfvtF06qboNdhvuYXUku9ZrhZh3bSk8VXF0A/RuSLHpLsSV9Zqhl6"};

// Writes one src or href attribute with the integrity and CORS attributes that go with it. The
// base comes from configuration and is escaped; the digest is a constant of this file and goes in
// as it is. Without crossorigin a browser could not check the digest of a file from another
// origin.
void pinned_attributes(std::string& out, std::string_view attribute, std::string_view base, const Pinned& p) {
  out += attribute;
  out += "=\"";
  escape_html_into(out, base);
  escape_html_into(out, p.path);
  out += "\" integrity=\"";
  out += p.integrity;
  out += "\" crossorigin=\"anonymous\"";
}

// A 303 makes the browser follow with a GET, even after a POST. As the body is empty, the content
// type is removed.
http::Response see_other(std::string_view location) {
  auto r = http::text_response(http::Status::see_other, "");
  r.erase(http::Field::content_type);
  r.set(http::Field::location, location);
  return r;
}

http::Response rejection_response(const forms::FormRejection& rejection) {
  return http::text_response(static_cast<http::Status>(rejection.status), rejection.display());
}

}  // namespace

// The two arguments are independent: a wrong password passes a message, failed validation passes
// field errors, and a plain visit passes neither. field_errors is read only during the call, so
// the address of a caller's local is enough.
http::Response render_admin_auth_form(std::optional<std::string_view> message,
                                      const forms::ValidationErrors* field_errors) {
  std::string out;
  out.reserve(3072);
  out += "<!DOCTYPE html><html lang=\"en\"><head>";
  out += head_meta;
  out += "<title>Enter password</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head>";
  fmt::format_to(std::back_inserter(out), "<body class=\"{}\"><div id=\"content\" class=\"{}\">", body_class,
                 content_class);
  if (message) {
    out += "<div class=\"error-message text-center mb-4 text-red-500\">";
    escape_html_into(out, *message);
    out += "</div>";
  }
  out += "<form action=\"adm-auth.html\" method=\"post\"><div class=\"w-full max-w-xs mx-auto m-3\">"
         "<input type=\"password\" name=\"password\" placeholder=\"Password\" class=\"flex w-full h-10 px-3 py-2 "
         "text-sm bg-white border rounded-md border-neutral-300 ring-offset-background placeholder:text-neutral-500 "
         "focus:border-neutral-300 focus:outline-hidden focus:ring-2 focus:ring-offset-2 focus:ring-neutral-400 "
         "disabled:cursor-not-allowed disabled:opacity-50\">";
  if (field_errors) {
    out += "<div class=\"field-errors text-red-500 text-sm mt-2\">";
    for (const auto& [field, errors] : field_errors->fields()) {
      out += "<div class=\"mb-2\"><strong>";
      escape_html_into(out, fmt::format("{}:", field));
      out += "</strong>";
      for (const auto& e : errors) {
        out += "<div>";
        // An error without a message still gets a line, with a fixed text.
        escape_html_into(out, e.message ? std::string_view(*e.message) : std::string_view("No message provided"));
        out += "</div>";
      }
      out += "</div>";
    }
    out += "</div>";
  }
  out += "<div class=\"w-full max-w-xs mx-auto m-3 text-right\"><button type=\"submit\" class=\"inline-flex "
         "items-center justify-center px-4 py-2 text-sm font-medium tracking-wide text-white transition-colors "
         "duration-200 bg-green-600 rounded-md hover:bg-green-700 focus:ring-2 focus:ring-offset-2 "
         "focus:ring-green-700 focus:shadow-outline focus:outline-hidden\">Submit</button></div></div></form>"
         "<div></div></div></body></html>";
  return html_response(std::move(out));
}

http::Response admin_auth_page() { return render_admin_auth_form(std::nullopt, nullptr); }

// The last placeholder follows the slash directly: Prod ends in "Path=/; Secure", any other
// environment in "Path=/". No Max-Age or Expires is set, so the browser treats it as a session
// cookie, while the store's age limit ends the login on the server side.
std::string admin_session_cookie(const AdminArea& area, std::string_view session_id) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/{}", area.config.cookie_name, session_id,
                     area.environment == EnvironmentType::Prod ? "; Secure" : "");
}

boost::asio::awaitable<std::expected<http::Response, AppError>> admin_login(http::Request& request,
                                                                           const AdminArea& area) {
  const auto content_type = request.header_value(http::Field::content_type);
  if (auto ok = forms::check_form_content_type(content_type.value_or("")); !ok)
    co_return rejection_response(ok.error());
  auto body = co_await request.read_all(std::numeric_limits<std::uint64_t>::max());
  if (!body) {
    // The cause is told apart by the start of its message, so this text must stay in step with the
    // one the body reader produces.
    const bool too_large = body.error().message.starts_with("request body exceeds");
    co_return rejection_response(forms::FormRejection::body_read_failed(too_large, body.error().message));
  }
  auto form = forms::parse_form<forms::AdminLoginForm>(*body);
  if (!form) co_return rejection_response(form.error());
  // Runs before the costly hash check, so a form that fails validation never reaches the blocking
  // pool.
  if (auto valid = forms::validate(*form); !valid) co_return render_admin_auth_form(std::nullopt, &valid.error());

  // A named callable: g++ 12 miscompiles a capturing lambda made inside a co_await expression.
  auto check = [hash = area.config.password_hash, password = std::move(form->password)] {
    // The password has been moved out of the form into this callable, so form->password must not
    // be read after it.
    return verify_admin_password(hash, password);
  };
  // Argon2 is slow by design; on the pool it does not hold up the thread that runs this coroutine.
  const bool matches = co_await runtime::run_blocking(*area.blocking, std::move(check));
  if (!matches) co_return render_admin_auth_form("Password is incorrect", nullptr);

  // One generator per thread needs no lock. It is declared and used with no co_await in between,
  // since a coroutine may resume on another thread.
  thread_local boost::uuids::random_generator uuids;
  std::string session_id = boost::uuids::to_string(uuids());
  // No cookie is sent until the store has the id; one sent earlier could name a session that the
  // gate does not find.
  if (auto stored = co_await admin_session_create(*area.sessions, session_id); !stored)
    co_return std::unexpected(AppError::repository(std::move(stored.error())));
  auto answer = see_other(fmt::format("/admin/{}", "admin.html"));
  answer.set(http::Field::set_cookie, admin_session_cookie(area, session_id));
  co_return answer;
}

boost::asio::awaitable<std::expected<std::optional<http::Response>, AppError>> require_admin_session(
    const http::RequestHeader& request, const AdminArea& area) {
  const auto to_sign_in = [] { return std::optional<http::Response>(see_other(fmt::format("/{}", "adm-auth.html"))); };
  auto cookie = http::find_cookie(request, area.config.cookie_name);
  // Only a session id can name a session; any other text never reaches the store.
  if (!cookie || !is_canonical_uuid(*cookie)) co_return to_sign_in();
  auto found = co_await admin_session_get(*area.sessions, std::string(*cookie));
  // A store failure is an error and not a redirect, so an outage does not look like a signed-out
  // user.
  if (!found) co_return std::unexpected(AppError::repository(std::move(found.error())));
  if (!*found) co_return to_sign_in();
  co_return std::optional<http::Response>{};
}

http::Response admin_home_page(const AdminArea& area) {
  std::string out;
  out.reserve(3072);
  out += "<!DOCTYPE html><html lang=\"en\"><head>";
  out += head_meta;
  out += "<script ";
  pinned_attributes(out, "src", area.cdn_base, htmx);
  out += "></script><script defer=\"true\" ";
  pinned_attributes(out, "src", area.cdn_base, alpine);
  out += "></script><link rel=\"stylesheet\" ";
  pinned_attributes(out, "href", area.cdn_base, flatpickr_css);
  out += "><script ";
  pinned_attributes(out, "src", area.cdn_base, flatpickr_js);
  out += "></script><title>Welcome home</title><link rel=\"stylesheet\" href=\"/static/style.css\"></head>";
  constexpr std::string_view link_class =
      "inline-flex items-center justify-center h-10 px-4 py-2 text-sm font-medium transition-colors rounded-md "
      "hover:text-neutral-900 focus:outline-hidden disabled:opacity-50 disabled:pointer-events-none bg-background "
      "hover:bg-neutral-100 group w-max";
  // Numbered placeholders let one argument serve twice: {1} styles both outer blocks and {2} both
  // links.
  fmt::format_to(std::back_inserter(out),
                 "<body class=\"{0}\"><div class=\"{1}\"><div><ul><li>"
                 "<a href=\"/admin/blocked-users\" class=\"{2}\">Blocked Users</a>"
                 "<a href=\"/admin/hobby-to-verify\" class=\"{2}\">Hobby To Verify</a>"
                 "</li></ul></div></div><div id=\"content\" class=\"{1}\">"
                 "<div class=\"w-auto flex flex-col text-center p-2 capitalize font-bold m-3\"><h1>Welcome home</h1>"
                 "</div><div></div></div></body></html>",
                 body_class, content_class, link_class);
  return html_response(std::move(out));
}

}  // namespace server::admin
