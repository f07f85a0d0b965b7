/*
 * Prepares each page request before its handler runs: it picks the translator, places the client
 * by address, redirects requests that name no known language, and builds the view context with its
 * language links. The layers pass results on through the request's extensions, so a later one
 * depends on what an earlier one inserted. Places and view contexts are costly to make and are
 * kept in thread-local memos, which need no locks but must be fetched anew after any wait.
 * client_point_locator uses the same address look-up outside the layer chain.
 */
#include "middlewares/page_layers.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "middlewares/location.hpp"
#include "forms/urlencoded.hpp"

namespace server {
namespace {

using http::Handler;
using http::Request;
using http::Response;
using Awaitable = boost::asio::awaitable<Response>;

// The bytes are read as unsigned so that those from 0x80 up fail the upper bound; as signed chars
// they could be negative. An empty text passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

// Both "/en/home.html" and "/en" give "en". A path with no slash gives an empty view, as does "/".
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

// What a layer made for one key, kept by each thread up to a bound. Client-chosen keys could
// grow it without end; starting afresh when it is full keeps the hot ones coming back.
template <class Value>
class BoundedMemo {
 public:
  explicit BoundedMemo(std::size_t limit) : limit_(limit) {}

  // The pointer is good until a put empties the map, so callers copy the shared pointer out at
  // once.
  const Value* find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }

  void put(std::string_view key, Value value) {
    // The size is tested before inserting, so the map never holds more than limit_ entries.
    // Emplace leaves an existing entry in place, which suits two requests that looked up the same
    // key at the same time.
    if (entries_.size() >= limit_) entries_.clear();
    entries_.emplace(std::string(key), std::move(value));
  }

