#pragma once
// A streaming multipart/form-data reader: parts are read one after the other from the body
// stream, their data in pieces, so that memory stays bounded by what the caller keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/body.hpp"

namespace http {

// The boundary parameter of a multipart/form-data Content-Type, or none (another type, no boundary).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// A media type lower-cased without its parameters ("image/webp"), or none when it does not parse.
std::optional<std::string> media_type_essence(std::string_view content_type);

struct PartHeaders {
  std::optional<std::string> name;      // Content-Disposition name
  std::optional<std::string> filename;  // Content-Disposition filename
  std::optional<std::string> content_type;
};

class MultipartReader {
 public:
  MultipartReader(BodyStream& body, std::string_view boundary);

  // Moves to the next part, dropping what is left of the current one; none after the last part.
  boost::asio::awaitable<Result<std::optional<PartHeaders>>> next_part();
  // Data of the current part; 0 at its end.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> out);
  // The rest of the current part's data; more than `limit` bytes is an error.
  boost::asio::awaitable<Result<std::string>> read_all(std::uint64_t limit);

 private:
  enum class State { preamble, after_delimiter, data, done };

  boost::asio::awaitable<Result<bool>> fill();  // false when the body has ended
  boost::asio::awaitable<Result<void>> find_first_delimiter();
  boost::asio::awaitable<Result<bool>> boundary_line();  // false after the closing delimiter
  boost::asio::awaitable<Result<PartHeaders>> headers();
  void compact();

  BodyStream& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buffer_;     // unread bytes start at pos_
  std::size_t pos_ = 0;
  State state_ = State::preamble;
};

}  // namespace http
