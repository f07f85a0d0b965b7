// The multipart reader. The first byte seeds the chunk and read sizes, the first line after it
// is the Content-Type, the rest is the body. The body is read once in pieces of random size and
// once whole; both must give the same parts or the same error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/http/multipart.hpp"
#include "tests/fuzz/driver.hpp"

namespace asio = boost::asio;

namespace {

constexpr std::size_t whole = 1 << 22;

// Hands out the body in pieces whose sizes come from the generator (or whole).
class PiecedBody final : public http::BodyStream {
 public:
  PiecedBody(std::string_view body, fuzz::Rng* rng) : body_(body), rng_(rng) {}
  asio::awaitable<http::Result<std::size_t>> read_some(std::span<char> out) override {
    std::size_t step = rng_ ? piece() : whole;
    std::size_t n = std::min({step, out.size(), body_.size() - pos_});
    if (n > 0) std::memcpy(out.data(), body_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::size_t piece() {
    switch (rng_->next() % 4) {
      case 0: return 1;
      case 1: return rng_->between(1, 8);
      case 2: return rng_->between(1, 300);
      default: return rng_->between(1, 40000);
    }
  }
  std::string_view body_;
  fuzz::Rng* rng_;
  std::size_t pos_ = 0;
};

struct Part {
  http::PartHeaders headers;
  std::string data;
  bool operator==(const Part& o) const {
    return headers.name == o.headers.name && headers.filename == o.headers.filename &&
           headers.content_type == o.headers.content_type && data == o.data;
  }
};

struct Outcome {
  std::vector<Part> parts;
  std::optional<std::string> error;
};

// Every part with all of its data; with a generator the data is read in spans of random size.
asio::awaitable<Outcome> read_parts(std::string_view body, std::string boundary, fuzz::Rng* rng) {
  PiecedBody stream(body, rng);
  http::MultipartReader reader(stream, boundary);
  Outcome out;
  for (;;) {
    auto next = co_await reader.next_part();
    if (!next) {
      out.error = next.error().message;
      co_return out;
    }
    if (!*next) co_return out;
    Part part{**next, {}};
    if (rng) {
      std::vector<char> span(rng->between(1, 5000));
      for (;;) {
        auto n = co_await reader.read(std::span<char>(span.data(), rng->between(1, span.size())));
        if (!n) {
          out.error = n.error().message;
          co_return out;
        }
        if (*n == 0) break;
        part.data.append(span.data(), *n);
      }
    } else {
      auto data = co_await reader.read_all(whole);
      if (!data) {
        out.error = data.error().message;
        co_return out;
      }
      part.data = std::move(*data);
    }
    out.parts.push_back(std::move(part));
  }
}

// What the image upload does: skip to the part named "image", read it under a small limit.
asio::awaitable<void> read_image(std::string_view body, std::string boundary, fuzz::Rng& rng) {
  PiecedBody stream(body, &rng);
  http::MultipartReader reader(stream, boundary);
  for (;;) {
    auto next = co_await reader.next_part();
    if (!next || !*next) co_return;
    if ((*next)->name != "image") continue;
    if ((*next)->content_type) (void)http::media_type_essence(*(*next)->content_type);
    (void)co_await reader.read_all(rng.between(0, 64));
    co_return;
  }
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const auto seed = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  const auto eol = input.find('\n');
  const std::string_view content_type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);
  (void)http::media_type_essence(content_type);
  const std::string boundary = http::multipart_boundary(content_type).value_or("XyZ");

  fuzz::Rng rng(seed);
  const Outcome pieced = run(read_parts(body, boundary, &rng));
  const Outcome at_once = run(read_parts(body, boundary, nullptr));
  fuzz::require(pieced.error == at_once.error, "the outcome of a multipart body depends on its chunking");
  fuzz::require(pieced.parts == at_once.parts, "the parts of a multipart body depend on its chunking");
  run(read_image(body, boundary, rng));
}
