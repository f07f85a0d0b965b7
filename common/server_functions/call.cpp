/*
 * Holds the steps that server function handlers share. begin_call notes what the answer will need
 * from the headers, read_arguments turns the body into a form tree, and success_response or
 * failure_response builds the reply. For clients that accept HTML, both replies then become a
 * redirect to the referring page, with a failure carried along in its query. The base64url
 * functions serve to put binary or free text into such places.
 */
#include "common/server_functions/call.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/server_functions/mechanism.hpp"
#include "lib/utf8/utf8.hpp"

namespace common::server_functions::detail {
namespace {

// Refuses control characters other than tab, above all CR and LF, which would end the header line.
// Bytes from 0x80 up pass.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string form_pair(std::string_view key, std::string_view value) {
  std::string out;
  form::append_encoded(out, key);
  out.push_back('=');
  form::append_encoded(out, value);
  return out;
}

// Query pairs left by an earlier failed call.
bool redirect_key(std::string_view encoded_pair) {
  // A pair without '=' gives npos, and substr then takes the whole pair as the key. The key is
  // decoded before comparing, so an escaped spelling is recognised too.
  std::string_view key = encoded_pair.substr(0, encoded_pair.find('='));
  std::string decoded = form::decode_component(key);
  return decoded == "__path" || decoded == "__err";
}

// Browsers send some characters unescaped that a URI may not hold (in queries: | [ ] { } ^ `,
// and anything outside ASCII). Escaped as a browser's URL parser would, the Referer parses; the
// brackets of an IPv6 host stay.
std::string escape_like_a_browser(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const std::size_t scheme_end = text.find("://");
  const std::size_t authority_end =
      scheme_end == std::string_view::npos ? 0 : std::min(text.find_first_of("/?#", scheme_end + 3), text.size());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // An escape that is already complete is kept, so it is not escaped twice. A stray percent sign
    // is escaped: 100% becomes 100%25.
    const bool hex_digit_pair = c == '%' && i + 2 < text.size() &&
                                std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                                std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    const bool bracket_in_host = (c == '[' || c == ']') && i < authority_end;
    const bool allowed = (c > 0x20 && c < 0x7F && !std::strchr("\"<>\\^`{|}[]%", c)) || hex_digit_pair || bracket_in_host;
    if (allowed) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Replaces the status with 302 and adds a Location; the body stays as the caller built it. Clients
// that did not ask for HTML keep the original status.
void apply_redirect(const Call& call, http::Response& response, const ServerFunctionError* error) {
  if (!call.accepts_html) return;
  std::string base = call.referer.value_or("/");
  const std::string escaped = escape_like_a_browser(base);
  // parse_uri requires a scheme, so the fallback "/" does not parse and is used as it stands.
  auto parsed = boost::urls::parse_uri(escaped);
  if (parsed) {
    boost::urls::url url(*parsed);
    // "http://site.test" is the page "/" of the site.
    if (url.has_authority() && url.encoded_path().empty()) url.set_path_absolute(true);
    base = std::string(url.buffer());
    // Copied because set_encoded_query rewrites the buffer that the view from encoded_query points
    // into.
    std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
    if (error) {
      if (!query.empty()) query.push_back('&');
      query += form_pair("__path", call.path);
      query.push_back('&');
      query += form_pair("__err", base64url(encode_error(*error)));
      url.set_encoded_query(query);
      base = std::string(url.buffer());
    } else if (url.has_query()) {
      std::string kept;
      std::size_t start = 0;
      // The bound includes size so that the last pair is handled like the others; an empty piece
      // is skipped. The query a=1&__err=x&b=2 is reduced to a=1&b=2.
      while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + start, end - start);
        if (!pair.empty() && !redirect_key(pair)) {
          if (!kept.empty()) kept.push_back('&');
          kept.append(pair);
        }
        start = end + 1;
      }
      // Setting an empty query instead would leave a bare question mark at the end of the address.
      if (kept.empty())
        url.remove_query();
      else
        url.set_encoded_query(kept);
      base = std::string(url.buffer());
    }
  }
  // Without a usable target the answer goes out as it was, with its own status.
  if (!valid_header_value(base)) return;
  response.result(http::Status::found);
  response.set(http::Field::location, base);
}

}  // namespace

Call begin_call(const http::Request& request, std::string_view path) {
  Call call;
  call.path = path;
  if (auto accept = request.header_value(http::Field::accept))
    call.accepts_html = utf8::lossy(*accept).find("text/html") != std::string::npos;
  if (auto referer = request.header_value(http::Field::referer)) call.referer = utf8::lossy(*referer);
  return call;
}

boost::asio::awaitable<ServerFnResult<form::Node>> read_arguments(http::Request& request) {
  // The limit has to be in place before the body is read. UTF-8 is checked before parsing so that
  // the message can name the offset in the raw body.
  request.set_body_limit(max_call_body_bytes);
  auto body = co_await request.read_all(max_call_body_bytes);
  if (!body) co_return std::unexpected(ServerFunctionError{ErrorKind::deserialization, body.error().message});
  if (auto bad = utf8_error(*body)) co_return std::unexpected(ServerFunctionError{ErrorKind::deserialization, *bad});
  auto root = form::parse(*body);
  if (!root) co_return std::unexpected(args_error(root.error()));
  co_return std::move(*root);
}

form::Result<void> read_text_fields(const form::Node& root,
                                    std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  std::vector<form::FieldReader> readers;
  readers.reserve(fields.size());
  // Each reader holds the pointer to its target, so the targets must live until read_record below
  // returns.
  for (const auto& [name, target] : fields)
    readers.push_back({name, [target](const form::Node& node) -> form::Result<void> {
                         auto text = form::read_text(node);
                         if (!text) return std::unexpected(text.error());
                         *target = std::move(*text);
                         return {};
                       }});
  return form::read_record(root, "struct Args", readers);
}

http::Response success_response(const Call& call, std::string json) {
  http::Response response = http::text_response(http::Status::ok, std::move(json), "application/json");
  apply_redirect(call, response, nullptr);
  return response;
}

http::Response failure_response(const Call& call, const ServerFunctionError& error) {
  // Each kind of error gets status 500; the kind can be told only from the encoded body.
  http::Response response = http::text_response(http::Status::internal_server_error, encode_error(error), "text/plain");
  response.set("serverfnerror", call.path);
  apply_redirect(call, response, &error);
  return response;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const utf8::Sequence seq = utf8::sequence_at(bytes, i);
    // Length 0 marks a bad sequence, and truncated tells input that ends in the middle of a
    // character from bytes that are wrong. In other cases the length is positive, so the loop
    // moves on.
    if (seq.length == 0) {
      if (seq.truncated) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.bad, i);
    }
    i += seq.length;
  }
  return std::nullopt;
}

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Rounds up to whole groups of four and fills them with '=', so 4 bytes reserve 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  // One byte left gives two characters and two '=', two bytes give three and one: the single byte
  // M (0x4D) becomes TQ==.
  if (std::size_t rest = bytes.size() - i; rest > 0) {  // the padding is there already
    std::uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o = alphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {

int base64url_digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// Takes unpadded text: '=' is not a digit, so padded input gives nullopt. A length of 4n + 1 is
// refused at once, as its last digit holds 6 bits, too few for a byte.
std::optional<std::string> base64url_decode(std::string_view in) {
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int d = base64url_digit(c);
    if (d < 0) return std::nullopt;
    // Older bits drop off the top of acc without harm, since only the lowest few, counted by bits,
    // are still to be used.
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero, so that one byte string has just one spelling: TQ decodes to M,
  // while TR leaves a set bit and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace common::server_functions::detail
