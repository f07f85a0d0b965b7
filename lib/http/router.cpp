#include "lib/http/router.hpp"

namespace http {

void Router::add(Verb method, std::string path, Handler handler) {
  routes_.push_back(Route{method, std::move(path), std::move(handler)});
}

boost::asio::awaitable<Response> Router::operator()(Request& request) const {
  for (const auto& route : routes_)
    if (route.method == request.method() && route.path == request.path()) co_return co_await route.handler(request);
  if (fallback_) co_return co_await fallback_(request);
  co_return text_response(Status::not_found, "Not Found");
}

}  // namespace http
