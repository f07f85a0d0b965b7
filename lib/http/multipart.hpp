#pragma once
// A streaming multipart/form-data reader: parts are read one after the other from the body
// stream, their data in pieces, so that memory stays bounded by what the caller keeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  MultipartReader(const MultipartReader&) = delete;  // the searcher points into delimiter_
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, dropping what is left of the current one; none after the last part.
  boost::asio::awaitable<Result<std::optional<PartHeaders>>> next_part();
  // Data of the current part; 0 at its end.
  boost::asio::awaitable<Result<std::size_t>> read(std::span<char> out);
  // The rest of the current part's data; more than `limit` bytes is an error.
  boost::asio::awaitable<Result<std::string>> read_all(std::uint64_t limit);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_all_bytes(std::uint64_t limit);

 private:
  enum class State { preamble, after_delimiter, data, done };

  boost::asio::awaitable<Result<bool>> fill();  // false when the body has ended
  boost::asio::awaitable<Result<void>> find_first_delimiter();
  boost::asio::awaitable<Result<bool>> boundary_line();  // false after the closing delimiter
  boost::asio::awaitable<Result<PartHeaders>> headers();
  // The next piece of the current part's data, at most `max` bytes, taken from the buffer (valid
  // until the next call); empty at the part's end.
  boost::asio::awaitable<Result<std::string_view>> data(std::size_t max);
  template <class Bytes>
  boost::asio::awaitable<Result<Bytes>> read_rest(std::uint64_t limit);
  std::optional<std::size_t> find_delimiter();
  std::string_view unread() const { return {buffer_.get() + pos_, size_ - pos_}; }

  BodyStream& body_;
  std::string delimiter_;  // CRLF "--" boundary
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  std::unique_ptr<char[]> buffer_;  // unread bytes are [pos_, size_)
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  std::size_t clear_ = 0;  // unread bytes known to start no delimiter
  State state_ = State::preamble;
};

}  // namespace http
