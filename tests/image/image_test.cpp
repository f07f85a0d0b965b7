// Offer images: signatures, decoding bound, crop rounding and bounds, ratio check, lossless WebP.
#include "lib/image/image.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "repositories/session_key.hpp"

#include "lib/log/log.hpp"
#include "tests/support/png_bomb.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <vips/vips.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

#include <malloc.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using server::next::add_offer::crop_pixels;
using server::next::add_offer::OfferImage;
using server::next::add_offer::OfferImageUpload;
using server::next::add_offer::SubmitStepError;
using Bytes = std::vector<std::uint8_t>;

// An image through the wizards' own road: a state's image work, off the calling thread.
template <class Work>
std::expected<OfferImage, SubmitStepError> off_thread(double aspect_ratio, Work work,
                                                      std::uint64_t memory = std::uint64_t{1} << 30) {
  // The context outlives the pool: a pool thread still lets go of its work on it after the answer.
  boost::asio::io_context io;
  server::next::add_offer::WizardState state;
  state.aspect_ratio = aspect_ratio;
  state.image_work = std::make_shared<server::next::add_offer::ImageWork>(1, 1, memory);
  auto guard = boost::asio::make_work_guard(io);
  auto done = boost::asio::co_spawn(io, work(state), boost::asio::use_future);
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return done.get();
}

std::expected<OfferImage, SubmitStepError> process_offer_image(std::string session_id, double aspect_ratio,
                                                               OfferImageUpload upload,
                                                               std::uint64_t memory = std::uint64_t{1} << 30) {
  return off_thread(
      aspect_ratio,
      [&](const auto& state) {
    return server::next::add_offer::process_offer_image_off_thread(state, std::move(session_id), std::move(upload),
                                                                   "u1");
      },
      memory);
}

// A w×h image with a pattern that lossless encoding must keep exactly.
VipsImage* pattern(int w, int h, int bands, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
  std::size_t sample = format == VIPS_FORMAT_USHORT ? 2 : 1;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * bands * sample);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>((i * 7 + i / 13) & 0xFF);
  return vips_image_new_from_memory_copy(pixels.data(), pixels.size(), w, h, bands, format);
}

Bytes saved(VipsImage* image, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_image_write_to_buffer(image, suffix, &buf, &len, nullptr)) throw std::runtime_error(vips_error_buffer());
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

Bytes encoded(int w, int h, const char* suffix, int bands = 3) {
  // The first decode starts libvips.
  (void)image::guess_format({});
  static bool started = [] { return VIPS_INIT("image_test") == 0; }();
  EXPECT_TRUE(started);
  VipsImage* image = pattern(w, h, bands);
  Bytes out = saved(image, suffix);
  g_object_unref(image);
  return out;
}

// A 24-bit bottom-up BMP of w×h with pixel (x, y) = (x, y, x + y).
Bytes bmp(int w, int h) {
  int stride = (w * 3 + 3) / 4 * 4;
  Bytes d(54 + stride * h);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  d[0] = 'B';
  d[1] = 'M';
  put32(2, d.size());
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  d[26] = 1;
  d[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = d.data() + 54 + (h - 1 - y) * stride + x * 3;
      p[0] = static_cast<std::uint8_t>(x + y);  // blue
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x);
    }
  return d;
}

