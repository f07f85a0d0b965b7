#pragma once
// Small image files that cost a decoder far more than their size: a PNG header that claims more
// pixels than there are, PNG metadata chunks whose compressed text or profile inflates to many MB,
// a TIFF file of many pages.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

using FileBytes = std::vector<std::uint8_t>;

// One chunk: length, type, data and checksum.
inline FileBytes png_chunk(std::string_view type, const FileBytes& data) {
  FileBytes out;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 4; i < out.size(); ++i) {
    crc ^= out[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  put32(~crc);
  return out;
}

inline FileBytes png_claiming(std::uint32_t width, std::uint32_t height) {
  FileBytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto append = [&](const FileBytes& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); };
  FileBytes header;
  for (std::uint32_t v : {width, height})
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
  append(png_chunk("IHDR", header));
  append(png_chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));  // an empty zlib stream
  append(png_chunk("IEND", {}));
  return out;
}

// `count` bytes of `value`, as a zlib stream: a few kB for many MB.
inline FileBytes deflated(std::size_t count, std::uint8_t value) {
  FileBytes plain(count, value);
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  FileBytes out(size);
  compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 9);
  out.resize(size);
  return out;
}

// A PNG file with the chunks put in right after its header chunk, before the image data.
inline FileBytes png_with(FileBytes png, const std::vector<FileBytes>& chunks) {
  constexpr std::size_t after_header = 8 + 12 + 13;
  for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) png.insert(png.begin() + after_header, c->begin(), c->end());
  return png;
}

// A chunk of text (zTXt, or iTXt with its compression flag) whose text inflates to `bytes`.
inline FileBytes compressed_text(std::string_view type, std::size_t bytes) {
  FileBytes body{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  if (type == "iTXt")
    body.insert(body.end(), {1, 0, 0, 0});  // compressed, deflate, no language or key
  else
    body.push_back(0);  // deflate
  FileBytes text = deflated(bytes, 'a');
  body.insert(body.end(), text.begin(), text.end());
  return png_chunk(type, body);
}

// An iCCP chunk whose RGB display profile (a well-formed header, no tags) inflates to `bytes`.
inline FileBytes large_profile(std::uint32_t bytes) {
  FileBytes profile(bytes, 0);
  auto put = [&](std::size_t at, std::string_view s) { std::copy(s.begin(), s.end(), profile.begin() + at); };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put32(0, bytes);
  put32(8, 0x02100000);
  put(12, "mntr");
  put(16, "RGB ");
  put(20, "XYZ ");
  put(36, "acsp");
  put32(68, 0xF6D6), put32(72, 0x10000), put32(76, 0xD32D);  // the D50 white point
  uLongf size = compressBound(bytes);
  FileBytes body{'i', 'c', 'c', 0, 0};
  FileBytes packed(size);
  compress2(packed.data(), &size, profile.data(), bytes, 9);
  body.insert(body.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
  return png_chunk("iCCP", body);
}

// A grey TIFF file of `count` pages of 64 × 36, each in a directory of its own, all of one strip:
// a hundred bytes a page.
inline FileBytes tiff_pages(std::size_t count) {
  const std::uint32_t width = 64, height = 36, strip = width * height;
  FileBytes d{'I', 'I', 42, 0};
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(8 + strip, 4);
  for (std::uint32_t i = 0; i < strip; ++i) d.push_back(static_cast<std::uint8_t>(i * 7));
  // Width, height, bits, compression, grey, strip offset, samples, rows per strip, strip bytes.
  const std::array<std::array<std::uint32_t, 3>, 9> tags{{{256, 3, width},
                                                          {257, 3, height},
                                                          {258, 3, 8},
                                                          {259, 3, 1},
                                                          {262, 3, 1},
                                                          {273, 4, 8},
                                                          {277, 3, 1},
                                                          {278, 3, height},
                                                          {279, 4, strip}}};
  for (std::size_t i = 0; i < count; ++i) {
    le(static_cast<std::uint32_t>(tags.size()), 2);
    for (const auto& [tag, type, value] : tags) le(tag, 2), le(type, 2), le(1, 4), le(value, 4);
    le(i + 1 < count ? static_cast<std::uint32_t>(d.size() + 4) : 0, 4);  // the next directory right after
  }
  return d;
}

}  // namespace test_support
