#pragma once
// The body of a response: text of its own, used as a std::string, or bytes shared with a cache
// (a file held in memory), which go out without being copied for each request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace http {

struct ResponseBody {
  class value_type : public std::string {
   public:
    value_type() = default;
    value_type(std::string text) : std::string(std::move(text)) {}
    value_type(const value_type&) = default;
    value_type(value_type&&) noexcept = default;
    value_type& operator=(const value_type&) = default;
    value_type& operator=(value_type&&) noexcept = default;
    // Any text given replaces shared bytes.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, value_type>) value_type& operator=(T&& text) {
      std::string::operator=(std::forward<T>(text));
      shared_.reset();
      return *this;
    }

    // Sends `bytes` instead of the body's own text, which is dropped.
    void share(std::shared_ptr<const std::string> bytes) {
      std::string::clear();
      shared_ = std::move(bytes);
    }
    std::string_view bytes() const { return shared_ ? std::string_view(*shared_) : std::string_view(*this); }

   private:
    std::shared_ptr<const std::string> shared_;
  };

  static std::uint64_t size(const value_type& body) { return body.bytes().size(); }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(boost::beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      const std::string_view bytes = body_.bytes();
      return {{const_buffers_type(bytes.data(), bytes.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

}  // namespace http
