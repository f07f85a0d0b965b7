// The URL-encoded page forms: the first line is the Content-Type, the rest the body.
#include <string>

#include "forms/page_forms.hpp"
#include "lib/utf8/utf8.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

using namespace server::forms;

// Feeds one input to the urlencoded decoder and then to three page forms, each reading the same
// body under the same content type. A form is parsed only once the content type passes, and
// validated only once it parsed and its fields proved UTF-8. A refusal is no finding, but its
// display and debug texts are still built.
template <class R>
void read_and_validate(std::string_view content_type, std::string_view body) {
  auto type = check_form_content_type(content_type);
  auto record = type ? parse_form<R>(body) : std::unexpected(type.error());
  if (!record) {
    (void)record.error().display();
    (void)record.error().debug();
    return;
  }
  for (const auto& f : FormSchema<R>::fields)
    fuzz::require(utf8::valid((*record).*(f.member)), "a page form field is not UTF-8");
  if (auto ok = validate(*record); !ok) {
    (void)ok.error().display();
    (void)ok.error().debug();
  }
}

}  // namespace

void fuzz_one(std::string_view input) {
  const auto eol = input.find('\n');
  const std::string_view content_type = eol == std::string_view::npos ? std::string_view{} : input.substr(0, eol);
  // Without a line feed the whole input is body and the content type is empty.
  const std::string_view body = eol == std::string_view::npos ? input : input.substr(eol + 1);
  for (const auto& [key, value] : parse_urlencoded(body))
    fuzz::require(utf8::valid(key) && utf8::valid(value), "a decoded pair is not UTF-8");
  read_and_validate<AdminLoginForm>(content_type, body);
  read_and_validate<GeoSearchForm>(content_type, body);
  read_and_validate<HobbySearchForm>(content_type, body);
}
