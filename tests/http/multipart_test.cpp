/*
 * Runs the multipart reader and the media type helpers on strings in memory, with no socket
 * involved. A body stream deals out a fixed string in pieces of a chosen size, so the same body
 * can be cut at many places. The usual path is a loop of next_part and then read_all, which ends
 * at an empty optional or at the first error. Each such coroutine runs to its end on an io_context
 * of its own, and the test then compares the collected parts or the error text.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>

#include "lib/http/multipart.hpp"

namespace asio = boost::asio;
using namespace std::string_literals;

namespace {

// Hands out a fixed body in pieces of `step` bytes; with `hint`, says how much is still to come.
class ChunkedBody final : public http::BodyStream {
 public:
  ChunkedBody(std::string body, std::size_t step, bool hint = false)
      : body_(std::move(body)), step_(step), hint_(hint) {}
  // What is left, not the whole size: a body of 10 bytes gives 6 after a read of 4. Without the
  // hint the reader must cope with an unknown length.
  std::optional<std::uint64_t> size_hint() const override {
    if (!hint_) return std::nullopt;
    return body_.size() - pos_;
  }
  asio::awaitable<http::Result<std::size_t>> read_some(std::span<char> out) override {
    // A body of 10 bytes with a step of 4 comes as 4, 4, 2 and then 0. That 0 is the only sign of
    // the end this stream gives.
    std::size_t n = std::min({step_, out.size(), body_.size() - pos_});
    std::memcpy(out.data(), body_.data() + pos_, n);
    pos_ += n;
    read_ += n;
    co_return n;
  }
  std::size_t consumed() const { return read_; }

 private:
  std::string body_;
  std::size_t step_;
  bool hint_;
  std::size_t pos_ = 0;
  std::size_t read_ = 0;
};

// io.run() returns once the coroutine has finished, so get() does not block. An exception thrown
// in the task comes out of get().
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// Holds its own copies, so the values outlive the reader, which is gone when the coroutine ends.
struct Part {
  std::optional<std::string> name, filename, content_type;
  std::string data;
};

// Reads every part, or the reader's first error message.
std::expected<std::vector<Part>, std::string> read_parts(std::string body, std::size_t step,
                                                         std::string boundary = "XyZ") {
  // The lambda captures nothing: its arguments live in the coroutine frame, where the stream and
  // the reader can use them across each suspension. The stream is declared before the reader that
  // refers to it, so it is destroyed after it.
  return run([](std::string body, std::size_t step,
                std::string boundary) -> asio::awaitable<std::expected<std::vector<Part>, std::string>> {
    ChunkedBody stream(std::move(body), step);
    http::MultipartReader reader(stream, boundary);
    std::vector<Part> parts;
    for (;;) {
      auto next = co_await reader.next_part();
      if (!next) co_return std::unexpected(next.error().message);
      // Two levels: the outer result carries an error, the inner optional is empty after the last
      // part.
      if (!*next) co_return parts;
      auto data = co_await reader.read_all(1 << 20);
      if (!data) co_return std::unexpected(data.error().message);
      parts.push_back({(*next)->name, (*next)->filename, (*next)->content_type, *data});
    }
  }(std::move(body), step, std::move(boundary)));
}

// The first part's data holds a cut-off boundary, and spaces follow the second boundary. The
// trailing s matters: built from a plain char pointer, the string would end at the zero byte in
// the image data.
const std::string two_parts =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hello\r\n--Xy\r\n-\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=\"image\"; filename=\"a \\\"b\\\".webp\"\r\n"
    "Content-Type: IMAGE/WEBP; q=1\r\n"
    "\r\n"
    "\x00\x01\r\n\r\n-binary-\r\n"
    "--XyZ--\r\n"
    "epilogue"s;

}  // namespace

TEST(Multipart, ReadsPartsAcrossAnyChunking) {
  // A step of 1 splits the delimiters and headers at every byte; 100000 is more than the whole
  // body, which then comes in one read.
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 100000u}) {
    auto parts = read_parts(two_parts, step);
    ASSERT_TRUE(parts.has_value()) << step << ": " << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "note");
    EXPECT_EQ((*parts)[0].content_type, std::nullopt);
    // The line break before a boundary belongs to the delimiter, so the data ends in "-", while
    // the line break inside it stays.
    EXPECT_EQ((*parts)[0].data, "hello\r\n--Xy\r\n-");
    EXPECT_EQ((*parts)[1].name, "image");
    EXPECT_EQ((*parts)[1].filename, "a \"b\".webp");
    EXPECT_EQ((*parts)[1].content_type, "IMAGE/WEBP; q=1");
    EXPECT_EQ((*parts)[1].data, "\x00\x01\r\n\r\n-binary-"s);
  }
}

TEST(Multipart, Errors) {
  struct Case {
    std::string body;
    const char* message;
  };
  // A message may come from next_part or from read_all; read_parts returns both the same way, so
  // the table does not tell them apart.
  const Case cases[] = {
      {"no boundary at all", "multipart body holds no boundary"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished",
       "multipart body ended before its closing boundary"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"", "multipart body ended inside part headers"},
      {"--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--", "malformed multipart part header"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--XyZ--",
       "malformed Content-Disposition of a multipart part"},
      {"--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZjunk\r\n", "malformed multipart boundary line"},
      {"--XyZ\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", "multipart part headers exceed 16384 bytes"},
  };
  for (const auto& c : cases) {
    // With 5 bytes a read, "--XyZ" fills the first one exactly and what follows the boundary comes
    // in the next.
    auto parts = read_parts(c.body, 5);
    ASSERT_FALSE(parts.has_value()) << c.body.substr(0, 60);
    EXPECT_EQ(parts.error(), c.message) << c.body.substr(0, 60);
  }
  // A part without headers and an empty body after the closing delimiter.
  auto parts = read_parts("--XyZ\r\n\r\ndata\r\n--XyZ--", 3);
  ASSERT_TRUE(parts.has_value()) << parts.error();
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ((*parts)[0].name, std::nullopt);
  EXPECT_EQ((*parts)[0].data, "data");
}

TEST(Multipart, HeaderBlockCapHoldsForAnyReadSize) {
  // Makes a header line of exactly header_bytes, its line break included and the blank line after
  // it not. For 16384 that is 7 bytes of "X-Big: ", 16375 of 'a' and 2 of line break. A value
  // below 9 would wrap the subtraction.
  const auto body = [](std::size_t header_bytes) {
    std::string line = "X-Big: ";
    line += std::string(header_bytes - line.size() - 2, 'a') + "\r\n";
    return "--XyZ\r\n" + line + "\r\nx\r\n--XyZ--"s;
  };
  // With the largest step the header block and the data arrive together, with 5 the block grows
  // slowly. The cap must count header bytes, not what happens to be buffered.
  for (std::size_t step : {5u, 16384u, 1u << 20}) {
    auto too_big = read_parts(body(20000), step);
    ASSERT_FALSE(too_big.has_value()) << step;
    EXPECT_EQ(too_big.error(), "multipart part headers exceed 16384 bytes") << step;
    // The cap is inclusive: 16384 bytes pass.
    auto at_cap = read_parts(body(16384), step);
    ASSERT_TRUE(at_cap.has_value()) << step << ": " << at_cap.error();
    EXPECT_EQ((*at_cap)[0].data, "x");
  }
}

// Parts far larger than the reader's buffer, full of near-delimiters, read whole as text and as
// bytes, with and without the body's size known, beside a small part after them.
TEST(Multipart, LargePartsAcrossTheBuffer) {
  std::string file;
  for (std::size_t i = 0; file.size() < 300000; ++i) {
    // 7 and 256 share no factor, so i * 7 % 256 goes through all byte values, zero and line breaks
    // included.
    const char c = static_cast<char>(i * 7 % 256);
    file += c == 'Z' ? 'z' : c;  // no whole delimiter
    // Adds the first 2 to 6 of the delimiter's 7 bytes, from a bare line break up to "\r\n--Xy".
    // The missing 'Z' cannot follow by chance, as the line above turns it into 'z'.
    if (i % 997 == 0) file += "\r\n--XyZ"s.substr(0, 2 + i % 5);
  }
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + file +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n" + file +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nsmall\r\n--XyZ--\r\n";
  for (std::size_t step : {1000u, 65536u, 1u << 20})
    for (bool hint : {false, true}) {
      auto got = run([](std::string body, std::size_t step, bool hint) -> asio::awaitable<std::vector<std::string>> {
        ChunkedBody stream(std::move(body), step, hint);
        http::MultipartReader reader(stream, "XyZ");
        std::vector<std::string> out;
        for (;;) {
          auto part = co_await reader.next_part();
          // An error ends the loop just as the last part does; the check for three results catches
          // it.
          if (!part || !*part) break;
          if ((*part)->name == "b") {
            auto bytes = co_await reader.read_all_bytes(1 << 20);
            out.push_back(bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().message);
          } else {
            auto text = co_await reader.read_all(1 << 20);
            out.push_back(text ? *text : text.error().message);
          }
        }
        co_return out;
      }(body, step, hint));
      ASSERT_EQ(got.size(), 3u) << step << " " << hint;
      // A plain comparison keeps a failure from printing two strings of 300000 bytes.
      EXPECT_TRUE(got[0] == file) << step << " " << hint;
      EXPECT_TRUE(got[1] == file) << step << " " << hint;
      EXPECT_EQ(got[2], "small") << step << " " << hint;
    }
}

TEST(Multipart, PartLimitAndStreaming) {
  std::string big(100000, 'x');
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"skip\"\r\n\r\n" + big +
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"image\"\r\n\r\n" + big + "\r\n--XyZ--";
  auto result = run([](std::string body) -> asio::awaitable<std::string> {
    ChunkedBody stream(std::move(body), 4096);
    http::MultipartReader reader(stream, "XyZ");
    auto first = co_await reader.next_part();
    auto second = co_await reader.next_part();  // drops the first part's data as it streams
    if (!second || !*second || (*second)->name != "image") co_return "no image part";
    // The part has 100000 bytes, so a limit of 1000 must fail. The skipped part of the same size
    // went by without one, as next_part takes no limit.
    auto data = co_await reader.read_all(1000);
    co_return data ? "no error" : data.error().message;
  }(body));
  EXPECT_EQ(result, "multipart part exceeds the limit of 1000 bytes");
}

TEST(MediaTypes, EssenceAndBoundary) {
  // Parameters are dropped and the type is put in lower case, yet they must still parse: the bad
  // list below has "q" without a value and a quote left open.
  EXPECT_EQ(http::media_type_essence("IMAGE/WebP; q=\"1\""), "image/webp");
  EXPECT_EQ(http::media_type_essence(" image/png "), "image/png");
  for (const char* bad : {"", "image", "image/", "/webp", "image webp", "image/webp; q", "image/webp; q=\"1"})
    EXPECT_EQ(http::media_type_essence(bad), std::nullopt) << bad;
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(http::multipart_boundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b\""), "a b");
  EXPECT_EQ(http::multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary="), std::nullopt);
  // A boundary alone is not enough; the type must be form-data.
  EXPECT_EQ(http::multipart_boundary("multipart/mixed; boundary=abc"), std::nullopt);
  EXPECT_EQ(http::multipart_boundary("application/x-www-form-urlencoded"), std::nullopt);
  // A boundary may have at most 70 characters, so 71 is one too many.
  EXPECT_EQ(http::multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'a')), std::nullopt);
}
