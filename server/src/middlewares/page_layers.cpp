#include "middlewares/page_layers.hpp"

#include <fmt/format.h>

#include "forms/urlencoded.hpp"

namespace server {
namespace {

using http::Handler;
using http::Request;
using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

std::string_view first_segment(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  path.remove_prefix(slash + 1);
  return path.substr(0, path.find('/'));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Place> place_of(const ip2location::Record& r) {
  if (!r.country_short || *r.country_short == "-" || !r.latitude || !r.longitude) return std::nullopt;
  Place p;
  p.country_code = *r.country_short;
  p.country_name = r.country_long.value_or("");
  if (r.region && *r.region != "-" && !r.region->empty()) p.region = *r.region;
  if (r.city && *r.city != "-" && !r.city->empty()) p.city = *r.city;
  p.latitude = *r.latitude;
  p.longitude = *r.longitude;
  return p;
}

std::string preferred_language(std::optional<std::string_view> header, const LanguageSet& languages) {
  if (!header || !visible_ascii(*header)) return languages.default_code;
  std::string_view rest = *header;
  for (;;) {
    const auto comma = rest.find(',');
    std::string_view piece = trim(rest.substr(0, comma));
    piece = piece.substr(0, piece.find(';'));
    std::string candidate(piece);
    for (char& c : candidate)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& code : languages.codes)
      if (code == candidate) return code;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return languages.default_code;
}

std::vector<LanguageLink> build_language_links(std::string_view path,
                                               const std::vector<std::pair<std::string, std::string>>& query,
                                               const std::vector<std::string>& languages) {
  const auto slash = path.rfind('/');
  PageUrl url;
  url.form = PageUrl::Plain{std::string(slash == std::string_view::npos ? path : path.substr(slash + 1))};
  url.query = query;
  std::vector<LanguageLink> links;
  links.reserve(languages.size());
  for (const auto& code : languages) {
    PageUrl copy = url;
    copy.set_language(code);
    links.push_back({code, std::move(copy)});
  }
  return links;
}

http::Middleware provide_translator(ServerAppState state) {
  return [state = std::move(state)](Request& request, const Handler& next) -> Awaitable {
    const std::string_view seg = first_segment(request.path());
    if (seg.size() == 2 && seg[0] >= 'a' && seg[0] <= 'z' && seg[1] >= 'a' && seg[1] <= 'z')
      if (auto it = state.translators->find(std::string(seg)); it != state.translators->end())
        request.extensions().insert<TranslatorHandle>(it->second);
    co_return co_await next(request);
  };
}

http::Middleware provide_client_location(ServerAppState state) {
  return [state = std::move(state)](Request& request, const Handler& next) -> Awaitable {
    auto location = std::make_shared<ClientLocation>();
    const auto value = request.header_value(state.config->client_ip_header_config);
    if (value && visible_ascii(*value))
      if (auto record = co_await state.ip_location->lookup(*value)) location->place = place_of(*record);
    request.extensions().insert<std::shared_ptr<const ClientLocation>>(std::move(location));
    co_return co_await next(request);
  };
}

http::Middleware redirect_to_preferred_language(ServerAppState state) {
  return [state = std::move(state)](Request& request, const Handler& next) -> Awaitable {
    if (request.extensions().get<TranslatorHandle>()) co_return co_await next(request);
    const std::string lang = preferred_language(request.header_value(http::Field::accept_language), *state.languages);
    Response res{http::Status::see_other, 11};
    res.set(http::Field::location, fmt::format("/{}", lang));
    co_return res;
  };
}

http::Middleware provide_view_context(ServerAppState state) {
  return [state = std::move(state)](Request& request, const Handler& next) -> Awaitable {
    const auto* translator = request.extensions().get<TranslatorHandle>();
    if (!translator) co_return http::text_response(http::Status::internal_server_error, "Missing request extension");
    auto view = std::make_shared<ViewContext>();
    view->auth_status_url = fmt::format("/{}/auth-status.html", (*translator)->language_code());
    const std::string_view target = request.target();
    const auto q = target.find('?');
    const auto query = forms::parse_urlencoded(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));

    std::optional<PageUrl> located;
    const auto* location = request.extensions().get<std::shared_ptr<const ClientLocation>>();
    if (location && *location && (*location)->place) {
      const add_offer::Location place = add_offer::location_from_client_location(*(*location)->place);
      if (auto url = add_offer::add_offer_location_route(place, "")) {
        url->push_query("location", add_offer::encode_location_param(place));
        for (const auto& pair : query)
          if (pair.first != "location") url->query.push_back(pair);
        located = std::move(*url);
      }
    }
    if (located) {
      view->language_links.reserve(state.languages->codes.size());
      for (const auto& code : state.languages->codes) {
        PageUrl copy = *located;
        copy.set_language(code);
        view->language_links.push_back({code, std::move(copy)});
      }
    } else {
      view->language_links = build_language_links(request.path(), query, state.languages->codes);
    }
    view->publishable_key = state.config->clerk_config.publishable_key;
    view->library_base = state.config->asset_config.library_base;
    request.extensions().insert<std::shared_ptr<const ViewContext>>(std::move(view));
    co_return co_await next(request);
  };
}

http::Middleware provide_htmx_request_info() {
  return [](Request& request, const Handler& next) -> Awaitable {
    request.extensions().insert(HtmxRequestInfo{request.header_value("HX-Request").has_value()});
    co_return co_await next(request);
  };
}

void apply_common_page_layers(http::Router& group, const ServerAppState& state) {
  // A later layer runs first.
  group.layer(provide_view_context(state));
  group.layer(redirect_to_preferred_language(state));
  group.layer(provide_client_location(state));
  group.layer(provide_translator(state));
}

}  // namespace server
