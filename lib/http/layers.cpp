#include "lib/http/layers.hpp"

#include <boost/lexical_cast.hpp>

namespace http {

Middleware body_limit(std::uint64_t bytes) {
  return [bytes](Request& request, const Handler& next) -> boost::asio::awaitable<Response> {
    if (auto length = request.header_value(Field::content_length)) {
      std::uint64_t declared = 0;
      // Beast has already refused a malformed length; a huge one is over any limit.
      if (!boost::conversion::try_lexical_convert(std::string(*length), declared) || declared > bytes)
        co_return text_response(Status::payload_too_large, "length limit exceeded");
    }
    request.set_body_limit(bytes);
    co_return co_await next(request);
  };
}

}  // namespace http
