#pragma once
// Routing by method and path template, with layers around groups of routes.
//
//   Router pages;
//   pages.add(Verb::get, "/{lang}/index.html", homepage);   // {name}: one path segment
//   pages.layer(provide_translator);                        // wraps the routes added so far
//   Router app = std::move(pages);
//   app.merge(std::move(other_group));
//   app.add(Verb::get, "/static/{*path}", files);            // {*name}: the rest of the path
//   app.fallback(page_not_found);
//
// Of the templates that match a path, the most specific one takes it, whatever the order in which
// they were added: segment by segment from the left, a literal wins over {name}, {name} over {*rest}.
// A GET route also answers HEAD, unless its template has a HEAD route of its own. A path whose
// template has no route of the request's method is answered 405 with Allow; a path
// that matches nothing goes to the fallback (404 "Not Found" unless set). Parameters are
// percent-decoded once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/server.hpp"

namespace http {

// A layer: runs before the handler and calls `next` to pass the request on, or answers itself.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

class Router {
 public:
  void add(Verb method, std::string path, Handler handler);
  // Wraps every route added so far; a later layer runs before an earlier one.
  Router& layer(const Middleware& middleware);
  // Takes the routes of another router; its fallback is dropped.
  Router& merge(Router&& other);
  void fallback(Handler handler) { fallback_ = std::move(handler); }

  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  struct Segment {
    enum class Kind { literal, param, rest } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    Verb method;
    std::string path;
    std::vector<Segment> segments;
    Handler handler;
  };
  static std::vector<Segment> parse(std::string_view path);
  // Whether a's template is tried before b's: the first segment whose kind differs decides.
  static bool more_specific(const Route& a, const Route& b);
  void insert(Route route);
  static bool match(const std::vector<Segment>& segments, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>& params);

  std::vector<Route> routes_;  // most specific template first; equal ones in the order added
  Handler fallback_;
};

// Wraps one handler in a layer.
Handler wrap(Handler handler, Middleware middleware);

// Percent-decodes once; '+' stays. Fails (nothing) on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace http
