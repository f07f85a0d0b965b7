/*
 * Splits a multipart/form-data body into parts while it is still arriving, through one fixed
 * buffer. Each call to next_part() finishes the current part, passes the delimiter, checks the
 * boundary line and parses the part's headers; data() then hands out the part's bytes until it
 * meets the next delimiter. The position, the count of clear bytes and the state are shared by
 * these steps, and clear_ counts from pos_, so both must change together. Pieces point into the
 * buffer and are overwritten by later reads, so read() and read_rest() copy them out at once.
 */
#include "lib/http/multipart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <cstring>

namespace http {
namespace asio = boost::asio;
using asio::awaitable;

namespace {

// Counts the header lines with their CRLFs, but not the blank line that ends the block.
constexpr std::size_t max_header_bytes = 16 * 1024;

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes the leading token characters off the front of `s` and returns them as a view of the same
// storage. An empty result means that `s` did not start with a token, which callers must check.
std::string_view token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Parameters after a value: ; name=token or ; name="quoted". Returns false on malformed input.
template <class F>
bool parameters(std::string_view s, F&& on_param) {
  for (;;) {
    s = trim(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    s = trim(s);
    // A trailing semicolon with nothing after it is accepted.
    if (s.empty()) return true;
    std::string_view name = token(s);
    if (name.empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < s.size(); ++i) {
        // A backslash makes the next character plain data, so "a\"b" yields a"b and the inner
        // quote does not close the string.
        if (s[i] == '\\' && i + 1 < s.size()) {
          value.push_back(s[++i]);
        } else if (s[i] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(s[i]);
        }
      }
      if (!closed) return false;
      // `i` stands on the closing quote, so one more character goes: for "ab" with its quotes, i
      // is 3 and 4 characters are removed.
      s.remove_prefix(i + 1);
    } else {
      std::string_view v = token(s);
      if (v.empty()) return false;
      value.assign(v);
    }
    // Names are lower-cased so that callers can compare them directly; values keep their case.
    // Parameters before a malformed one have already been reported when false is returned.
    on_param(lower(name), std::move(value));
  }
}

}  // namespace

// Parameters are parsed only to reject malformed ones: "Image/WebP; q=1" gives "image/webp", while
// "image/webp x" gives nothing.
std::optional<std::string> media_type_essence(std::string_view content_type) {
  std::string_view s = trim(content_type);
  std::string_view type = token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  std::string_view subtype = token(s);
  if (subtype.empty()) return std::nullopt;
  if (!parameters(s, [](std::string, std::string) {})) return std::nullopt;
  return lower(type) + "/" + lower(subtype);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto essence = media_type_essence(content_type);
  if (!essence || *essence != "multipart/form-data") return std::nullopt;
  std::string_view s = trim(content_type);
  std::size_t semicolon = s.find(';');
  // Neither type nor subtype can contain a semicolon, so the first one starts the parameters. They
  // parsed without error in media_type_essence, which is why the result of the second pass is not
  // looked at.
  s = semicolon == std::string_view::npos ? std::string_view{} : s.substr(semicolon);
  std::optional<std::string> boundary;
  parameters(s, [&](std::string name, std::string value) {
    if (name == "boundary" && !boundary) boundary = std::move(value);
  });
  // A boundary is 1 to 70 characters.
  if (!boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  return boundary;
}

// Large enough for a header block at its bound and a body's read of 64 KiB or so.
constexpr std::size_t buffer_bytes = 80 * 1024;
// headers() may hold a full block and its blank line before it gives up, and boundary_line() a
// little over 256 bytes. The buffer must have room beyond that, or fill() would fail first.
static_assert(buffer_bytes > max_header_bytes + 2 + 256);

MultipartReader::MultipartReader(BodyStream& body, std::string_view boundary)
    : body_(body),
      delimiter_(fmt::format("\r\n--{}", boundary)),
      searcher_(delimiter_.begin(), delimiter_.end()),
      buffer_(new char[buffer_bytes]) {
  // The first delimiter may open the body without a CRLF before it.
  std::memcpy(buffer_.get(), "\r\n", 2);
  size_ = 2;
}

// Moves the unread bytes to the front and reads behind them, which invalidates every view into the
// buffer. clear_ stays right because it is relative to pos_.
awaitable<Result<bool>> MultipartReader::fill() {
  if (pos_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + pos_, size_ - pos_);
    size_ -= pos_;
    pos_ = 0;
  }
  // Every state keeps far less than the buffer unread.
  if (size_ == buffer_bytes) co_return std::unexpected(Error{"multipart reader buffer is full"});
  // The span is never empty here; a read into an empty one could return 0 and pass for the end of
  // the body.
  auto n = co_await body_.read_some(std::span<char>(buffer_.get() + size_, buffer_bytes - size_));
  if (!n) co_return std::unexpected(n.error());
  size_ += *n;
  co_return *n > 0;
}

// Searches the unread bytes not yet known to be clear; the bytes before a delimiter, or all but
// the last few that could start one, are clear from then on, so that no byte is searched twice.
std::optional<std::size_t> MultipartReader::find_delimiter() {
  const char* begin = buffer_.get() + pos_;
  const char* end = buffer_.get() + size_;
  const char* at = std::get<0>(searcher_(begin + clear_, end));
  if (at != end) {
    // The next search starts on the delimiter itself and finds it again at once, so data() can
    // first hand out the bytes before it.
    clear_ = static_cast<std::size_t>(at - begin);
    return pos_ + clear_;
  }
  // The last bytes, one fewer than the delimiter's length, may be its beginning. With the boundary
  // "abc" the delimiter has 7 bytes, so of 100 held bytes 94 are clear and 6 wait for the next
  // read.
  const std::size_t held = size_ - pos_;
  if (held >= delimiter_.size()) clear_ = std::max(clear_, held - (delimiter_.size() - 1));
  return std::nullopt;
}

awaitable<Result<void>> MultipartReader::find_first_delimiter() {
  for (;;) {
    if (auto at = find_delimiter()) {
      pos_ = *at + delimiter_.size();
      clear_ = 0;
      state_ = State::after_delimiter;
      co_return Result<void>{};
    }
    // Keep only what could be the start of a delimiter.
    pos_ += clear_;
    clear_ = 0;
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(Error{"multipart body holds no boundary"});
  }
}

awaitable<Result<bool>> MultipartReader::boundary_line() {
  // After a delimiter: "--" closes the body; otherwise optional blanks, then CRLF.
  for (;;) {
    std::string_view rest = unread();
    if (rest.size() >= 2 && rest.substr(0, 2) == "--") {
      // Whatever follows the closing delimiter is ignored: in the done state no method reads the
      // body again.
      pos_ += 2;
      state_ = State::done;
      co_return false;
    }
    std::size_t blanks = 0;
    while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
    if (rest.size() >= blanks + 2) {
      if (rest.substr(blanks, 2) != "\r\n") co_return std::unexpected(Error{"malformed multipart boundary line"});
      pos_ += blanks + 2;
      co_return true;
    }
    // Here the unread bytes are blanks and at most one byte more, so this bounds the padding after
    // a boundary.
    if (rest.size() > 256) co_return std::unexpected(Error{"malformed multipart boundary line"});
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(Error{"multipart body ended before its closing boundary"});
  }
}

awaitable<Result<PartHeaders>> MultipartReader::headers() {
  std::size_t end;
  for (;;) {
    std::string_view rest = unread();
    if (rest.starts_with("\r\n")) {
      end = 0;
      break;
    }
    end = rest.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      // Keeps the last header's CRLF inside the block. For "A: b\r\n\r\nxyz" the match is at 4 and
      // end becomes 6; the position then moves by 8, to the x.
      end += 2;
      break;
    }
    // A block within the bound has shown its end by now (its last CRLF and the blank line).
    if (rest.size() >= max_header_bytes + 2) break;
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(Error{"multipart body ended inside part headers"});
  }
  // The bound holds for the block itself, however the reads happened to split it.
  if (end == std::string_view::npos || end > max_header_bytes)
    co_return std::unexpected(Error{fmt::format("multipart part headers exceed {} bytes", max_header_bytes)});
  std::string_view block(buffer_.get() + pos_, end);
  pos_ += end + 2;
  PartHeaders part;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    std::size_t colon = line.find(':');
    // One line without a colon fails the whole part.
    if (colon == std::string_view::npos) co_return std::unexpected(Error{"malformed multipart part header"});
    std::string name = lower(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-type") {
      part.content_type = std::string(value);
    } else if (name == "content-disposition") {
      std::string_view s = value;
      std::string_view kind = token(s);
      if (kind.empty()) co_return std::unexpected(Error{"malformed Content-Disposition of a multipart part"});
      bool ok = parameters(s, [&](std::string key, std::string v) {
        // The first of repeated parameters wins, whereas a repeated Content-Type header replaces
        // the earlier one. A key such as "filename*" is a different name and is ignored.
        if (key == "name" && !part.name) part.name = std::move(v);
        if (key == "filename" && !part.filename) part.filename = std::move(v);
      });
      if (!ok) co_return std::unexpected(Error{"malformed Content-Disposition of a multipart part"});
    }
  }
  co_return part;
}