 private:
  // The transparent hash, together with std::equal_to<>, lets find take a string_view without
  // building a string for every look-up.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::size_t limit_;
  std::unordered_map<std::string, Value, Hash, std::equal_to<>> entries_;
};

// Each layer made by the functions below has a number of its own in the keys of the memos, so
// that two servers in one process (with their own databases and settings) never share entries.
std::uint64_t next_layer_instance() {
  // The counter is atomic so that layers made on different threads still get different numbers.
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

// Appends the length, then the text: keys made of several texts cannot run into each other.
void key_field(std::string& key, std::string_view v) {
  // With lengths in front, "ab" and "c" give 2,ab,1,c while "a" and "bc" give 1,a,2,bc; joined
  // bare, both would be "abc". The raw bytes of the size are fine because keys never leave the
  // process.
  const auto size = static_cast<std::uint32_t>(v.size());
  key.append(reinterpret_cast<const char*>(&size), sizeof size);
  key.append(v);
}

// The number has a fixed width, so it needs no length in front of it.
void key_instance(std::string& key, std::uint64_t instance) {
  key.append(reinterpret_cast<const char*>(&instance), sizeof instance);
}

// The IP-location database does not change while the process runs, so a client address gives
// the same place every time; each thread keeps the places of the addresses it saw last.
class ClientLocationCache {
 public:
  static ClientLocationCache& of_this_thread() {
    thread_local ClientLocationCache cache;
    return cache;
  }
  // The key of an address; valid until the next call on this thread.
  std::string_view key(std::uint64_t instance, std::string_view address) {
    key_.clear();
    key_instance(key_, instance);
    // The address is the last part of the key, so nothing can run into it and it goes in without a
    // length.
    key_.append(address);
    return key_;
  }
  const std::shared_ptr<const ClientLocation>* find(std::string_view key) const { return places_.find(key); }
  void put(std::string_view key, std::shared_ptr<const ClientLocation> place) { places_.put(key, std::move(place)); }

 private:
  std::string key_;
  BoundedMemo<std::shared_ptr<const ClientLocation>> places_{4096};
};

// A view context depends on nothing but the language, the request target and the client's place,
// and building one (the place's slugs and encoded location, then a link per language) costs more
// than the home page it serves. Each thread keeps the ones it made last.
class ViewContextCache {
 public:
  static ViewContextCache& of_this_thread() {
    thread_local ViewContextCache cache;
    return cache;
  }

  // The key of a request; valid until the next call on this thread.
  std::string_view key(std::uint64_t instance, std::string_view language, std::string_view target,
                       const std::optional<Place>& place) {
    key_.clear();
    key_instance(key_, instance);
    field(language);
    field(target);
    // Without a place the key ends after the target. Any place adds further bytes, so the two
    // cases cannot give the same key.
    if (place) {
      field(place->country_code);
      field(place->country_name);
      optional_field(place->region);
      optional_field(place->city);
      char coordinates[2 * sizeof(float)];
      // The bits of the floats are copied, not their text: it is quicker, and any difference in a
      // coordinate gives a different key.
      std::memcpy(coordinates, &place->latitude, sizeof(float));
      std::memcpy(coordinates + sizeof(float), &place->longitude, sizeof(float));
      key_.append(coordinates, sizeof coordinates);
    }
    return key_;
  }

  // Returns a shared pointer of its own, so the view outlives a later clearing of the memo.
  std::shared_ptr<const ViewContext> find(std::string_view key) const {
    const auto* view = views_.find(key);
    return view ? *view : nullptr;
  }
  void put(std::string_view key, std::shared_ptr<const ViewContext> view) { views_.put(key, std::move(view)); }

 private:
  void field(std::string_view v) { key_field(key_, v); }
  void optional_field(const std::optional<std::string>& v) {
    // The leading byte keeps a missing name apart from an empty one, which would otherwise both
    // add no text.
    key_.push_back(v ? '\1' : '\0');
    if (v) field(*v);
  }

  std::string key_;
  BoundedMemo<std::shared_ptr<const ViewContext>> views_{512};
};

}  // namespace

std::optional<Place> place_of(const ip2location::Record& r) {
  // "-" is treated as no value. A record without a country or without both coordinates gives no
  // place at all, while a missing region or city only leaves that member unset.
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

// Entries are tried in the order of the header, with anything after ";" cut off and the weights
// not compared. For "de, ES;q=0.8" and the codes en and es the answer is es. The comparison is
// exact after lower-casing, so the codes must be lower case themselves.
std::string preferred_language(std::optional<std::string_view> header, const LanguageSet& languages) {
  if (!header || !visible_ascii(*header)) return languages.default_code;
  std::string_view rest = *header;
  for (;;) {
    const auto comma = rest.find(',');
    // On the last entry comma is npos, and substr then takes all that remains; the loop ends after
    // that entry has been tried.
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
  // Only the last segment is kept, so "/en/spain/madrid/list.html" links to "list.html" in each
  // language, and a path ending in "/" gives an empty page name.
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
    // The shape test comes first so that paths of other kinds cost no string and no map look-up.
    // When nothing matches, no handle is inserted, and redirect_to_preferred_language takes that
    // as its sign to act.
    if (seg.size() == 2 && seg[0] >= 'a' && seg[0] <= 'z' && seg[1] >= 'a' && seg[1] <= 'z')
      if (auto it = state.translators->find(std::string(seg)); it != state.translators->end())
        request.extensions().insert<TranslatorHandle>(it->second);
    co_return co_await next(request);
  };
}

namespace {

// The client's place when no lookup is needed: nowhere without a usable address header, or the
// place this thread remembers for the address. Else null, and `address` is what to look up.
std::shared_ptr<const ClientLocation> remembered_location(const ServerAppState& state, std::uint64_t instance,
                                                          const Request& request, std::string_view& address) {
  // One empty object serves all requests without a usable header. It is not null, so callers can
  // tell "nowhere" from "still to be looked up".
  static const auto nowhere = std::make_shared<const ClientLocation>();
  const auto value = request.header_value(state.config->client_ip_header_config);
  if (!value || !visible_ascii(*value)) return nowhere;
  auto& cache = ClientLocationCache::of_this_thread();
  if (const auto* known = cache.find(cache.key(instance, *value))) return *known;
  // The address is handed on as a view, so the request's header must stay as it is until the
  // look-up has finished.
  address = *value;
  return nullptr;
}

boost::asio::awaitable<std::shared_ptr<const ClientLocation>> look_up_location(const ServerAppState& state,
                                                                               std::uint64_t instance,
                                                                               std::string_view address) {
  auto found = std::make_shared<ClientLocation>();
  // A look-up without a record, or with one that place_of turns down, still gives an entry, only
  // with no place in it. That answer is remembered too, so the address is not asked about again
  // while the entry lasts.
  if (auto record = co_await state.ip_location->lookup(address)) found->place = place_of(*record);
  // After the wait this may be another thread: its own cache takes the entry.
  auto& here = ClientLocationCache::of_this_thread();
  // The key is built again here because it lives in a per-thread buffer, which other requests may
  // have overwritten during the wait.
  here.put(here.key(instance, address), found);
  co_return found;
}

// The database stores single-precision coordinates: their shortest decimal form is the one the
// ranges were written with, and what a double should carry.
std::optional<double> coordinate(float v, float bound) {
  // Written as a negated range so that NaN, which fails every comparison, is turned down as well.
  if (!(v >= -bound && v <= bound)) return std::nullopt;
  char text[32];
  // A float holding 40.4168 would widen directly to about 40.4168015. Going through its shortest
  // text gives the double nearest to 40.4168 instead.
  const auto written = std::to_chars(text, text + sizeof text, v);
  double out = 0;
  std::from_chars(text, written.ptr, out);
  return out;
}

}  // namespace

http::Middleware provide_client_location(ServerAppState state) {
  // The instance number is drawn once, when the layer is made, so all requests through this layer
  // share entries. The coroutine uses the lambda's captures, so the middleware object must outlive
  // every request running in it.
  return [state = std::move(state), instance = next_layer_instance()](Request& request, const Handler& next) -> Awaitable {
    std::string_view address;
    std::shared_ptr<const ClientLocation> location = remembered_location(state, instance, request, address);
    if (!location) location = co_await look_up_location(state, instance, address);
    // A location is inserted in every case, if need be one without a place, so later layers need
    // not know how it was found.
    request.extensions().insert<std::shared_ptr<const ClientLocation>>(std::move(location));
    co_return co_await next(request);
  };
}

std::function<boost::asio::awaitable<std::optional<common::GeoPoint>>(const http::Request&)> client_point_locator(
    ServerAppState state) {
  // It draws a number of its own and so keeps separate entries from provide_client_location, even
  // for the same address.
  return [state = std::move(state), instance = next_layer_instance()](
             const Request& request) -> boost::asio::awaitable<std::optional<common::GeoPoint>> {
    std::string_view address;
    std::shared_ptr<const ClientLocation> location = remembered_location(state, instance, request, address);
    if (!location) location = co_await look_up_location(state, instance, address);
    if (!location->place) co_return std::nullopt;
    // A coordinate outside its range, 90 for latitude and 180 for longitude, makes the whole point
    // absent, not just that half.
    const auto lat = coordinate(location->place->latitude, 90), lng = coordinate(location->place->longitude, 180);
    if (!lat || !lng) co_return std::nullopt;
    co_return common::GeoPoint{*lat, *lng};
  };
}

// The first segment is replaced whatever it was: "/xx/team.html?a=1" becomes "/es/team.html?a=1"
// for es. With nothing after the first segment, as in "/" or "/xx", the page is index.html. The
// query keeps its own "?", so the format adds none.
std::string same_page_in(std::string_view language, std::string_view target) {
  const auto q = target.find('?');
  std::string_view path = target.substr(0, q), query = q == std::string_view::npos ? std::string_view() : target.substr(q);
  if (path.starts_with('/')) path.remove_prefix(1);
  const auto slash = path.find('/');
  std::string_view page = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  if (page.empty()) page = "index.html";
  return fmt::format("/{}/{}{}", language, page, query);
}

http::Middleware redirect_to_preferred_language(ServerAppState state) {
  return [state = std::move(state)](Request& request, const Handler& next) -> Awaitable {
    // An inserted translator means the path already names a served language. The check relies on
    // provide_translator having run before this layer.
    if (request.extensions().get<TranslatorHandle>()) co_return co_await next(request);
    const std::string lang = preferred_language(request.header_value(http::Field::accept_language), *state.languages);
    Response res{http::Status::see_other, 11};
    res.set(http::Field::location, same_page_in(lang, request.target()));
    co_return res;
  };
}

namespace {

std::shared_ptr<const ViewContext> build_view_context(const ServerAppState& state, std::string_view language,
                                                      std::string_view path, std::string_view target,
                                                      const std::optional<Place>& place) {
  auto view = std::make_shared<ViewContext>();
  view->auth_status_url = fmt::format("/{}/auth-status.html", language);
  const auto q = target.find('?');
  const auto query = forms::parse_urlencoded(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));

  std::optional<PageUrl> located;
  if (place) {
    const add_offer::Location location = add_offer::location_from_client_location(*place);
    // The empty page name makes the located links point at the place itself, not at the page being
    // viewed. A place with neither region nor city gives no route and leaves located empty.
    if (auto url = add_offer::add_offer_location_route(location, "")) {
      url->push_query("location", add_offer::encode_location_param(location));
      // The request's other parameters follow in their order, but its own location is dropped: the
      // freshly encoded one is already in the query, and there must not be two.
      for (const auto& pair : query)
        if (pair.first != "location") url->query.push_back(pair);
      located = std::move(*url);
    }
  }
  if (located) {
    view->language_links.reserve(state.languages->codes.size());
    for (const auto& code : state.languages->codes) {
      // Each language gets a copy, since set_language changes the URL it is called on.
      PageUrl copy = *located;
      copy.set_language(code);
      view->language_links.push_back({code, std::move(copy)});
    }
  } else {
    // Without a located form the links keep the current page and its whole query, including any
    // location parameter.
    view->language_links = build_language_links(path, query, state.languages->codes);
  }
  view->publishable_key = state.config->clerk_config.publishable_key;
  view->library_base = state.config->asset_config.library_base;
  view->assets = state.shell_assets;
  return view;
}

}  // namespace

http::Middleware provide_view_context(ServerAppState state) {
  return [state = std::move(state), instance = next_layer_instance()](Request& request, const Handler& next) -> Awaitable {
    const auto* translator = request.extensions().get<TranslatorHandle>();
    if (!translator) co_return http::text_response(http::Status::internal_server_error, "Missing request extension");
    const auto* location = request.extensions().get<std::shared_ptr<const ClientLocation>>();
    // It is static so that the reference below can bind to it or to the stored place without
    // copying either.
    static const std::optional<Place> nowhere;
    const std::optional<Place>& place = location && *location ? (*location)->place : nowhere;
    const std::string_view language = (*translator)->language_code();

    auto& cache = ViewContextCache::of_this_thread();
    // The key points into this thread's buffer. It is still good at the put because nothing
    // between here and there waits or asks for another key; a co_await added in between would
    // break that.
    const std::string_view key = cache.key(instance, language, request.target(), place);
    auto view = cache.find(key);
    if (!view) {
      view = build_view_context(state, language, request.path(), request.target(), place);
      cache.put(key, view);
    }
    request.extensions().insert<std::shared_ptr<const ViewContext>>(std::move(view));
    co_return co_await next(request);
  };
}

http::Middleware provide_htmx_request_info() {
  return [](Request& request, const Handler& next) -> Awaitable {
    // The presence of the header decides; its value is not looked at.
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