// A lossless WebP of one colour whose five prefix codes have one symbol each: a few dozen bytes
// whatever its size.
Bytes solid_webp(std::uint32_t w, std::uint32_t h) {
  std::vector<int> bits;
  auto put = [&](std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bits.push_back((value >> i) & 1);
  };
  put(w - 1, 14);
  put(h - 1, 14);
  put(0, 1 + 3 + 1 + 1 + 1);  // no alpha, version 0, no transform, colour cache or meta codes
  for (std::uint32_t symbol : {120u, 40u, 200u, 255u, 0u}) {  // green, red, blue, alpha, distance
    put(1, 1);                                               // a simple code of one 8-bit symbol
    put(0, 1);
    put(1, 1);
    put(symbol, 8);
  }
  Bytes body{0x2f};
  for (std::size_t i = 0; i < bits.size(); i += 8) {
    std::uint8_t byte = 0;
    for (std::size_t k = 0; k < 8 && i + k < bits.size(); ++k) byte |= static_cast<std::uint8_t>(bits[i + k] << k);
    body.push_back(byte);
  }
  if (body.size() % 2) body.push_back(0);
  auto le32 = [](Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  Bytes file{'R', 'I', 'F', 'F'};
  le32(file, static_cast<std::uint32_t>(12 + body.size()));
  file.insert(file.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  le32(file, static_cast<std::uint32_t>(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// The pixels of an image, band-interleaved bytes.
Bytes pixels_of(VipsImage* image) {
  size_t n = 0;
  void* p = vips_image_write_to_memory(image, &n);
  Bytes out(static_cast<std::uint8_t*>(p), static_cast<std::uint8_t*>(p) + n);
  g_free(p);
  return out;
}

OfferImageUpload upload(Bytes data, float x, float y, float w, float h) {
  return OfferImageUpload{"image/jpeg", std::move(data), x, y, w, h};
}

// The warn lines of the image code, one per refusal.
std::ostringstream& log_lines() {
  static std::ostringstream out;
  static bool installed = [] {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%v");
    logging::set_sinks({sink});
    return true;
  }();
  (void)installed;
  return out;
}

std::string last_log_line() {
  std::string all = log_lines().str(), line;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) line = l;
  return line;
}

bool refused(const std::expected<server::next::add_offer::OfferImage, SubmitStepError>& r) {
  return !r && std::holds_alternative<SubmitStepError::UnsupportedFormatOrAspectRatio>(r.error().value);
}

TEST(ImageFormat, SignaturesDecideInTableOrder) {
  struct Case {
    std::string bytes;
    std::optional<image::Format> format;
  };
  const std::vector<Case> cases{
      {"\x89PNG\r\n\x1A\n....", image::Format::png},
      {"\xFF\xD8\xFF\xE0", image::Format::jpeg},
      {"GIF89a", image::Format::gif},
      {"GIF87a", image::Format::gif},
      {"RIFF\x01\x02\x03\x04WEBPVP8L", image::Format::webp},
      {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
      {std::string("II\x2A\x00", 4), image::Format::tiff},
      {std::string("MM\x00\x2A", 4), image::Format::tiff},
      {"BM....", image::Format::bmp},
      {std::string("\x00\x00\x01\x00", 4), image::Format::ico},
      {std::string("\x00\x00\x00\x1C" "ftypavif", 12), image::Format::avif},
      {"P6\n", image::Format::pnm},
      {"P8", std::nullopt},
      {"qoif", image::Format::qoi},
      {"hello, world", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(image::guess_format({bytes, c.bytes.size()}), c.format) << c.bytes;
  }
}

TEST(CropNumbers, RoundHalfAwayFromZeroThenSaturate) {
  EXPECT_EQ(crop_pixels(10.5f), 11u);
  EXPECT_EQ(crop_pixels(2.5f), 3u);
  EXPECT_EQ(crop_pixels(-0.5f), 0u);
  EXPECT_EQ(crop_pixels(-2.5f), 0u);
  EXPECT_EQ(crop_pixels(0.4f), 0u);
  EXPECT_EQ(crop_pixels(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(crop_pixels(4294967296.0f), 4294967295u);
  EXPECT_EQ(crop_pixels(std::numeric_limits<float>::infinity()), 4294967295u);
}

TEST(OfferImage, AcceptedBoxIsEncodedLosslessWithoutMetadata) {
  Bytes png = encoded(160, 90, ".png");
  auto r = process_offer_image("s1", 16.0 / 9.0, upload(png, 0, 0, 160, 90));
  ASSERT_TRUE(r.has_value());
  // The type of the bytes, whatever the browser declared.
  EXPECT_EQ(r->content_type, "image/webp");
  ASSERT_GT(r->data.size(), 20u);
  EXPECT_EQ(std::string(r->data.begin() + 12, r->data.begin() + 16), "VP8L");  // simple lossless file, no VP8X chunks

  // Decoding the result gives back exactly the pixels.
  VipsImage* back = vips_image_new_from_buffer(r->data.data(), r->data.size(), "", nullptr);
  VipsImage* original = pattern(160, 90, 3);
  ASSERT_NE(back, nullptr);
  size_t n1 = 0, n2 = 0;
  void* p1 = vips_image_write_to_memory(back, &n1);
  void* p2 = vips_image_write_to_memory(original, &n2);
  ASSERT_EQ(n1, n2);
  EXPECT_EQ(std::memcmp(p1, p2, n1), 0);
  g_free(p1);
  g_free(p2);
  g_object_unref(back);
  g_object_unref(original);

  EXPECT_TRUE(refused(process_offer_image("s1", 4.0 / 3.0, upload(png, 0, 0, 160, 90))));
}

// The box comes out pixel for pixel from every lossless source, alpha kept.
TEST(OfferImage, CroppedBoxKeepsEveryPixel) {
  struct Case {
    const char* suffix;
    int bands;
  };
  for (const Case& c : {Case{".png", 3}, Case{".png", 4}, Case{".webp[lossless]", 3}, Case{".webp[lossless]", 4}}) {
    Bytes file = encoded(120, 80, c.suffix, c.bands);
    auto r = process_offer_image("s1", 2.0, upload(file, 17, 33, 60, 30));
    ASSERT_TRUE(r.has_value()) << c.suffix << c.bands;
    VipsImage* back = vips_image_new_from_buffer(r->data.data(), r->data.size(), "", nullptr);
    ASSERT_NE(back, nullptr);
    VipsImage* original = pattern(120, 80, c.bands);
    VipsImage* box = nullptr;
    ASSERT_EQ(vips_extract_area(original, &box, 17, 33, 60, 30, nullptr), 0);
    EXPECT_EQ(vips_image_get_bands(back), c.bands) << c.suffix;
    Bytes got = pixels_of(back), want = pixels_of(box);
    ASSERT_EQ(got.size(), want.size()) << c.suffix << c.bands;
    // The colour under a fully transparent pixel is not kept: nothing shows it.
    if (c.bands == 4)
      for (std::size_t i = 0; i < got.size(); i += 4)
        if (want[i + 3] == 0) std::fill(got.begin() + i, got.begin() + i + 3, 0), std::fill(want.begin() + i, want.begin() + i + 3, 0);
    EXPECT_TRUE(got == want) << c.suffix << c.bands;
    g_object_unref(box);
    g_object_unref(original);
    g_object_unref(back);
  }
}

TEST(OfferImage, EveryAcceptedFormatDecodes) {
  for (const char* suffix : {".png", ".jpg", ".tif", ".webp"}) {
    auto r = process_offer_image("s1", 2.0, upload(encoded(40, 20, suffix), 0, 0, 40, 20));
    EXPECT_TRUE(r.has_value()) << suffix;
  }
  // Grey with alpha and RGBA keep their bands through the encoder.
  EXPECT_TRUE(process_offer_image("s1", 2.0, upload(encoded(40, 20, ".png", 2), 0, 0, 40, 20)).has_value());
  EXPECT_TRUE(process_offer_image("s1", 2.0, upload(encoded(40, 20, ".png", 4), 0, 0, 40, 20)).has_value());
  // 16-bit samples are brought down to 8.
  VipsImage* deep = pattern(40, 20, 3, VIPS_FORMAT_USHORT);
  Bytes png16 = saved(deep, ".png");
  g_object_unref(deep);
  EXPECT_TRUE(process_offer_image("s1", 2.0, upload(png16, 0, 0, 40, 20)).has_value());
  // CMYK comes out as sRGB: no ink is white.
  std::vector<std::uint8_t> no_ink(40 * 20 * 4, 0);
  VipsImage* ink = vips_image_new_from_memory_copy(no_ink.data(), no_ink.size(), 40, 20, 4, VIPS_FORMAT_UCHAR);
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_copy(ink, &cmyk, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr), 0);
  Bytes cmyk_jpeg = saved(cmyk, ".jpg[Q=95]");
  g_object_unref(cmyk);
  g_object_unref(ink);
  auto white = process_offer_image("s1", 2.0, upload(cmyk_jpeg, 0, 0, 40, 20));
  ASSERT_TRUE(white.has_value());
  VipsImage* shown = vips_image_new_from_buffer(white->data.data(), white->data.size(), "", nullptr);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(vips_image_get_bands(shown), 3);
  double* point = nullptr;
  int count = 0;
  ASSERT_EQ(vips_getpoint(shown, &point, &count, 5, 5, nullptr), 0);
  EXPECT_GT(point[0], 240);
  EXPECT_GT(point[1], 240);
  EXPECT_GT(point[2], 240);
  g_free(point);
  g_object_unref(shown);

  auto r = process_offer_image("s1", 1.0, upload(bmp(30, 30), 10, 10, 10, 10));
  ASSERT_TRUE(r.has_value());
  VipsImage* back = vips_image_new_from_buffer(r->data.data(), r->data.size(), "", nullptr);
  ASSERT_NE(back, nullptr);
  double pixel[3] = {};
  double* values = nullptr;
  int n = 0;
  ASSERT_EQ(vips_getpoint(back, &values, &n, 2, 3, nullptr), 0);
  std::copy(values, values + std::min(n, 3), pixel);
  g_free(values);
  g_object_unref(back);
  EXPECT_EQ(pixel[0], 12);  // x = 10 + 2
  EXPECT_EQ(pixel[1], 13);  // y = 10 + 3
  EXPECT_EQ(pixel[2], 25);
}

// The pixel (x, y) of an encoded image, and its size.
struct Probe {
  int width = 0, height = 0;
  std::array<double, 3> pixel{};
};

Probe probe(const Bytes& file, int x, int y) {
  Probe p;
  VipsImage* back = vips_image_new_from_buffer(file.data(), file.size(), "", nullptr);
  if (!back) return p;
  p.width = vips_image_get_width(back);
  p.height = vips_image_get_height(back);
  double* values = nullptr;
  int n = 0;
  if (vips_getpoint(back, &values, &n, x, y, nullptr) == 0) std::copy(values, values + std::min(n, 3), p.pixel.begin());
  g_free(values);
  g_object_unref(back);
  return p;
}

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(IMAGE_TEST_DATA) + "/" + name, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Phone photos: one upright picture of 32 × 48 (red, green over blue, white) stored turned, as a
// camera does, under the EXIF orientations 1, 3, 6 and 8. A browser shows all four alike, so the
// crop box comes in the shown orientation.
// The same photo as a lossless WebP or a PNG whose EXIF chunk carries the JPEG's orientation.
Bytes converted(const Bytes& jpeg, const char* suffix) {
  VipsImage* stored = vips_image_new_from_buffer(jpeg.data(), jpeg.size(), "", nullptr);
  if (!stored) return {};
  Bytes out = saved(stored, suffix);
  g_object_unref(stored);
  return out;
}
Bytes as_webp(const Bytes& jpeg) { return converted(jpeg, ".webp[lossless]"); }

TEST(OfferImage, CropBoxIsInTheShownOrientation) {
  encoded(1, 1, ".png");  // starts libvips
  for (int orientation : {1, 3, 6, 8})
    for (const char* as : {".jpg", ".webp[lossless]", ".png"}) {
      Bytes jpeg = fixture("orientation-" + std::to_string(orientation) + ".jpg");
      ASSERT_GT(jpeg.size(), 100u) << orientation;
      Bytes file = std::string_view(as) == ".jpg" ? jpeg : converted(jpeg, as);
      std::string what = std::to_string(orientation) + as;
      auto whole = process_offer_image("s1", 32.0 / 48.0, upload(file, 0, 0, 32, 48));
      ASSERT_TRUE(whole.has_value()) << what;
      Probe shown = probe(whole->data, 4, 4);
      EXPECT_EQ(shown.width, 32) << what;
      EXPECT_EQ(shown.height, 48) << what;
      EXPECT_GT(shown.pixel[0], 200) << what;  // red at the top left
      EXPECT_LT(shown.pixel[1], 50) << what;

      auto corner = process_offer_image("s1", 16.0 / 24.0, upload(file, 16, 0, 16, 24));
      ASSERT_TRUE(corner.has_value()) << what;
      Probe green = probe(corner->data, 8, 12);
      EXPECT_EQ(green.width, 16) << what;
      EXPECT_LT(green.pixel[0], 50) << what;  // green at the top right
      EXPECT_GT(green.pixel[1], 200) << what;
      EXPECT_LT(green.pixel[2], 50) << what;

      auto bottom = process_offer_image("s1", 32.0 / 24.0, upload(file, 0, 24, 32, 24));
      ASSERT_TRUE(bottom.has_value()) << what;
      Probe blue = probe(bottom->data, 4, 4);
      EXPECT_LT(blue.pixel[0], 50) << what;  // blue under red
      EXPECT_GT(blue.pixel[2], 200) << what;
    }
}

// A broken EXIF block in a WebP file means no turn, never a read past it.
TEST(OfferImage, BrokenWebpExifIsNoOrientation) {
  Bytes webp = as_webp(fixture("orientation-6.jpg"));
  std::string text(webp.begin(), webp.end());
  std::size_t chunk = text.find("EXIF");
  ASSERT_NE(chunk, std::string::npos);
  std::size_t tiff = text.find("II*", chunk);
  if (tiff == std::string::npos) tiff = text.find("MM", chunk);
  ASSERT_NE(tiff, std::string::npos);
  bool little = webp[tiff] == 'I';
  auto put = [&](Bytes& d, std::size_t at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d[at + i] = static_cast<std::uint8_t>(little ? v >> (8 * i) : v >> (8 * (n - 1 - i)));
  };
  auto upright = image::open(image::Format::webp, webp, 1 << 20);
  ASSERT_TRUE(upright.has_value());
  ASSERT_EQ(upright->width(), 32u);  // stored 48 wide, turned a quarter
  Bytes far = webp, many = webp, signature = webp;
  put(far, tiff + 4, 0xFFFFFFF0u, 4);  // the first directory past the end
  std::uint32_t directory = little ? webp[tiff + 4] | webp[tiff + 5] << 8 : webp[tiff + 6] << 8 | webp[tiff + 7];
  put(many, tiff + directory, 0xFFFF, 2);  // more entries than the block holds
  signature[tiff] = 'X';
  for (const Bytes* broken : {&far, &signature}) {
    auto opened = image::open(image::Format::webp, *broken, 1 << 20);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->width(), 48u);
  }
  // A count past the block's end: the entries it holds are read, no more.
  auto counted = image::open(image::Format::webp, many, 1 << 20);
  ASSERT_TRUE(counted.has_value());
}

TEST(OfferImage, RefusalsInTheirOrder) {
  Bytes png = encoded(100, 50, ".png");
  Bytes damaged = png;
  damaged.resize(damaged.size() / 2);
  Bytes cut_webp = encoded(100, 50, ".webp[lossless]");
  cut_webp.resize(cut_webp.size() * 2 / 3);
  std::string gif = "GIF89a\x01\x00\x01\x00";
  std::string text = "just some text, not an image";
  struct Case {
    const char* what;
    OfferImageUpload in;
    const char* logged;
  };
  const std::vector<Case> cases{
      {"ratio off", upload(png, 0, 0, 60, 50), "CroppedAspectRatioMismatch"},
      {"width rounds to 0", upload(png, 0, 0, 0.4f, 50), "CropParameterError"},
      {"one pixel past the right edge", upload(png, 1, 0, 100, 50), "CropOutOfBounds"},
      {"saturated x", upload(png, 4294967296.0f, 0, 2, 1), "CropOutOfBounds"},
      {"gif", upload(Bytes(gif.begin(), gif.end()), 0, 0, 1, 1), "UnsupportedFormat { format_description: \"GIF\" }"},
      {"text", upload(Bytes(text.begin(), text.end()), 0, 0, 1, 1), "FormatGuessingError"},
      {"damaged png body", upload(damaged, 0, 0, 100, 50), "DecodingError"},
      {"width 0 in a damaged file", upload(damaged, 0, 0, 0.4f, 50), "DecodingError"},
      {"cut-off webp", upload(cut_webp, 0, 0, 100, 50), "DecodingError"},
      {"ratio off in a cut-off webp", upload(cut_webp, 0, 0, 60, 50), "DecodingError"},
  };
  log_lines();
  for (const auto& c : cases) {
    EXPECT_TRUE(refused(process_offer_image("s1", 2.0, c.in))) << c.what;
    EXPECT_EQ(last_log_line(),
              "Image processing failed for session_id " + server::session_fingerprint("s1") + ": " + c.logged)
        << c.what;
  }
  // A box that ends exactly at the edges is inside.
  EXPECT_TRUE(process_offer_image("s1", 1.0, upload(png, 50, 0, 50, 50)).has_value());
}

TEST(OfferImage, DecodingBombIsRefusedFromItsHeader) {
  // A PNG whose header claims 100000 × 100000 RGBA pixels (40 GB) over a few bytes of data.
  VipsImage* tiny = pattern(1, 1, 4);
  Bytes png = saved(tiny, ".png");
  g_object_unref(tiny);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(16, 100000);
  put32(20, 100000);
  // The IHDR checksum over type and data.
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= png[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  put32(29, ~crc);
  auto decoded = image::open(image::Format::png, png, server::next::add_offer::max_decoded_image_bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().find("memory limit"), std::string::npos) << decoded.error();
  EXPECT_TRUE(refused(process_offer_image("s1", 1.0, upload(png, 0, 0, 10, 10))));

  // A lossless WebP of 16383 × 16383 (805 MB decoded) in a few dozen bytes; 8192 × 8192 fits.
  Bytes huge = solid_webp(16383, 16383);
  auto webp_bomb = image::open(image::Format::webp, huge, server::next::add_offer::max_decoded_image_bytes);
  ASSERT_FALSE(webp_bomb.has_value());
  EXPECT_NE(webp_bomb.error().find("memory limit"), std::string::npos) << webp_bomb.error();
  auto fitting = image::open(image::Format::webp, solid_webp(8192, 8192), server::next::add_offer::max_decoded_image_bytes);
  ASSERT_TRUE(fitting.has_value()) << fitting.error();
  EXPECT_EQ(fitting->width(), 8192u);

  Bytes big_bmp = bmp(2, 2);
  for (int i = 0; i < 4; ++i) big_bmp[18 + i] = big_bmp[22 + i] = static_cast<std::uint8_t>(60000 >> (8 * i));
  auto bomb = image::open(image::Format::bmp, big_bmp, server::next::add_offer::max_decoded_image_bytes);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_NE(bomb.error().find("memory limit"), std::string::npos) << bomb.error();
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes first_half(const Bytes& d) { return Bytes(d.begin(), d.begin() + d.size() / 2); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The UI's image, declared as image/webp, image/png or image/jpeg.
std::expected<server::next::add_offer::OfferImage, SubmitStepError> submitted(const char* type, const Bytes& data,
                                                                              double ratio = 1.5,
                                                                              std::uint64_t memory = std::uint64_t{1}
                                                                                                     << 30) {
  return off_thread(
      ratio,
      [&](const auto& state) {
    OfferImage image{type, data};
    return server::next::add_offer::check_submitted_image_off_thread(state, "s1", std::move(image), "u1");
      },
      memory);
}

std::string chunk_of(const Bytes& webp) { return webp.size() < 16 ? "" : std::string(webp.begin() + 12, webp.begin() + 16); }

// A simple WebP file put into an extended container with ICC, EXIF, XMP and an unknown chunk around
// its image.
Bytes with_metadata(const Bytes& simple, std::uint32_t w, std::uint32_t h) {
  auto le = [](Bytes& out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto chunk = [&](Bytes& out, const char* tag, const Bytes& body) {
    out.insert(out.end(), tag, tag + 4);
    le(out, static_cast<std::uint32_t>(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
  };
  Bytes vp8x{0x20 | 0x08 | 0x04, 0, 0, 0};
  le(vp8x, w - 1, 3);
  le(vp8x, h - 1, 3);
  Bytes body{'W', 'E', 'B', 'P'};
  chunk(body, "VP8X", vp8x);
  chunk(body, "ICCP", Bytes(40, 7));
  body.insert(body.end(), simple.begin() + 12, simple.end());
  const std::string exif("II*\0\x08\0\0\0\0\0\0\0\0\0", 14), xmp = "<x:xmpmeta>secret place</x:xmpmeta>";
  chunk(body, "EXIF", Bytes(exif.begin(), exif.end()));
  chunk(body, "XMP ", Bytes(xmp.begin(), xmp.end()));
  const std::string unknown = "GPS 38.7N 9.1W secret";
  chunk(body, "ZZZZ", Bytes(unknown.begin(), unknown.end()));
  Bytes file{'R', 'I', 'F', 'F'};
  le(file, static_cast<std::uint32_t>(body.size()), 4);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A simple WebP file (one image chunk, no metadata), as a browser's canvas writes one.
Bytes simple_webp(bool lossless) {
  Bytes png = encoded(90, 60, ".png");
  auto opened = image::open(image::Format::png, png, 1 << 24);
  auto webp = lossless ? image::encode_lossless_webp(*opened) : image::encode_lossy_webp(*opened, 92);
  return webp ? *webp : Bytes{};
}

TEST(SubmittedImage, BrowserWebpIsKeptAsSentWithoutItsMetadata) {
  for (bool lossless : {false, true}) {
    Bytes webp = simple_webp(lossless);
    ASSERT_EQ(chunk_of(webp), lossless ? "VP8L" : "VP8 ");
    auto kept = submitted("image/webp", webp);
    ASSERT_TRUE(kept.has_value()) << lossless;
    EXPECT_EQ(kept->content_type, "image/webp");
    EXPECT_EQ(kept->data, webp) << lossless;  // not encoded again

    Bytes tagged = with_metadata(webp, 90, 60);
    ASSERT_EQ(probe(tagged, 0, 0).width, 90) << lossless;  // a file that decodes
    auto stripped = submitted("image/webp", tagged);
    ASSERT_TRUE(stripped.has_value()) << lossless;
    EXPECT_EQ(stripped->data, webp) << lossless;
    EXPECT_EQ(std::string(stripped->data.begin(), stripped->data.end()).find("secret"), std::string::npos);
  }
  // With alpha, the image is a lossy frame and its alpha chunk: both kept, nothing else.
  Bytes rgba_png = encoded(90, 60, ".png", 4);
  auto rgba_opened = image::open(image::Format::png, rgba_png, 1 << 24);
  ASSERT_TRUE(rgba_opened.has_value());
  Bytes rgba = image::encode_lossy_webp(*rgba_opened, 90).value_or(Bytes{});
  ASSERT_EQ(chunk_of(rgba), "VP8X");
  auto kept = submitted("image/webp", rgba);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->data, rgba);
  {
    std::string text(rgba.begin(), rgba.end());
    std::size_t alph = text.find("ALPH");
    ASSERT_NE(alph, std::string::npos);
    Bytes tagged =
        with_metadata(joined(Bytes(rgba.begin(), rgba.begin() + 12), Bytes(rgba.begin() + alph, rgba.end())), 90, 60);
    tagged[20] |= 0x10;  // the alpha flag of VP8X
    auto stripped = submitted("image/webp", tagged);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(stripped->data, rgba);
  }
}

TEST(SubmittedImage, PngAndJpegAreEncodedOnceAsLossyWebpUpright) {
  Bytes png = encoded(90, 60, ".png");
  auto from_png = submitted("image/png", png);
  ASSERT_TRUE(from_png.has_value());
  EXPECT_EQ(from_png->content_type, "image/webp");
  EXPECT_EQ(chunk_of(from_png->data), "VP8 ");  // opaque: no alpha chunk, no extended header
  EXPECT_EQ(probe(from_png->data, 0, 0).width, 90);
  // Turned by EXIF, as the htmx road turns it; a WebP file turned by its EXIF is encoded upright too.
  Bytes jpeg = fixture("orientation-6.jpg");
  for (auto [type, file] : {std::pair{"image/jpeg", jpeg}, std::pair{"image/webp", as_webp(jpeg)}}) {
    auto upright = submitted(type, file, 32.0 / 48.0);
    ASSERT_TRUE(upright.has_value()) << type;
    EXPECT_EQ(chunk_of(upright->data), "VP8 ") << type;
    Probe shown = probe(upright->data, 4, 4);
    EXPECT_EQ(shown.width, 32) << type;
    EXPECT_EQ(shown.height, 48) << type;
    EXPECT_GT(shown.pixel[0], 200) << type;  // red at the top left
    EXPECT_LT(shown.pixel[1], 60) << type;
  }
}

// A photo-like picture: smooth gradients under fine noise, as a camera's sensor gives.
Bytes photo_like(int w, int h, const char* suffix) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
  std::uint32_t noise = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      for (int b = 0; b < 3; ++b) {
        noise = noise * 1664525u + 1013904223u;
        int n = static_cast<int>(noise >> 28) - 8;
        int base = b == 0 ? x * 255 / w : b == 1 ? y * 255 / h : (x + y) * 127 / (w + h) + 64;
        p[b] = static_cast<std::uint8_t>(std::clamp(base + n, 0, 255));
      }
    }
  encoded(1, 1, ".png");  // starts libvips
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), w, h, 3, VIPS_FORMAT_UCHAR);
  Bytes out = saved(image, suffix);
  g_object_unref(image);
  return out;
}

// The WebP made of a photo is no larger than the part it came from, at every quality the UI's
// image step sends a JPEG at, and below them.
TEST(SubmittedImage, WebpOfAPhotoIsNoLargerThanItsPart) {
  for (const char* suffix : {".jpg[Q=92]", ".jpg[Q=85]", ".jpg[Q=60]", ".jpg[Q=40]"}) {
    Bytes jpeg = photo_like(640, 360, suffix);
    auto stored = submitted("image/jpeg", jpeg, 16.0 / 9.0);
    ASSERT_TRUE(stored.has_value()) << suffix;
    EXPECT_EQ(chunk_of(stored->data), "VP8 ") << suffix;
    EXPECT_LE(stored->data.size(), jpeg.size()) << suffix;
    EXPECT_EQ(probe(stored->data, 0, 0).width, 640) << suffix;
  }
}

TEST(SubmittedImage, RefusalsAreLogged) {
  Bytes png = encoded(90, 60, ".png");
  Bytes damaged_png = png;
  damaged_png.resize(damaged_png.size() / 2);
  Bytes lossy = simple_webp(false);
  Bytes cut = lossy;
  cut.resize(cut.size() * 2 / 3);
  Bytes lossless_cut = simple_webp(true);
  lossless_cut.resize(lossless_cut.size() * 2 / 3);
  VipsImage* frames = pattern(90, 120, 3);
  vips_image_set_int(frames, "page-height", 60);
  Bytes animated = saved(frames, ".webp");
  g_object_unref(frames);
  std::string text = "just some text", riff = "RIFF....WEBP but not really";
  struct Case {
    const char* what;
    const char* type;
    Bytes data;
    double ratio;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"png declared as webp", "image/webp", png, 1.5, "UnsupportedFormat { format_description: \"PNG\" }"},
      {"webp declared as jpeg", "image/jpeg", lossy, 1.5, "UnsupportedFormat { format_description: \"WebP\" }"},
      {"text", "image/webp", Bytes(text.begin(), text.end()), 1.5, "FormatGuessingError"},
      {"a WebP signature only", "image/webp", Bytes(riff.begin(), riff.end()), 1.5, "DecodingError"},
      {"animated", "image/webp", animated, 1.5, "UnsupportedFormat { format_description: \"animated WebP\" }"},
      {"cut-off lossy webp", "image/webp", cut, 1.5, "DecodingError"},
      {"cut-off lossless webp", "image/webp", lossless_cut, 1.5, "DecodingError"},
      {"webp bomb", "image/webp", solid_webp(16383, 16383), 1.0, "DecodingError"},
      {"damaged png", "image/png", damaged_png, 1.5, "DecodingError"},
      {"webp ratio off", "image/webp", lossy, 1.0, "CroppedAspectRatioMismatch"},
      {"png ratio off", "image/png", png, 1.0, "CroppedAspectRatioMismatch"},
      {"too big", "image/png", Bytes(2097153, 0xFF), 1.5, "image of 2097153 bytes exceeds 2097152"},
  };
  log_lines();
  for (const auto& c : cases) {
    EXPECT_TRUE(refused(submitted(c.type, c.data, c.ratio))) << c.what;
    EXPECT_EQ(last_log_line(),
              "Image processing failed for session_id " + server::session_fingerprint("s1") + ": " + c.logged)
        << c.what;
  }
}

// The chunks of a PNG file after its signature: tag and body.
std::vector<std::pair<std::string, Bytes>> png_chunks(const Bytes& png) {
  std::vector<std::pair<std::string, Bytes>> out;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t n = png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    out.emplace_back(std::string(png.begin() + at + 4, png.begin() + at + 8),
                     Bytes(png.begin() + at + 8, png.begin() + at + 8 + n));
    at += 12 + n;
  }
  return out;
}

// A PNG file of those chunks, each with a right checksum.
Bytes png_of(const std::vector<std::pair<std::string, Bytes>>& chunks) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto be32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  };
  for (const auto& [tag, body] : chunks) {
    be32(static_cast<std::uint32_t>(body.size()));
    std::size_t from = out.size();
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), body.begin(), body.end());
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = from; i < out.size(); ++i) {
      crc ^= out[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    be32(~crc);
  }
  return out;
}

// Where each run of a JPEG file's coded data begins: past each scan's header and each restart
// marker, in file order.
std::vector<std::size_t> coded_runs(const Bytes& d) {
  std::vector<std::size_t> out;
  for (std::size_t i = 2; i + 3 < d.size(); ++i) {
    if (d[i] != 0xFF) continue;
    if (d[i + 1] == 0xDA)
      out.push_back(i + 2 + (d[i + 2] << 8 | d[i + 3]));
    else if (d[i + 1] >= 0xD0 && d[i + 1] <= 0xD7)
      out.push_back(i + 2);
  }
  return out;
}

// The coded data that begins at `at`, up to the next marker.
Bytes coded_run(const Bytes& d, std::size_t at) {
  std::size_t end = at;
  while (end + 1 < d.size() && !(d[end] == 0xFF && d[end + 1] != 0x00)) ++end;
  return Bytes(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(end));
}

Bytes inserted(Bytes d, std::size_t at, const Bytes& bytes) {
  d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  return d;
}

Bytes flipped(Bytes d, std::size_t at, int bit) {
  d[at] ^= static_cast<std::uint8_t>(1 << bit);
  return d;
}

// A file whose image data does not cover the size its header gives is refused by both roads as
// undecodable; whole files with what cameras and browsers put around them are taken, and so are
// files whose damage costs no pixel.
TEST(OfferImage, DamagedFilesAreRefusedByBothRoads) {
  constexpr int w = 320, h = 180;
  const Bytes eoi{0xFF, 0xD9};
  Bytes jpeg = encoded(w, h, ".jpg[Q=90]");
  Bytes progressive = encoded(w, h, ".jpg[Q=90,interlace]");
  // The frame header (SOF0, or SOF2 for a progressive file) claiming twice the height and width.
  auto claims_more = [](Bytes d) {
    for (std::size_t i = 2; i + 9 < d.size(); ++i)
      if (d[i] == 0xFF && (d[i + 1] == 0xC0 || d[i + 1] == 0xC2)) {
        d[i + 5] = (2 * h) >> 8, d[i + 6] = (2 * h) & 0xFF, d[i + 7] = (2 * w) >> 8, d[i + 8] = (2 * w) & 0xFF;
        break;
      }
    return d;
  };
  Bytes jpeg_middle = joined(joined(first_half(jpeg), eoi), Bytes(jpeg.begin() + jpeg.size() / 2, jpeg.end()));
  // Files whose damage costs no pixel: libjpeg warns about each, and decodes them to the pixels of
  // the whole file.
  auto after_start = [](const Bytes& d, const Bytes& segment) {
    Bytes out(d.begin(), d.begin() + 2);
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), d.begin() + 2, d.end());
    return out;
  };
  auto before_first = [](const Bytes& d, std::uint8_t marker, const Bytes& stray) {
    Bytes out = d;
    for (std::size_t i = 2; i + 1 < out.size(); ++i)
      if (out[i] == 0xFF && out[i + 1] == marker) {
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), stray.begin(), stray.end());
        break;
      }
    return out;
  };
  const Bytes jfif_2_01{0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x02, 0x01, 0x01, 0x00, 0x48, 0x00, 0x48, 0x00, 0x00};
  const Bytes adobe_7{0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0x00, 0x64, 0x00, 0x00, 0x00, 0x00, 0x07};
  Bytes no_end(jpeg.begin(), jpeg.end() - 2), progressive_no_end(progressive.begin(), progressive.end() - 2);
  // A progressive file cut where a scan begins: every pixel is there, but coarser than the file's.
  Bytes progressive_scans_cut = progressive;
  for (std::size_t i = progressive.size() - 2; i > 2; --i)
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) {
      progressive_scans_cut.resize(i);
      break;
    }

  // Scan data that libjpeg skips to the next marker once a damaged scan or interval has all its
  // blocks: wrong blocks, and no other sign of the damage. Before the end marker the same warning
  // is a camera's padding.
  Bytes restarts = encoded(w, h, ".jpg[Q=90,restart_interval=4]");
  Bytes progressive_restarts = encoded(w, h, ".jpg[Q=90,interlace,restart_interval=4]");
  const auto intervals = coded_runs(restarts), scans = coded_runs(progressive);
  ASSERT_GT(intervals.size(), 100u);
  ASSERT_GT(scans.size(), 5u);
  // The interval four block rows lower put in front of interval 10: its blocks in their place.
  Bytes interval_moved = inserted(restarts, intervals[10], coded_run(restarts, intervals[50]));
  // The longest scan after the first.
  std::size_t longest = 1;
  for (std::size_t k = 1; k < scans.size(); ++k)
    if (coded_run(progressive, scans[k]).size() > coded_run(progressive, scans[longest]).size()) longest = k;
  Bytes junk(512);
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(0x11 * (i % 14 + 1));
  auto padded = [&](const Bytes& d) { return inserted(d, d.size() - 2, Bytes(64, 0)); };
  // Bytes between the second scan's coded data and the marker after it.
  auto between_scans = [&](std::size_t count) {
    return inserted(progressive, scans[1] + coded_run(progressive, scans[1]).size(), Bytes(count, 0x5A));
  };

  Bytes png = encoded(w, h, ".png");
  auto chunks = png_chunks(png);
  Bytes idat;
  std::vector<std::pair<std::string, Bytes>> head;
  for (const auto& [tag, body] : chunks)
    if (tag == "IDAT")
      idat.insert(idat.end(), body.begin(), body.end());
    else if (tag != "IEND")
      head.push_back({tag, body});
  Bytes half_idat(idat.begin(), idat.begin() + idat.size() / 2), rest(idat.begin() + idat.size() / 2, idat.end());
  auto png_with = [&](std::vector<std::pair<std::string, Bytes>> tail) {
    auto all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return png_of(all);
  };
  auto taller_png = head;
  taller_png[0].second[4] = 0, taller_png[0].second[5] = 0, taller_png[0].second[6] = (2 * h) >> 8,
  taller_png[0].second[7] = (2 * h) & 0xFF;
  taller_png.push_back({"IDAT", idat});
  taller_png.push_back({"IEND", {}});

  Bytes lossy = encoded(w, h, ".webp[Q=90]");
  Bytes lossless = encoded(w, h, ".webp[lossless]");
  // A lossy frame header claiming twice the width and height (VP8 keeps 14 bits of each at 26).
  auto wider_webp = [](Bytes d) {
    d[26] = (2 * w) & 0xFF, d[27] = (2 * w) >> 8, d[28] = (2 * h) & 0xFF, d[29] = (2 * h) >> 8;
    return d;
  };

  struct Case {
    const char* what;
    const char* type;
    Bytes data;
    bool taken;
    const Bytes* same_pixels_as = nullptr;  // a taken file decodes exactly as this one
  };
  const std::vector<Case> cases{
      {"jpeg", "image/jpeg", jpeg, true},
      {"progressive jpeg", "image/jpeg", progressive, true},
      {"jpeg with a camera's bytes after its end", "image/jpeg",
       joined(jpeg, joined(Bytes(64, 0), bytes_of("SEFHtrailer\xFF\xD8\xFF\xE0"))), true},
      {"jpeg missing only its end marker", "image/jpeg", no_end, true, &jpeg},
      {"progressive jpeg missing only its end marker", "image/jpeg", progressive_no_end, true, &progressive},
      {"jpeg with two stray bytes before a marker", "image/jpeg", before_first(jpeg, 0xDB, {0x12, 0x34}), true, &jpeg},
      {"jpeg of JFIF version 2.01", "image/jpeg", after_start(jpeg, jfif_2_01), true, &jpeg},
      {"jpeg with an unknown Adobe transform code", "image/jpeg", after_start(jpeg, adobe_7), true, &jpeg},
      {"jpeg with restart markers", "image/jpeg", restarts, true},
      {"progressive jpeg with restart markers", "image/jpeg", progressive_restarts, true},
      {"jpeg with padding before its end marker", "image/jpeg", padded(jpeg), true, &jpeg},
      {"progressive jpeg with padding before its end marker", "image/jpeg", padded(progressive), true, &progressive},
      {"jpeg with restart markers and padding before its end marker", "image/jpeg", padded(restarts), true, &restarts},
      {"jpeg whose interval holds another's data first", "image/jpeg", interval_moved, false},
      {"progressive jpeg with 512 bytes of junk in a scan", "image/jpeg",
       inserted(progressive, scans[longest] + coded_run(progressive, scans[longest]).size() / 2, junk), false},
      // Damage found by trying: libjpeg warns of nothing but the skipped bytes for each.
      {"progressive jpeg with four bytes inserted in a scan", "image/jpeg",
       inserted(progressive, 46556, {0x11, 0x22, 0x33, 0x44}), false},
      {"progressive jpeg with a bit flipped in a scan", "image/jpeg", flipped(progressive, 36019, 5), false},
      {"progressive jpeg with another bit flipped in a scan", "image/jpeg", flipped(progressive, 4792, 3), false},
      {"jpeg with restart markers, a bit flipped", "image/jpeg", flipped(restarts, 41942, 5), false},
      {"jpeg with restart markers, another bit flipped", "image/jpeg", flipped(restarts, 72548, 4), false},
      {"progressive jpeg with restart markers, a bit flipped", "image/jpeg", flipped(progressive_restarts, 40387, 7),
       false},
      // Decodes to the pixels of the whole file, but is told by libjpeg as the damaged scans above
      // are: coded data skipped before a later scan, past what it had read ahead (the README's list).
      {"progressive jpeg with 16 stray bytes between two scans", "image/jpeg", between_scans(16), false},
      {"progressive jpeg cut where a scan begins", "image/jpeg", progressive_scans_cut, false},
      {"jpeg cut in half", "image/jpeg", first_half(jpeg), false},
      {"jpeg cut in half, end marker added", "image/jpeg", joined(first_half(jpeg), eoi), false},
      {"progressive jpeg cut, end marker added", "image/jpeg", joined(first_half(progressive), eoi), false},
      {"jpeg whose header claims more than its data", "image/jpeg", claims_more(jpeg), false},
      {"jpeg with an end marker in the middle", "image/jpeg", jpeg_middle, false},
      {"png", "image/png", png, true},
      {"interlaced png", "image/png", encoded(w, h, ".png[interlace]"), true},
      {"png with bytes after its end", "image/png", joined(png, bytes_of("trailing bytes")), true},
      {"png cut in half", "image/png", first_half(png), false},
      {"png cut in half, end chunk added", "image/png", joined(first_half(png), Bytes(png.end() - 12, png.end())),
       false},
      {"png whose image data is cut, chunks whole", "image/png", png_with({{"IDAT", half_idat}, {"IEND", {}}}), false},
      {"png whose header claims more than its data", "image/png", png_of(taller_png), false},
      {"png with an end chunk in the middle", "image/png",
       png_with({{"IDAT", half_idat}, {"IEND", {}}, {"IDAT", rest}, {"IEND", {}}}), false},
      {"lossy webp", "image/webp", lossy, true},
      {"lossy webp with bytes after its end", "image/webp", joined(lossy, bytes_of("trailing bytes")), true},
      {"lossy webp cut in half", "image/webp", first_half(lossy), false},
      {"lossy webp whose header claims more than its data", "image/webp", wider_webp(lossy), false},
      {"lossless webp cut in half", "image/webp", first_half(lossless), false},
  };
  log_lines();
  const std::string decoding =
      "Image processing failed for session_id " + server::session_fingerprint("s1") + ": DecodingError";
  for (const auto& c : cases) {
    // A refusal is the image's own: the visitor reads that the file cannot be taken.
    auto htmx = process_offer_image("s1", 16.0 / 9.0, upload(c.data, 0, 0, w, h));
    EXPECT_EQ(htmx.has_value(), c.taken) << "htmx: " << c.what;
    if (!c.taken) {
      EXPECT_TRUE(refused(htmx)) << "htmx: " << c.what;
      EXPECT_TRUE(last_log_line().ends_with(decoding)) << "htmx: " << c.what << ": " << last_log_line();
    }
    auto ui = submitted(c.type, c.data, 16.0 / 9.0);
    EXPECT_EQ(ui.has_value(), c.taken) << "submit: " << c.what;
    if (!c.taken) {
      EXPECT_TRUE(refused(ui)) << "submit: " << c.what;
      EXPECT_TRUE(last_log_line().ends_with(decoding)) << "submit: " << c.what << ": " << last_log_line();
    }
    if (c.same_pixels_as && htmx) {
      // Lossless: the same pixels give the same file.
      auto whole = process_offer_image("s1", 16.0 / 9.0, upload(*c.same_pixels_as, 0, 0, w, h));
      ASSERT_TRUE(whole.has_value()) << c.what;
      EXPECT_TRUE(htmx->data == whole->data) << "htmx: " << c.what;
    }
  }
  // The stray bytes between scans cost no pixel.
  auto decoded_pixels = [](const Bytes& d) {
    VipsImage* image = nullptr;
    if (vips_jpegload_buffer(const_cast<std::uint8_t*>(d.data()), d.size(), &image, "fail_on", VIPS_FAIL_ON_NONE,
                             nullptr))
      return Bytes{};
    Bytes out = pixels_of(image);
    g_object_unref(image);
    return out;
  };
  EXPECT_EQ(decoded_pixels(between_scans(16)), decoded_pixels(progressive));
  // The phone photos of the test data, each stored in its own orientation and shown 32 × 48.
  for (int orientation : {1, 3, 6, 8}) {
    Bytes photo = fixture("orientation-" + std::to_string(orientation) + ".jpg");
    EXPECT_TRUE(process_offer_image("s1", 32.0 / 48.0, upload(photo, 0, 0, 32, 48)).has_value()) << orientation;
    EXPECT_TRUE(submitted("image/jpeg", photo, 32.0 / 48.0).has_value()) << orientation;
  }
}

