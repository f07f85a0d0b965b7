// The geocoder's answers: the first byte picks the search (GeocodeJSON) or the reverse (Nominatim
// JSON) reader, the rest is the body. A hit read carries UTF-8 texts, and only from a body that
// is one JSON document.
#include <boost/json/parse.hpp>

#include "geocode/nominatim.hpp"
#include "lib/utf8/utf8.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

bool one_document(std::string_view body) {
  boost::system::error_code ec;
  (void)boost::json::parse(boost::json::string_view(body.data(), body.size()), ec);
  return !ec;
}

void require_text(const std::optional<std::string>& text) {
  if (text) fuzz::require(utf8::valid(*text), "a geocoder text read is not UTF-8");
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const bool reverse = static_cast<unsigned char>(input[0]) % 2 == 1;
  input.remove_prefix(1);
  if (reverse) {
    auto r = server::geocode::read_reverse_answer(input);
    if (!r) {
      fuzz::require(r.error() == server::geocode::GeocodeError::FailToParseJson, "a reverse answer failed oddly");
      return;
    }
    fuzz::require(one_document(input), "a reverse answer read from a body that is no JSON document");
    for (const auto& text : {std::optional(r->country), std::optional(r->country_code), r->city, r->county})
      require_text(text);
    return;
  }
  auto hits = server::geocode::read_search_answer(input);
  if (!hits) {
    fuzz::require(hits.error() == server::geocode::GeocodeError::FailToParseJson, "a search answer failed oddly");
    return;
  }
  fuzz::require(one_document(input), "a search answer read from a body that is no JSON document");
  for (const auto& hit : *hits)
    for (const auto& text : {std::optional(hit.country), std::optional(hit.name), std::optional(hit.label), hit.city, hit.county})
      require_text(text);
}
