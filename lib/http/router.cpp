/*
 * Keeps routes sorted from most to least specific template and answers a request from the first
 * template that matches its path. add() parses a template into segments and insert() puts the
 * route in its sorted place; the call operator relies on that order to stop early. Layers are
 * applied by replacing each route's handler with a wrapped one, so dispatch knows nothing of them.
 */
#include "lib/http/router.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each escape becomes one byte: in "%2F" the digits are 2 and 15, and 2 * 16 + 15 is 47, a slash.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the escape is at 1 and index 3 is past the end, so decoding
    // fails.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// `next` is a reference to the inner handler, so the returned Handler must outlive the awaitable
// it produces. Copies of it share one inner handler.
Handler wrap(Handler handler, Middleware middleware) {
  auto inner = std::make_shared<const Handler>(std::move(handler));
  return [inner, middleware = std::move(middleware)](Request& request) { return middleware(request, *inner); };
}

// "/a/{b}" gives a literal and a parameter. An empty piece counts as a literal too, so "/" has one
// empty segment and "/a/" has two.
std::vector<Router::Segment> Router::parse(std::string_view path) {
  std::vector<Segment> out;
  std::size_t start = path.starts_with('/') ? 1 : 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // Tested before the plain parameter form, which "{*path}" would fit as well, with the name
    // "*path".
    if (piece.size() > 3 && piece.starts_with("{*") && piece.ends_with('}'))
      out.push_back({Segment::Kind::rest, std::string(piece.substr(2, piece.size() - 3))});
    else if (piece.size() > 2 && piece.starts_with('{') && piece.ends_with('}'))
      out.push_back({Segment::Kind::param, std::string(piece.substr(1, piece.size() - 2))});
    else
      out.push_back({Segment::Kind::literal, std::string(piece)});
    start = end + 1;
  }
  return out;
}

bool Router::match(const std::vector<Segment>& segments, std::string_view path,
                   std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    if (seg.kind == Segment::Kind::rest) {
      // "/static/{*path}" matches "/static/" with an empty value, but not "/static", where the
      // position is already past the end.
      if (start > path.size()) return false;
      auto value = percent_decode(path.substr(start));
      if (!value) return false;
      params.emplace_back(seg.text, std::move(*value));
      return true;
    }
    if (start > path.size()) return false;
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (seg.kind == Segment::Kind::literal) {
      // Literals are compared with the raw path, so an escaped letter does not match its plain
      // form.
      if (piece != seg.text) return false;
    } else {
      if (piece.empty()) return false;
      // Decoding comes after the split at slashes, so a "%2F" stays inside its parameter.
      auto value = percent_decode(piece);
      if (!value) return false;
      params.emplace_back(seg.text, std::move(*value));
    }
    start = end + 1;
  }
  // The whole path must be used up: for "/a" the position ends at 3, its size plus 1, while "/a/"
  // still has an empty segment left.
  return start == path.size() + 1;
}

// The order of the values in Segment::Kind is the ranking, so reordering them changes which route
// wins.
bool Router::more_specific(const Route& a, const Route& b) {
  // Templates of which one's kinds begin the other's never match the same path ({*rest} is last),
  // so ordering them by length only keeps the order strict.
  return std::lexicographical_compare(a.segments.begin(), a.segments.end(), b.segments.begin(), b.segments.end(),
                                      [](const Segment& x, const Segment& y) { return x.kind < y.kind; });
}

void Router::insert(Route route) {
  // upper_bound puts a route behind its equals, which keeps them in the order added.
  const auto at = std::upper_bound(routes_.begin(), routes_.end(), route,
                                   [](const Route& a, const Route& b) { return more_specific(a, b); });
  routes_.insert(at, std::move(route));
}

void Router::add(Verb method, std::string path, Handler handler) {
  auto segments = parse(path);
  insert(Route{method, std::move(path), std::move(segments), std::move(handler)});
}

// The fallback is not wrapped.
Router& Router::layer(const Middleware& middleware) {
  for (auto& route : routes_) route.handler = wrap(std::move(route.handler), middleware);
  return *this;
}

// The routes bring the layers they already have; layers added here earlier do not cover them,
// later ones do.
Router& Router::merge(Router&& other) {
  for (auto& route : other.routes_) insert(std::move(route));
  other.routes_.clear();
  return *this;
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
  std::vector<std::pair<std::string, std::string>> params;
  std::string allow;
  const Route* taken = nullptr;  // the first template that matched: only its routes answer
  const Route* get = nullptr;    // its GET route, which also answers HEAD unless it has its own
  std::vector<std::pair<std::string, std::string>> get_params;
  auto allowed = [&allow](Verb method) {
    const auto name = beast_http::to_string(method);
    if (allow.find(std::string(name)) != std::string::npos) return;
    if (!allow.empty()) allow += ",";
    allow.append(name.data(), name.size());
  };
  for (const auto& route : routes_) {
    // Only templates with the same kinds can still answer. If "/a/b" has just a GET route, a POST
    // to it gets 405 even when "/a/{x}" has a POST route.
    if (taken && more_specific(*taken, route)) break;
    if (!match(route.segments, request.path(), params)) continue;
    if (!taken) taken = &route;
    if (route.method == request.method()) {
      request.set_params(std::move(params));
      co_return co_await route.handler(request);
    }
    if (route.method == Verb::get && !get) {
      get = &route;
      // Copied, because the next match() clears `params`.
      get_params = params;
    }
    allowed(route.method);
    if (route.method == Verb::get) allowed(Verb::head);
  }
  // The server sends a HEAD answer's header alone.
  if (get && request.method() == Verb::head) {
    request.set_params(std::move(get_params));
    co_return co_await get->handler(request);
  }
  // Some template matched, but without a route for this method.
  if (!allow.empty()) {
    Response res = text_response(Status::method_not_allowed, "");
    res.set(Field::allow, allow);
    co_return res;
  }
  if (fallback_) co_return co_await fallback_(request);
  co_return text_response(Status::not_found, "Not Found");
}

}  // namespace http