// An image whose work alone would take more memory than all the images are given is refused up
// front, as one past the decoding bound, on both roads; one whose work fits is taken.
TEST(OfferImage, ImageLargerThanTheWholeBudgetIsRefused) {
  const std::uint64_t budget = 64u << 20;
  Bytes fits = encoded(1024, 576, ".png"), too_large = encoded(2048, 1152, ".png");
  ASSERT_LE(image::lossless_webp_peak_bytes(1024, 576), budget);
  ASSERT_GT(image::lossless_webp_peak_bytes(2048, 1152), budget);
  EXPECT_TRUE(process_offer_image("s1", 16.0 / 9.0, upload(fits, 0, 0, 1024, 576), budget).has_value());
  log_lines();
  auto refused_htmx = process_offer_image("s1", 16.0 / 9.0, upload(too_large, 0, 0, 2048, 1152), budget);
  EXPECT_TRUE(refused(refused_htmx));
  EXPECT_TRUE(last_log_line().ends_with("session_id " + server::session_fingerprint("s1") + ": DecodingError"))
      << last_log_line();

  const std::uint64_t small = 20u << 20;
  ASSERT_LE(image::lossy_webp_peak_bytes(512, 288), small);
  ASSERT_GT(image::lossy_webp_peak_bytes(1024, 576), small);
  EXPECT_TRUE(submitted("image/png", encoded(512, 288, ".png"), 16.0 / 9.0, small).has_value());
  EXPECT_TRUE(refused(submitted("image/png", fits, 16.0 / 9.0, small)));
  EXPECT_TRUE(last_log_line().ends_with("session_id " + server::session_fingerprint("s1") + ": DecodingError"))
      << last_log_line();
}

