#pragma once
// Exact-path routing by method, with a fallback for everything else (404 unless set).
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/server.hpp"

namespace http {

class Router {
 public:
  void add(Verb method, std::string path, Handler handler);
  void fallback(Handler handler) { fallback_ = std::move(handler); }

  boost::asio::awaitable<Response> operator()(Request& request) const;

 private:
  struct Route {
    Verb method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace http