awaitable<Result<std::optional<PartHeaders>>> MultipartReader::next_part() {
  // data() leaves this state when it reaches the delimiter, which ends the loop.
  while (state_ == State::data) {
    auto skipped = co_await data(buffer_bytes);
    if (!skipped) co_return std::unexpected(skipped.error());
  }
  if (state_ == State::preamble) {
    auto found = co_await find_first_delimiter();
    if (!found) co_return std::unexpected(found.error());
  }
  if (state_ == State::done) co_return std::nullopt;
  auto more = co_await boundary_line();
  if (!more) co_return std::unexpected(more.error());
  if (!*more) co_return std::nullopt;
  auto part = co_await headers();
  if (!part) co_return std::unexpected(part.error());
  state_ = State::data;
  clear_ = 0;
  co_return std::move(*part);
}

awaitable<Result<std::string_view>> MultipartReader::data(std::size_t max) {
  // An empty view also means the end of the part, so a caller that passes a `max` of 0 cannot tell
  // the two apart.
  if (state_ != State::data || max == 0) co_return std::string_view{};
  for (;;) {
    auto at = find_delimiter();
    if (at && *at == pos_) {
      pos_ += delimiter_.size();
      clear_ = 0;
      state_ = State::after_delimiter;
      co_return std::string_view{};
    }
    if (clear_ > 0) {
      // With 10 clear bytes and a `max` of 4, this returns 4 and leaves 6 clear, which the next
      // call does not search again.
      const std::size_t n = std::min(clear_, max);
      std::string_view piece(buffer_.get() + pos_, n);
      pos_ += n;
      clear_ -= n;
      co_return piece;
    }
    // Nothing is clear and no delimiter was found, so fewer bytes than a delimiter are held and
    // only a read can decide. A body that ends here is an error, so a truncated part is never
    // reported as complete.
    auto more = co_await fill();
    if (!more) co_return std::unexpected(more.error());
    if (!*more) co_return std::unexpected(Error{"multipart body ended before its closing boundary"});
  }
}