// The heap's growth while `run` runs and the allocations it made, every thread's counted: through
// the sanitizer's allocator hooks in the sanitizer build, through this program's own malloc in
// the others. Counted in bytes and calls, not time, so that a loaded machine changes nothing.
struct HeapWatch {
  static inline std::atomic<std::int64_t> live{0}, peak{0}, calls{0};
  static void grew(std::size_t size) {
    ++calls;
    std::int64_t now = live += static_cast<std::int64_t>(size);
    for (std::int64_t p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {}
  }
  static void shrank(std::size_t size) { live -= static_cast<std::int64_t>(size); }
};

#if defined(__SANITIZE_ADDRESS__)
void on_malloc(const volatile void*, std::size_t size) { HeapWatch::grew(size); }
void on_free(const volatile void* ptr) { HeapWatch::shrank(__sanitizer_get_allocated_size(ptr)); }
bool watch_heap() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#else
bool watch_heap() { return true; }
#endif

struct HeapUse {
  std::int64_t bytes = 0;        // the peak above what was held before
  std::int64_t allocations = 0;  // calls, a measure of the work done that a loaded machine does not change
};

template <class F>
HeapUse heap_use(F run) {
  EXPECT_TRUE(watch_heap());
  HeapWatch::peak = HeapWatch::live.load();
  const std::int64_t start = HeapWatch::live, calls = HeapWatch::calls;
  run();
  return {HeapWatch::peak - start, HeapWatch::calls - calls};
}

template <class F>
std::int64_t heap_growth(F run) {
  return heap_use(run).bytes;
}

// A large image in a small file gets no more memory before the image work than its header needs,
// on both roads: what needs decoding is left to the image work, inside its budget. The budget here
// is smaller than each image's work, so that each is refused before the work; the 14000 × 9000
// progressive JPEG (the first scans of a 320 × 180 one under its frame header) is what a full
// decode would need 378 MB for.
TEST(OfferImage, ChecksBeforeTheImageWorkReadTheHeaderOnly) {
  Bytes progressive = encoded(320, 180, ".jpg[Q=85,interlace,subsample_mode=on]");
  for (std::size_t i = 2; i + 9 < progressive.size(); ++i)
    if (progressive[i] == 0xFF && progressive[i + 1] == 0xC2) {
      progressive[i + 5] = 9000 >> 8, progressive[i + 6] = 9000 & 0xFF;
      progressive[i + 7] = 14000 >> 8, progressive[i + 8] = 14000 & 0xFF;
      break;
    }
  // A one-bit BMP of 4000 × 4000 in 2 MB: 48 MB of pixels once decoded.
  Bytes bits = bmp(8, 8);
  {
    const std::uint32_t side = 4000, stride = (side + 31) / 32 * 4;
    Bytes d(62 + std::size_t{stride} * side, 0x5A);
    std::copy(bits.begin(), bits.begin() + 54, d.begin());
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int k = 0; k < 4; ++k) d[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    put32(2, static_cast<std::uint32_t>(d.size()));
    put32(10, 62);
    put32(18, side);
    put32(22, side);
    d[28] = 1;
    put32(46, 2);
    put32(54, 0), put32(58, 0x00FFFFFF);  // black and white
    bits = std::move(d);
  }
  ASSERT_EQ(image::open(image::Format::bmp, bits, 1u << 30).value().width(), 4000u);
  const std::uint64_t budget = 16u << 20;
  log_lines();
  struct Case {
    const char* what;
    const Bytes& data;
    const char* type;  // for the UI's road; none: the htmx road only
  } cases[] = {{"progressive jpeg", progressive, "image/jpeg"}, {"one-bit bmp", bits, nullptr}};
  for (const auto& c : cases) {
    const std::int64_t bound = static_cast<std::int64_t>((1u << 20));
    OfferImageUpload in = upload(c.data, 0, 0, 16, 9);
    std::int64_t htmx = heap_growth(
        [&] { EXPECT_TRUE(refused(process_offer_image("s1", 16.0 / 9.0, std::move(in), budget))) << c.what; });
    EXPECT_LE(htmx, bound) << "htmx: " << c.what;
    if (!c.type) continue;
    OfferImage part{c.type, c.data};
    std::int64_t ui = heap_growth([&] {
      auto work = [&](const auto& state) {
        return server::next::add_offer::check_submitted_image_off_thread(state, "s1", std::move(part), "u1");
      };
      EXPECT_TRUE(refused(off_thread(16.0 / 9.0, work, budget))) << c.what;
    });
    EXPECT_LE(ui, bound) << "submit: " << c.what;
  }
}

// Metadata that a decoder reads with the header, made to cost it hundreds of MB or a thousand
// directories in a small file, costs the header checks of both roads no more than the file's
// bound; the image work then takes each within its estimate, and the stored photo carries none of
// it. A small text chunk beside them is taken as before.
TEST(OfferImage, HeaderMetadataCostsNoMoreThanTheFile) {
  using test_support::compressed_text;
  using test_support::png_with;
  const Bytes png = encoded(64, 36, ".png");
  const std::string secret = "meetwisp-test-secret";
  Bytes small_text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  small_text.insert(small_text.end(), secret.begin(), secret.end());
  // Each chunk inflates to 32 MiB: below what the decoder takes of one chunk, it keeps them all.
  const std::size_t inflated = std::size_t{32} << 20;
  const Bytes ztxt = png_with(png, {compressed_text("zTXt", inflated), compressed_text("zTXt", inflated)});
  const Bytes itxt = png_with(png, {compressed_text("iTXt", inflated), compressed_text("iTXt", inflated)});
  const Bytes iccp = png_with(png, {test_support::large_profile(static_cast<std::uint32_t>(inflated))});
  const Bytes text = png_with(png, {test_support::png_chunk("tEXt", small_text)});
  const Bytes pages = test_support::tiff_pages(2000);
  // Two frames with an XMP chunk, which the decoder of animations reads with the header.
  VipsImage* frames = pattern(64, 72, 3);
  vips_image_set_int(frames, "page-height", 36);
  std::string xmp = "<x:xmpmeta>" + secret + std::string(100000, ' ') + "</x:xmpmeta>";
  vips_image_set_blob_copy(frames, "xmp-data", xmp.data(), xmp.size());
  const Bytes animated = saved(frames, ".webp[lossless]");
  g_object_unref(frames);
  ASSERT_NE(std::string(animated.begin(), animated.end()).find(secret), std::string::npos);
  struct Case {
    const char* what;
    const Bytes& data;
    const char* type;  // for the UI's road; none: the htmx road only
  } cases[] = {{"zTXt", ztxt, "image/png"},
               {"compressed iTXt", itxt, "image/png"},
               {"large iCCP", iccp, "image/png"},
               {"small tEXt", text, "image/png"},
               {"a thousand TIFF pages", pages, nullptr},
               {"animated WebP with XMP", animated, nullptr}};
  // Refused as larger than the whole budget once the header is read: what is measured is the
  // header checks alone.
  const std::uint64_t too_small = 1u << 20;
  for (const auto& c : cases) {
    const auto bound = static_cast<std::int64_t>(image::header_memory_bound(c.data.size()));
    HeapUse htmx = heap_use(
        [&] { EXPECT_TRUE(refused(process_offer_image("s1", 16.0 / 9.0, upload(c.data, 0, 0, 64, 36), too_small))); });
    EXPECT_LE(htmx.bytes, bound) << "htmx: " << c.what;
    // A header takes a few hundred allocations; reading every directory, tens of thousands.
    EXPECT_LE(htmx.allocations, 1000) << "htmx: " << c.what;
    if (!c.type) continue;
    HeapUse ui = heap_use([&] { EXPECT_TRUE(refused(submitted(c.type, c.data, 16.0 / 9.0, too_small))); });
    EXPECT_LE(ui.bytes, bound) << "submit: " << c.what;
    EXPECT_LE(ui.allocations, 1000) << "submit: " << c.what;
  }
  for (const auto& c : cases) {
    std::expected<OfferImage, SubmitStepError> stored;
    std::int64_t htmx =
        heap_growth([&] { stored = process_offer_image("s1", 16.0 / 9.0, upload(c.data, 0, 0, 64, 36)); });
    ASSERT_TRUE(stored.has_value()) << c.what;
    EXPECT_LE(static_cast<std::uint64_t>(htmx), image::lossless_webp_peak_bytes(64, 36)) << "htmx: " << c.what;
    EXPECT_EQ(chunk_of(stored->data), "VP8L") << c.what;  // the image chunk alone
    EXPECT_EQ(std::string(stored->data.begin(), stored->data.end()).find(secret), std::string::npos) << c.what;
    if (!c.type) continue;
    std::int64_t ui = heap_growth([&] { stored = submitted(c.type, c.data, 16.0 / 9.0); });
    ASSERT_TRUE(stored.has_value()) << c.what;
    EXPECT_LE(static_cast<std::uint64_t>(ui), image::lossy_webp_peak_bytes(64, 36)) << "submit: " << c.what;
    EXPECT_EQ(std::string(stored->data.begin(), stored->data.end()).find(secret), std::string::npos) << c.what;
  }
}

// One account sending image after image that takes all the images' memory, and another's photo
// sent while they wait: the photo gets the next turn and is stored; the flooder's images past
// those its account may have waiting are refused as busy.
TEST(SubmittedImage, AnotherAccountsPhotoIsTakenBesideAFlood) {
  // A one-colour PNG whose work takes the whole budget: a few kB for 4 Mpx.
  const std::uint64_t budget = image::lossy_webp_peak_bytes(2000, 2000);
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 2000, 2000, "bands", 3, nullptr), 0);
  VipsImage* cast = nullptr;
  ASSERT_EQ(vips_cast_uchar(black, &cast, nullptr), 0);
  const Bytes flood = saved(cast, ".png[compression=9]");
  g_object_unref(cast);
  g_object_unref(black);
  ASSERT_LT(flood.size(), 100000u);
  const Bytes photo = encoded(300, 300, ".jpg");

  boost::asio::io_context io;
  server::next::add_offer::WizardState state;
  state.aspect_ratio = 1.0;
  // Two threads, four waiting; no start bound that a slow machine could reach.
  state.image_work = std::make_shared<server::next::add_offer::ImageWork>(2, 4, budget, std::chrono::seconds(3600));
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::future<std::expected<OfferImage, SubmitStepError>>> flooded;
  for (int i = 0; i < 10; ++i)
    flooded.push_back(boost::asio::co_spawn(
        io,
        [&state, &flood]() {
      return server::next::add_offer::check_submitted_image_off_thread(state, "s1", OfferImage{"image/png", flood},
                                                                       "flooder");
        },
        boost::asio::use_future));
  // Let the flood take its turns and queue up before the photo comes.
  for (int i = 0; i < 100 && io.poll() > 0;) ++i;
  auto other = boost::asio::co_spawn(
      io,
      [&state, &photo]() {
    return server::next::add_offer::check_submitted_image_off_thread(state, "s2", OfferImage{"image/jpeg", photo},
                                                                     "visitor");
      },
      boost::asio::use_future);
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  auto all_done = [&] {
    if (!ready(other)) return false;
    for (auto& f : flooded)
      if (!ready(f)) return false;
    return true;
  };
  while (!all_done()) io.run_one_for(std::chrono::milliseconds(100));
  auto stored = other.get();
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  EXPECT_EQ(chunk_of(stored->data), "VP8 ");
  int taken = 0, busy = 0;
  for (auto& f : flooded) {
    auto r = f.get();
    if (r)
      ++taken;
    else if (std::holds_alternative<SubmitStepError::ImageWorkBusy>(r.error().value))
      ++busy;
  }
  // Two at work and four waiting at most when the rest came.
  EXPECT_GE(taken, 2);
  EXPECT_LE(taken, 6);
  EXPECT_EQ(taken + busy, 10);
}

