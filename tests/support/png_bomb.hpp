#pragma once
// A PNG whose header claims width × height RGBA pixels over no pixel data at all: a decoder bound
// below width × height × 4 bytes refuses it from its header.
#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

inline std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  };
  auto chunk = [&](std::string_view type, const std::vector<std::uint8_t>& data) {
    put32(static_cast<std::uint32_t>(data.size()));
    const std::size_t from = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = from; i < out.size(); ++i) {
      crc ^= out[i];
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    put32(~crc);
  };
  std::vector<std::uint8_t> header;
  for (std::uint32_t v : {width, height})
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA
  chunk("IHDR", header);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});  // an empty zlib stream
  chunk("IEND", {});
  return out;
}

}  // namespace test_support
