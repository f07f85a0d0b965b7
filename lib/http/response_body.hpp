#pragma once
// The body of a response: text of its own, or bytes shared with a cache (a file held in memory),
// which go out without being copied for each request.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace http {

struct ResponseBody {
  // Read as a string, written only by assignment, which replaces shared bytes: bytes a cache shares
  // are never changed through a response.
  class value_type {
   public:
    value_type() = default;
    value_type(std::string text) : text_(std::move(text)) {}
    value_type& operator=(std::string text) {
      text_ = std::move(text);
      shared_.reset();
      return *this;
    }
    value_type& operator=(const char* text) { return *this = std::string(text); }

    // Sends `bytes` instead of the body's own text, which is dropped.
    void share(std::shared_ptr<const std::string> bytes) {
      text_.clear();
      shared_ = std::move(bytes);
    }
    const std::string& str() const { return shared_ ? *shared_ : text_; }
    operator const std::string&() const { return str(); }
    std::string_view bytes() const { return str(); }
    std::size_t size() const { return str().size(); }
    bool empty() const { return str().empty(); }

    friend bool operator==(const value_type& a, std::string_view b) { return a.bytes() == b; }
    friend std::ostream& operator<<(std::ostream& out, const value_type& body) { return out << body.str(); }

   private:
    std::string text_;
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