// The work's estimate from the header against the peak measured for whole files of that kind (in
// a release build, resident memory): an estimate must never be below what the work takes.
TEST(OfferImage, EstimatesAreNoLowerThanTheMeasuredPeaks) {
  // A small file of the kind, its frame header claiming the measured file's size.
  auto claiming = [](const char* suffix, bool cmyk, std::uint32_t width, std::uint32_t height) {
    VipsImage* image = pattern(64, 64, cmyk ? 4 : 3);
    VipsImage* typed = nullptr;
    vips_copy(image, &typed, "interpretation", cmyk ? VIPS_INTERPRETATION_CMYK : VIPS_INTERPRETATION_sRGB, nullptr);
    Bytes file = saved(typed, suffix);
    g_object_unref(typed);
    g_object_unref(image);
    for (std::size_t i = 2; i + 9 < file.size(); ++i)
      if (file[i] == 0xFF && (file[i + 1] == 0xC0 || file[i + 1] == 0xC2)) {
        file[i + 5] = static_cast<std::uint8_t>(height >> 8), file[i + 6] = height & 0xFF;
        file[i + 7] = static_cast<std::uint8_t>(width >> 8), file[i + 8] = width & 0xFF;
        break;
      }
    return file;
  };
  struct Row {
    const char* what;
    Bytes file;
    bool lossless;  // the htmx road's encoder, else the UI's
    std::uint64_t measured;
  };
  const Row rows[] = {
      {"progressive CMYK 4:4:4 JPEG of 35 Mpx to the UI's submit",
       claiming(".jpg[interlace,subsample_mode=off]", true, 7000, 5016), false, 504'000'000},
      {"baseline JPEG photograph of 12 Mpx to the htmx step", claiming(".jpg", false, 4000, 3000), true,
       std::uint64_t{37} * 12'000'000},
  };
  for (const auto& row : rows) {
    auto header = image::read_header(image::Format::jpeg, row.file, server::next::add_offer::max_decoded_image_bytes);
    ASSERT_TRUE(header.has_value()) << row.what;
    const std::uint64_t estimate =
        row.lossless ? image::lossless_webp_peak_bytes(header->width, header->height, header->decoder_bytes)
                     : image::lossy_webp_peak_bytes(header->width, header->height, header->decoder_bytes);
    EXPECT_GE(estimate, row.measured) << row.what;
  }
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
// glibc's allocator under this program's own malloc, which counts what it hands out.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

static void* counted(void* p) {
  if (p) HeapWatch::grew(malloc_usable_size(p));
  return p;
}
void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
void free(void* p) {
  if (p) HeapWatch::shrank(malloc_usable_size(p));
  __libc_free(p);
}
void* realloc(void* old, std::size_t n) {
  const std::size_t before = old ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, n);
  if (!p) {
    if (n == 0) HeapWatch::shrank(before);  // freed
    return nullptr;
  }
  HeapWatch::shrank(before);
  return counted(p);
}
void* memalign(std::size_t alignment, std::size_t n) { return counted(__libc_memalign(alignment, n)); }
void* aligned_alloc(std::size_t alignment, std::size_t n) { return counted(__libc_memalign(alignment, n)); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = counted(__libc_memalign(alignment, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) { return counted(__libc_memalign(4096, n)); }
}
#endif