awaitable<Result<std::size_t>> MultipartReader::read(std::span<char> out) {
  auto piece = co_await data(out.size());
  if (!piece) co_return std::unexpected(piece.error());
  if (!piece->empty()) std::memcpy(out.data(), piece->data(), piece->size());
  co_return piece->size();
}

// Collects pieces until data() returns an empty one. The limit is checked before each append, so
// `out` never holds more than `limit` bytes.
template <class Bytes>
awaitable<Result<Bytes>> MultipartReader::read_rest(std::uint64_t limit) {
  using Byte = typename Bytes::value_type;
  Bytes out;
  // The reservation adds what is collected, the current piece, the bytes still in the buffer and
  // the body's remaining size: 70,000 + 60,000 + 1,000 + 500,000 reserves 631,000 bytes, or
  // `limit` if that is less.
  for (;;) {
    auto piece = co_await data(buffer_bytes);
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    if (out.size() + piece->size() > limit)
      co_return std::unexpected(Error{fmt::format("multipart part exceeds the limit of {} bytes", limit)});
    // A part that goes on past the buffer is most likely the body's file: room for all the body
    // still to come, once, instead of growing by copies.
    if (!out.empty() && out.capacity() - out.size() < piece->size())
      if (auto rest = body_.size_hint())
        out.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(limit, out.size() + piece->size() + unread().size() + *rest)));
    const auto* bytes = reinterpret_cast<const Byte*>(piece->data());
    out.insert(out.end(), bytes, bytes + piece->size());
  }
  // Room made for a body that held more parts after this one.
  if (out.capacity() - out.size() > buffer_bytes) out.shrink_to_fit();
  co_return out;
}

// read_rest is a template defined in this source file, so it has to be instantiated here for
// callers elsewhere.
awaitable<Result<std::string>> MultipartReader::read_all(std::uint64_t limit) {
  co_return co_await read_rest<std::string>(limit);
}

awaitable<Result<std::vector<std::uint8_t>>> MultipartReader::read_all_bytes(std::uint64_t limit) {
  co_return co_await read_rest<std::vector<std::uint8_t>>(limit);
}

}  // namespace http
