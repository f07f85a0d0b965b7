#pragma once
// A request body read piece by piece, so that large bodies never have to sit in memory whole.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace http {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to out.size() bytes; 0 means the body has ended.
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> out) = 0;
  // How many bytes of the body are still to come, when the stream knows (a Content-Length within
  // the limit): for a reader to make room once instead of growing.
  virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }

  // Reads the rest of the body; more than `limit` bytes is an error.
  boost::asio::awaitable<Result<std::string>> read_all(std::uint64_t limit);
};

}  // namespace http
