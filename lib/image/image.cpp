#include "lib/image/image.hpp"

#include <cstdio>  // before jpeglib.h, which needs FILE

#include <jerror.h>
#include <jpeglib.h>
#include <vips/vips.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace image {
namespace {

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    VIPS_INIT("meetwisp");
    // Each image is worked on by the thread that asks for it alone: callers decide how many
    // images, and so how many threads, run at once.
    vips_concurrency_set(1);
    // Buffer-backed loads are keyed by the buffer's address: a cached result could be handed to a
    // later call whose different bytes happen to sit at the same address.
    vips_cache_set_max(0);
  });
}

// The decoder's message, with the process-wide error buffer emptied again.
std::string vips_failure(std::string_view what) {
  std::string text(what);
  const char* buffer = vips_error_buffer();
  if (buffer && *buffer) {
    text += ": ";
    text += buffer;
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  vips_error_clear();
  return text;
}

bool starts(Bytes data, std::string_view prefix, std::size_t at = 0) {
  if (data.size() < at + prefix.size()) return false;
  return std::memcmp(data.data() + at, prefix.data(), prefix.size()) == 0;
}

std::size_t sample_bytes(VipsBandFormat format) {
  switch (format) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR: return 1;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return 2;
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
    case VIPS_FORMAT_FLOAT: return 4;
    case VIPS_FORMAT_COMPLEX:
    case VIPS_FORMAT_DOUBLE: return 8;
    case VIPS_FORMAT_DPCOMPLEX: return 16;
    default: return 16;
  }
}

bool fits(std::uint64_t width, std::uint64_t height, std::uint64_t bands, std::uint64_t sample,
          std::size_t max_bytes) {
  // Each factor is below 2^31, so the first two products cannot wrap.
  std::uint64_t pixels = width * height;
  std::uint64_t per_pixel = bands * sample;
  if (per_pixel != 0 && pixels > max_bytes / per_pixel) return false;
  return pixels * per_pixel <= max_bytes;
}

std::uint32_t le16(Bytes d, std::size_t at) { return d[at] | (d[at + 1] << 8); }
std::uint32_t le32(Bytes d, std::size_t at) {
  return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// The value of a bit field scaled to 0..255.
std::uint8_t field(std::uint32_t pixel, std::uint32_t mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  std::uint32_t bits = mask >> shift;
  std::uint32_t value = (pixel & mask) >> shift;
  if (bits == 255) return static_cast<std::uint8_t>(value);
  return static_cast<std::uint8_t>((value * 255 + bits / 2) / bits);
}

// The layout of a BMP file, as its headers give it.
struct BmpLayout {
  std::int64_t width = 0, height = 0;
  bool top_down = false;
  std::uint32_t bpp = 0, offset = 0;
  std::uint64_t stride = 0;
  int bands = 3;
  std::array<std::uint32_t, 4> masks{};  // R, G, B, A
  std::vector<std::array<std::uint8_t, 3>> palette;
};

// Uncompressed and bit-field BMP files (1, 4, 8, 16, 24 and 32 bits per pixel): the headers and
// palette, and the size of the pixel data checked against the file's, without reading a pixel.
std::expected<BmpLayout, std::string> bmp_layout(Bytes d, std::size_t max_bytes) {
  if (d.size() < 26) return std::unexpected("BMP: file too short");
  BmpLayout l;
  l.offset = le32(d, 10);
  std::uint32_t header = le32(d, 14);
  std::uint32_t compression = 0, colours = 0;
  std::size_t palette_entry = 4;
  if (header == 12) {
    l.width = le16(d, 18);
    l.height = static_cast<std::int16_t>(le16(d, 20));
    l.bpp = le16(d, 24);
    palette_entry = 3;
  } else if (header >= 40 && d.size() >= 14 + 40) {
    l.width = static_cast<std::int32_t>(le32(d, 18));
    l.height = static_cast<std::int32_t>(le32(d, 22));
    l.bpp = le16(d, 28);
    compression = le32(d, 30);
    colours = le32(d, 46);
  } else {
    return std::unexpected("BMP: unknown header");
  }
  l.top_down = l.height < 0;
  if (l.top_down) l.height = -l.height;
  if (l.width <= 0 || l.height <= 0 || l.width > VIPS_MAX_COORD || l.height > VIPS_MAX_COORD)
    return std::unexpected("BMP: bad dimensions");

  auto& masks = l.masks;
  const std::uint32_t bpp = l.bpp;
  bool bitfields = compression == 3 || compression == 6;
  if (compression != 0 && !bitfields) return std::unexpected("BMP: compressed files are not supported");
  if (bitfields) {
    if (bpp != 16 && bpp != 32) return std::unexpected("BMP: bit fields need 16 or 32 bits");
    std::size_t count = (compression == 6 || header >= 56) ? 4 : 3;
    if (d.size() < 14 + 40 + count * 4) return std::unexpected("BMP: file too short");
    for (std::size_t i = 0; i < count; ++i) masks[i] = le32(d, 14 + 40 + i * 4);
  } else if (bpp == 16) {
    masks = {0x7C00, 0x03E0, 0x001F, 0};
  } else if (bpp == 32) {
    masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0};
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return std::unexpected("BMP: unsupported bit depth");

  if (bpp <= 8) {
    std::size_t count = colours ? colours : (1u << bpp);
    if (count > 256) return std::unexpected("BMP: bad palette");
    std::size_t at = 14 + header;
    if (d.size() < at + count * palette_entry) return std::unexpected("BMP: file too short");
    for (std::size_t i = 0; i < count; ++i, at += palette_entry) l.palette.push_back({d[at + 2], d[at + 1], d[at]});
  }

  l.bands = masks[3] != 0 ? 4 : 3;
  if (!fits(l.width, l.height, l.bands, 1, max_bytes)) return std::unexpected("BMP: image exceeds the memory limit");
  l.stride = ((static_cast<std::uint64_t>(bpp) * l.width + 31) / 32) * 4;
  if (l.offset > d.size() || (d.size() - l.offset) / l.stride < static_cast<std::uint64_t>(l.height))
    return std::unexpected("BMP: pixel data truncated");
  return l;
}

// The pixels of a BMP file into RGB or RGBA: its decode, and its wholeness check (a palette index
// out of range).
std::expected<Image, std::string> decode_bmp(Bytes d, std::size_t max_bytes) {
  auto layout = bmp_layout(d, max_bytes);
  if (!layout) return std::unexpected(layout.error());
  const auto& [width, height, top_down, bpp, offset, stride, bands, masks, palette] = *layout;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * bands));
  for (std::int64_t row = 0; row < height; ++row) {
    const std::uint8_t* src = d.data() + offset + (top_down ? row : height - 1 - row) * stride;
    std::uint8_t* dst = pixels.data() + row * width * bands;
    for (std::int64_t x = 0; x < width; ++x, dst += bands) {
      if (bpp <= 8) {
        unsigned index = bpp == 8 ? src[x] : (src[x * bpp / 8] >> (8 - bpp - (x * bpp) % 8)) & ((1u << bpp) - 1);
        if (index >= palette.size()) return std::unexpected("BMP: palette index out of range");
        std::copy(palette[index].begin(), palette[index].end(), dst);
      } else if (bpp == 24) {
        dst[0] = src[x * 3 + 2];
        dst[1] = src[x * 3 + 1];
        dst[2] = src[x * 3];
      } else {
        std::uint32_t value = bpp == 16 ? le16(Bytes(src, stride), x * 2) : le32(Bytes(src, stride), x * 4);
        for (int b = 0; b < bands; ++b) dst[b] = field(value, masks[b]);
      }
    }
  }
  VipsImage* out = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), static_cast<int>(width),
                                                   static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
  if (!out) return std::unexpected(vips_failure("BMP: cannot make the image"));
  return Image(out);
}

std::uint32_t be32(Bytes d, std::size_t at) {
  return (static_cast<std::uint32_t>(d[at]) << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
}

// libvips hands out rows it could not read as blank pixels with no more than a warning, so the
// container is checked first: every PNG chunk whole with a matching checksum, up to IEND.
bool png_whole(Bytes d) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  for (std::size_t at = 8; at + 12 <= d.size();) {
    std::uint32_t length = be32(d, at);
    if (length > d.size() - at - 12) return false;
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = at + 4; i < at + 8 + length; ++i) crc = table[(crc ^ d[i]) & 0xFF] ^ (crc >> 8);
    if ((crc ^ 0xFFFFFFFFu) != be32(d, at + 8 + length)) return false;
    if (starts(d, "IEND", at + 4)) return true;
    at += 12 + length;
  }
  return false;
}

// libjpeg reports damage as warnings and decodes on, filling in what it lacks; libvips refuses a
// file on the first warning or on none. So the file is decoded once here, at an eighth of its
// size (every coefficient is still read), and refused only for a warning that costs pixels.
struct JpegCheck {
  jpeg_error_mgr err;  // first: libjpeg hands back a pointer to it
  std::jmp_buf stop;
  bool ended_early = false;  // the data ran out where a marker was due
};

[[noreturn]] void jpeg_check_failed(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegCheck*>(cinfo->err)->stop, 1); }

// libjpeg skips the bytes it finds where a marker is due, and names the marker it finds after
// them. Taken: skipped bytes in the header (stray bytes between segments), and bytes before the
// end marker (the padding cameras and editors write after the last scan). Once the first scan
// has begun, bytes skipped before a later scan (its tables or its start) or before a restart
// marker are coded data that a damaged scan or interval did not need to fill its blocks: the
// blocks are wrong, and this is the only sign of it.
bool skipped_bytes_taken(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number == 0) return true;
  return cinfo->err->msg_parm.i[1] == JPEG_EOI;
}

void jpeg_check_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // a trace, not a warning
  switch (cinfo->err->msg_code) {
    case JWRN_EXTRANEOUS_DATA:
      if (skipped_bytes_taken(cinfo)) return;
      jpeg_check_failed(cinfo);
    // No pixel lost: a JFIF revision or Adobe transform code libjpeg does not know (it then reads
    // the colours as it would without them), a bad ICC segment.
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC: return;
    // Lost only when the scans were not all there: a scan that needed more data warns on its own.
    case JWRN_JPEG_EOF: reinterpret_cast<JpegCheck*>(cinfo->err)->ended_early = true; return;
    default: jpeg_check_failed(cinfo);
  }
}

// Whether every coefficient of every component got all its bits: a progressive file cut where a
// scan begins leaves some coarse.
bool progression_complete(j_decompress_ptr cinfo) {
  if (cinfo->coef_bits == nullptr) return false;
  for (int c = 0; c < cinfo->num_components; ++c)
    for (int k = 0; k < DCTSIZE2; ++k)
      if (cinfo->coef_bits[c][k] != 0) return false;
  return true;
}

// Nothing here may need a destructor: a failure jumps back over libjpeg's frames to setjmp.
bool jpeg_reads_whole(j_decompress_ptr cinfo, JpegCheck& check, Bytes data, std::size_t max_bytes) {
  if (setjmp(check.stop)) return false;
  jpeg_create_decompress(cinfo);
  cinfo->mem->max_memory_to_use = static_cast<long>(std::min<std::size_t>(max_bytes, 1ul << 62));
  jpeg_mem_src(cinfo, data.data(), static_cast<unsigned long>(data.size()));
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
  cinfo->scale_num = 1;
  cinfo->scale_denom = 8;
  cinfo->do_fancy_upsampling = FALSE;
  if (cinfo->jpeg_color_space == JCS_YCbCr) cinfo->out_color_space = JCS_GRAYSCALE;  // the luma alone
  cinfo->buffered_image = FALSE;
  if (!jpeg_start_decompress(cinfo)) return false;
  // From libjpeg's own pool: freed with the decompressor, also after a jump.
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                              cinfo->output_width * static_cast<JDIMENSION>(cinfo->output_components), 1);
  // A file of several scans is read whole by jpeg_start_decompress.
  if (check.ended_early && jpeg_has_multiple_scans(cinfo) && !(cinfo->progressive_mode && progression_complete(cinfo)))
    return false;
  while (cinfo->output_scanline < cinfo->output_height)
    if (jpeg_read_scanlines(cinfo, row, 1) != 1) return false;
  jpeg_finish_decompress(cinfo);
  return true;
}

bool jpeg_whole(Bytes data, std::size_t max_bytes) {
  jpeg_decompress_struct cinfo{};
  JpegCheck check;
  cinfo.err = jpeg_std_error(&check.err);
  check.err.error_exit = jpeg_check_failed;
  check.err.emit_message = jpeg_check_message;
  const bool whole = jpeg_reads_whole(&cinfo, check, data, max_bytes);
  jpeg_destroy_decompress(&cinfo);
  return whole;
}

// Ready for an 8-bit encoder: CMYK turned into sRGB, deeper samples scaled down, interpretation
// set to match.
std::expected<Image, std::string> to_eight_bits(const Image& in) {
  VipsImage* source = in.get();
  Image converted;
  if (vips_image_get_interpretation(source) == VIPS_INTERPRETATION_CMYK) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(source, &srgb, VIPS_INTERPRETATION_sRGB, nullptr))
      return std::unexpected(vips_failure("cannot convert CMYK"));
    converted = Image(srgb);
    source = srgb;
  }
  VipsBandFormat format = vips_image_get_format(source);
  if (format == VIPS_FORMAT_UCHAR) {
    g_object_ref(source);
    return Image(source);
  }
  VipsImage* scaled = nullptr;
  int failed = 0;
  switch (format) {
    case VIPS_FORMAT_USHORT: failed = vips_rshift_const1(source, &scaled, 8, nullptr); break;
    case VIPS_FORMAT_UINT: failed = vips_rshift_const1(source, &scaled, 24, nullptr); break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE: failed = vips_linear1(source, &scaled, 255.0, 0.0, nullptr); break;
    default:
      g_object_ref(source);
      scaled = source;
  }
  if (failed) return std::unexpected(vips_failure("cannot scale the samples"));
  Image scaled_image(scaled);
  VipsImage* cast = nullptr;
  if (vips_cast_uchar(scaled, &cast, nullptr)) return std::unexpected(vips_failure("cannot convert to 8 bits"));
  Image cast_image(cast);
  VipsInterpretation interpretation = vips_image_get_bands(cast) >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  VipsImage* out = nullptr;
  if (vips_copy(cast, &out, "interpretation", interpretation, nullptr))
    return std::unexpected(vips_failure("cannot convert to 8 bits"));
  return Image(out);
}

// The encoder's picture: 32-bit ARGB, one word a pixel.
struct Picture {
  WebPPicture p;
  Picture() { WebPPictureInit(&p); }
  ~Picture() { WebPPictureFree(&p); }
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
};

// The libwebp output mode whose bytes, read as native words, are ARGB.
constexpr WEBP_CSP_MODE argb_words = std::endian::native == std::endian::little ? MODE_BGRA : MODE_ARGB;

// Decodes the box of a still WebP file into rows of `stride` bytes at `out`, in the byte order
// `mode` names. A lossless file is decoded whole inside libwebp whatever the box. `unfiltered` skips
// the lossy loop filter, which cannot fail: for a check whose pixels are not used.
std::expected<void, std::string> decode_webp(const Image::WebpFile& file, WEBP_CSP_MODE mode, std::uint8_t* out,
                                             std::size_t stride, bool unfiltered = false) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return std::unexpected("cannot start the WebP decoder");
  config.options.bypass_filtering = unfiltered ? 1 : 0;
  config.options.use_cropping = 1;
  config.options.crop_left = static_cast<int>(file.x);
  config.options.crop_top = static_cast<int>(file.y);
  config.options.crop_width = static_cast<int>(file.width);
  config.options.crop_height = static_cast<int>(file.height);
  config.output.colorspace = mode;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = out;
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = stride * file.height;
  VP8StatusCode status = WebPDecode(file.data.data(), file.data.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected("cannot decode: WebP status " + std::to_string(status));
  return {};
}

// Streams an 8-bit image of 1 to 4 bands (grey, grey and alpha, RGB, RGBA; more bands: the first
// four) into the picture, a strip of rows at a time.
std::expected<void, std::string> fill(VipsImage* in, WebPPicture& picture) {
  std::unique_ptr<VipsRegion, void (*)(VipsRegion*)> region(vips_region_new(in),
                                                            [](VipsRegion* r) { g_object_unref(r); });
  if (!region) return std::unexpected(vips_failure("cannot read the pixels"));
  const int width = picture.width, height = picture.height, bands = vips_image_get_bands(in);
  constexpr int strip = 16;
  for (int top = 0; top < height; top += strip) {
    VipsRect rect{0, top, width, std::min(strip, height - top)};
    if (vips_region_prepare(region.get(), &rect)) return std::unexpected(vips_failure("cannot decode"));
    for (int y = rect.top; y < rect.top + rect.height; ++y) {
      const auto* s = reinterpret_cast<const std::uint8_t*>(VIPS_REGION_ADDR(region.get(), 0, y));
      std::uint32_t* d = picture.argb + static_cast<std::size_t>(y) * picture.argb_stride;
      auto word = [](std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        return a << 24 | r << 16 | g << 8 | b;
      };
      for (int x = 0; x < width; ++x, s += bands) {
        switch (bands) {
          case 1: d[x] = word(255, s[0], s[0], s[0]); break;
          case 2: d[x] = word(s[1], s[0], s[0], s[0]); break;
          case 3: d[x] = word(255, s[0], s[1], s[2]); break;
          default: d[x] = word(s[3], s[0], s[1], s[2]);
        }
      }
    }
  }
  return {};
}

int write_to_vector(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(picture->custom_ptr);
  try {
    out->insert(out->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return 0;  // the encoder reports a failed write
  }
  return 1;
}

std::uint32_t ifd16(Bytes d, std::size_t at, bool little) {
  return little ? le16(d, at) : (static_cast<std::uint32_t>(d[at]) << 8 | d[at + 1]);
}
std::uint32_t ifd32(Bytes d, std::size_t at, bool little) { return little ? le32(d, at) : be32(d, at); }

// The orientation (1 to 8) an EXIF block gives in its first directory; 1 when it gives none.
int exif_orientation(Bytes exif) {
  if (starts(exif, std::string_view("Exif\0\0", 6))) exif = exif.subspan(6);
  if (exif.size() < 8) return 1;
  bool little = starts(exif, std::string_view("II*\0", 4));
  if (!little && !starts(exif, std::string_view("MM\0*", 4))) return 1;
  std::uint32_t directory = ifd32(exif, 4, little);
  if (directory > exif.size() || exif.size() - directory < 2) return 1;
  std::uint32_t entries = ifd16(exif, directory, little);
  for (std::uint32_t i = 0; i < entries; ++i) {
    std::size_t at = directory + 2 + std::size_t{12} * i;
    if (at + 12 > exif.size()) break;
    // Tag 0x0112, one SHORT.
    if (ifd16(exif, at, little) != 0x0112) continue;
    if (ifd16(exif, at + 2, little) != 3 || ifd32(exif, at + 4, little) != 1) return 1;
    std::uint32_t value = ifd16(exif, at + 8, little);
    return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
  }
  return 1;
}

// The EXIF chunk of an extended WebP file, or nothing.
Bytes webp_exif(Bytes d) {
  for (std::size_t at = 12; at + 8 <= d.size();) {
    std::uint32_t length = le32(d, at + 4);
    if (length > d.size() - at - 8) break;
    if (starts(d, "EXIF", at)) return d.subspan(at + 8, length);
    at += 8 + std::size_t{length} + (length & 1);
  }
  return {};
}

}  // namespace

Image& Image::operator=(Image&& other) noexcept {
  std::swap(image_, other.image_);
  std::swap(webp_, other.webp_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

Image::~Image() {
  if (image_) g_object_unref(image_);
}

// Orientations 5 to 8 swap the sides.
std::uint32_t Image::width() const {
  if (webp_) return webp_->orientation >= 5 ? webp_->height : webp_->width;
  return static_cast<std::uint32_t>(vips_image_get_width(image_));
}
std::uint32_t Image::height() const {
  if (webp_) return webp_->orientation >= 5 ? webp_->width : webp_->height;
  return static_cast<std::uint32_t>(vips_image_get_height(image_));
}
int Image::bands() const { return webp_ ? (webp_->alpha ? 4 : 3) : vips_image_get_bands(image_); }

std::optional<Format> guess_format(Bytes data) {
  data = data.first(std::min<std::size_t>(data.size(), 16));
  if (starts(data, "\x89PNG\r\n\x1A\n")) return Format::png;
  if (starts(data, "\xFF\xD8\xFF")) return Format::jpeg;
  if (starts(data, "GIF89a") || starts(data, "GIF87a")) return Format::gif;
  if (starts(data, "RIFF") && starts(data, "WEBP", 8)) return Format::webp;
  if (starts(data, std::string_view("MM\x00\x2A", 4)) || starts(data, std::string_view("II\x2A\x00", 4)))
    return Format::tiff;
  if (starts(data, "DDS ")) return Format::dds;
  if (starts(data, "BM")) return Format::bmp;
  if (starts(data, std::string_view("\x00\x00\x01\x00", 4))) return Format::ico;
  if (starts(data, "#?RADIANCE")) return Format::hdr;
  if (starts(data, std::string_view("\x00\x00", 2)) && starts(data, "ftypavif", 4)) return Format::avif;
  if (starts(data, "\x76\x2F\x31\x01")) return Format::openexr;
  if (starts(data, "qoif")) return Format::qoi;
  if (data.size() >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return Format::pnm;
  if (starts(data, "farbfeld")) return Format::farbfeld;
  return std::nullopt;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::png: return "PNG";
    case Format::jpeg: return "JPEG";
    case Format::gif: return "GIF";
    case Format::webp: return "WebP";
    case Format::tiff: return "TIFF";
    case Format::dds: return "DDS";
    case Format::bmp: return "BMP";
    case Format::ico: return "ICO";
    case Format::hdr: return "Radiance HDR";
    case Format::avif: return "AVIF";
    case Format::openexr: return "OpenEXR";
    case Format::qoi: return "QOI";
    case Format::pnm: return "PNM";
    case Format::farbfeld: return "farbfeld";
  }
  return "unknown";
}

bool decodable(Format format) {
  return format == Format::png || format == Format::jpeg || format == Format::webp || format == Format::tiff ||
         format == Format::bmp;
}

namespace {

// What a decoder reads of a file: the file itself, or a copy without the metadata its header read
// would spend memory or time on (see read_header), with the orientation that metadata gave.
struct Loadable {
  Bytes data;
  std::shared_ptr<std::vector<std::uint8_t>> copy;  // holds data when it is a copy
  std::optional<int> orientation;
};

// What a chunk walk keeps of a file: nothing is copied until the first chunk left out.
class Kept {
 public:
  explicit Kept(Bytes file) : file_(file) {}
  void keep(std::size_t from, std::size_t to) {
    if (copy_)
      copy_->insert(copy_->end(), file_.begin() + static_cast<std::ptrdiff_t>(from),
                    file_.begin() + static_cast<std::ptrdiff_t>(to));
  }
  void leave_out(std::size_t from) {
    if (!copy_)
      copy_ =
          std::make_shared<std::vector<std::uint8_t>>(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(from));
  }
  // The walk ended at `at`: what follows is kept as it is.
  Loadable done(std::size_t at, std::optional<int> orientation) {
    if (!copy_) return {file_, nullptr, std::nullopt};
    keep(at, file_.size());
    Bytes data = *copy_;
    return {data, std::move(copy_), orientation};
  }

 private:
  Bytes file_;
  std::shared_ptr<std::vector<std::uint8_t>> copy_;
};

// The chunks that make a PNG's pixels; the text, profile and EXIF chunks are inflated or parsed
// whole with the header. The walk stops at the first chunk cut off: the decoder finds that.
Loadable png_loadable(Bytes d) {
  auto pixels = [&](std::size_t at) {
    for (std::string_view type : {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"})
      if (starts(d, type, at + 4)) return true;
    return false;
  };
  Kept kept(d);
  std::optional<int> orientation;
  std::size_t at = 8;
  while (at + 12 <= d.size()) {
    std::uint32_t length = be32(d, at);
    if (length > d.size() - at - 12) break;
    const std::size_t end = at + 12 + length;
    if (pixels(at)) {
      kept.keep(at, end);
    } else {
      // The first EXIF chunk is the one the decoder reads the orientation from.
      if (starts(d, "eXIf", at + 4) && !orientation) orientation = exif_orientation(d.subspan(at + 8, length));
      kept.leave_out(at);
    }
    const bool last = starts(d, "IEND", at + 4);
    at = end;
    if (last) break;
  }
  return kept.done(std::min(at, d.size()), orientation.value_or(1));
}

// A TIFF file's first directory alone, which holds the image read here: the decoder reads every
// directory of the chain (a thousand in 100 kB) to count the pages.
Loadable tiff_loadable(Bytes d) {
  if (d.size() < 8) return {d, nullptr, std::nullopt};
  const bool little = d[0] == 'I';
  const std::uint32_t first = ifd32(d, 4, little);
  if (first > d.size() || d.size() - first < 2) return {d, nullptr, std::nullopt};
  const std::size_t next = first + 2 + std::size_t{12} * ifd16(d, first, little);
  if (next + 4 > d.size() || ifd32(d, next, little) == 0) return {d, nullptr, std::nullopt};
  auto copy = std::make_shared<std::vector<std::uint8_t>>(d.begin(), d.end());
  std::fill_n(copy->begin() + static_cast<std::ptrdiff_t>(next), 4, 0);
  return {*copy, copy, std::nullopt};
}

// An animated WebP file without its ICC, EXIF and XMP chunks (flags cleared to match), which the
// decoder copies and parses with the header.
Loadable webp_loadable(Bytes d) {
  Kept kept(d);
  std::size_t left_out = 0, vp8x = 0;
  std::size_t at = 12;
  while (at + 8 <= d.size()) {
    std::uint32_t length = le32(d, at + 4);
    if (length > d.size() - at - 8) break;
    const std::size_t end = std::min(d.size(), at + 8 + std::size_t{length} + (length & 1));
    if (starts(d, "ICCP", at) || starts(d, "EXIF", at) || starts(d, "XMP ", at)) {
      kept.leave_out(at);
      left_out += end - at;
    } else {
      if (starts(d, "VP8X", at) && length > 0) vp8x = at + 8 - left_out;
      kept.keep(at, end);
    }
    at = end;
  }
  Loadable in = kept.done(std::min(at, d.size()), exif_orientation(webp_exif(d)));
  if (!in.copy) return in;
  auto& copy = *in.copy;
  const auto riff = static_cast<std::uint32_t>(le32(d, 4) - std::min<std::size_t>(left_out, le32(d, 4)));
  for (int i = 0; i < 4; ++i) copy[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
  if (vp8x) copy[vp8x] &= static_cast<std::uint8_t>(~(0x20 | 0x08 | 0x04));
  return in;
}

Loadable loadable(Format format, Bytes data) {
  switch (format) {
    case Format::png: return png_loadable(data);
    case Format::tiff: return tiff_loadable(data);
    case Format::webp: return webp_loadable(data);
    default: return {data, nullptr, std::nullopt};
  }
}

// The header of a file of a decodable format other than BMP; pixels are decoded on demand.
std::expected<Image, std::string> load(Format format, Bytes file, VipsAccess access) {
  Loadable in = loadable(format, file);
  void* buffer = const_cast<std::uint8_t*>(in.data.data());
  const std::size_t size = in.data.size();
  VipsImage* opened = nullptr;
  int failed = 1;
  switch (format) {
    case Format::png:
      failed = vips_pngload_buffer(buffer, size, &opened, "access", access, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case Format::jpeg:
      // Checked by jpeg_whole: what libjpeg still warns about costs no pixel.
      failed = vips_jpegload_buffer(buffer, size, &opened, "access", access, "fail_on", VIPS_FAIL_ON_NONE, nullptr);
      break;
    case Format::webp:
      failed = vips_webpload_buffer(buffer, size, &opened, "access", access, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    case Format::tiff:
      failed = vips_tiffload_buffer(buffer, size, &opened, "access", access, "fail_on", VIPS_FAIL_ON_ERROR, nullptr);
      break;
    default: return std::unexpected(std::string("no decoder for ") + std::string(format_name(format)));
  }
  if (failed) return std::unexpected(vips_failure("cannot read the header"));
  if (in.orientation) vips_image_set_int(opened, VIPS_META_ORIENTATION, *in.orientation);
  return Image(opened, std::move(in.copy));
}

}  // namespace

namespace {

struct Point {
  std::uint32_t x, y;
};

// Where the pixel (x, y) of the shown image lies in a stored box of width × height under an EXIF
// orientation: 2 mirrors, 3 turns half round, 4 flips, 5 transposes, 6 is turned a quarter
// clockwise to show, 7 transverses, 8 is turned a quarter anticlockwise.
Point stored_point(int orientation, std::uint32_t width, std::uint32_t height, std::uint32_t x, std::uint32_t y) {
  switch (orientation) {
    case 2: return {width - 1 - x, y};
    case 3: return {width - 1 - x, height - 1 - y};
    case 4: return {x, height - 1 - y};
    case 5: return {y, x};
    case 6: return {y, height - 1 - x};
    case 7: return {width - 1 - y, height - 1 - x};
    case 8: return {width - 1 - y, x};
    default: return {x, y};
  }
}

std::expected<Image, std::string> open_webp(Bytes data, const WebPBitstreamFeatures& features, std::size_t max_bytes) {
  auto width = static_cast<std::uint32_t>(features.width), height = static_cast<std::uint32_t>(features.height);
  if (!fits(width, height, features.has_alpha ? 4 : 3, 1, max_bytes))
    return std::unexpected("image exceeds the memory limit");
  return Image(Image::WebpFile{data, 0, 0, width, height, features.has_alpha != 0, exif_orientation(webp_exif(data))});
}

// Decodes a WebP box into the picture, turned to its orientation; a turned box goes through one
// buffer of its own size.
std::expected<void, std::string> decode_webp_into(const Image::WebpFile& file, WebPPicture& picture) {
  auto* out = reinterpret_cast<std::uint8_t*>(picture.argb);
  std::size_t stride = std::size_t{4} * static_cast<std::size_t>(picture.argb_stride);
  if (file.orientation == 1) return decode_webp(file, argb_words, out, stride);
  std::vector<std::uint32_t> stored;
  try {
    stored.resize(std::size_t{file.width} * file.height);
  } catch (const std::bad_alloc&) {
    return std::unexpected("cannot decode: out of memory");
  }
  auto decoded = decode_webp(file, argb_words, reinterpret_cast<std::uint8_t*>(stored.data()), std::size_t{4} * file.width);
  if (!decoded) return decoded;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      Point from = stored_point(file.orientation, file.width, file.height, static_cast<std::uint32_t>(x),
                                static_cast<std::uint32_t>(y));
      picture.argb[static_cast<std::size_t>(y) * picture.argb_stride + x] = stored[std::size_t{from.y} * file.width + from.x];
    }
  return {};
}

}  // namespace

namespace {

// The header of a file that libvips decodes, refused when its pixels would need more than max_bytes.
std::expected<Image, std::string> load_within(Format format, Bytes data, std::size_t max_bytes) {
  // Sequential: rows are decoded while the encoder pulls them and dropped behind it, so the
  // whole decoded image never sits in memory.
  auto stored = load(format, data, VIPS_ACCESS_SEQUENTIAL);
  if (!stored) return stored;
  if (!fits(stored->width(), stored->height(), stored->bands(), sample_bytes(vips_image_get_format(stored->get())),
            max_bytes))
    return std::unexpected("image exceeds the memory limit");
  return stored;
}

// The features of a still WebP file, which libwebp decodes alone; none for an animation or a
// header libwebp does not read (libvips then tries it).
std::optional<WebPBitstreamFeatures> still_webp(Bytes data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK || features.has_animation)
    return std::nullopt;
  return features;
}

// A progressive JPEG's coefficients, which libjpeg holds for the whole decode: two bytes a sample,
// the chroma components at a quarter of the pixels unless the file samples them all (4:4:4).
std::uint64_t coefficient_bytes(const Image& stored) {
  VipsImage* image = stored.get();
  int multiscan = 0;
  if (!vips_image_get_typeof(image, "jpeg-multiscan") || vips_image_get_int(image, "jpeg-multiscan", &multiscan) ||
      !multiscan)
    return 0;
  const char* subsampling = nullptr;
  const bool full = vips_image_get_typeof(image, "jpeg-chroma-subsample") &&
                    !vips_image_get_string(image, "jpeg-chroma-subsample", &subsampling) &&
                    std::string_view(subsampling).starts_with("4:4:4");
  const std::uint64_t pixels = std::uint64_t{stored.width()} * stored.height();
  const auto bands = static_cast<std::uint64_t>(stored.bands());
  const std::uint64_t samples = full ? pixels * bands : pixels + (bands - 1) * pixels / 4;
  return samples * 2;
}

int orientation_of(const Image& stored) {
  int orientation = vips_image_get_orientation(stored.get());
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

}  // namespace

std::expected<Header, std::string> read_header(Format format, Bytes data, std::size_t max_bytes) {
  start_vips();
  auto shown = [](std::uint32_t width, std::uint32_t height, bool still, int orientation) {
    return orientation >= 5 ? Header{height, width, still, orientation} : Header{width, height, still, orientation};
  };
  if (format == Format::bmp) {
    auto layout = bmp_layout(data, max_bytes);
    if (!layout) return std::unexpected(layout.error());
    return Header{static_cast<std::uint32_t>(layout->width), static_cast<std::uint32_t>(layout->height), false, 1};
  }
  if (format == Format::webp) {
    if (auto features = still_webp(data)) {
      auto opened = open_webp(data, *features, max_bytes);
      if (!opened) return std::unexpected(opened.error());
      return shown(opened->webp_file()->width, opened->webp_file()->height, true, opened->webp_file()->orientation);
    }
  }
  auto stored = load_within(format, data, max_bytes);
  if (!stored) return std::unexpected(stored.error());
  Header header = shown(stored->width(), stored->height(), false, orientation_of(*stored));
  header.decoder_bytes = coefficient_bytes(*stored);
  return header;
}

std::expected<Image, std::string> open(Format format, Bytes data, std::size_t max_bytes) {
  start_vips();
  if (format == Format::bmp) return decode_bmp(data, max_bytes);
  // libvips holds a still WebP file decoded several times over; libwebp alone decodes it into the
  // encoder's picture. An animation's first frame is composed by libvips.
  if (format == Format::webp)
    if (auto features = still_webp(data)) return open_webp(data, *features, max_bytes);
  auto stored = load_within(format, data, max_bytes);
  if (!stored) return stored;
  // The wholeness checks, within the bound only: a JPEG's holds its coefficients.
  if (format == Format::png && !png_whole(data)) return std::unexpected("the file is damaged or cut off");
  if (format == Format::jpeg && !jpeg_whole(data, max_bytes)) return std::unexpected("the file is damaged or cut off");
  if (orientation_of(*stored) == 1) return stored;
  // Turned or mirrored, the pixels are needed out of file order: decoded whole, then turned.
  auto whole = load(format, data, VIPS_ACCESS_RANDOM);
  if (!whole) return whole;
  VipsImage* upright = nullptr;
  if (vips_autorot(whole->get(), &upright, nullptr)) return std::unexpected(vips_failure("cannot apply the orientation"));
  return whole->derived(upright);
}

std::expected<void, std::string> check_whole(Format format, Bytes data, std::size_t max_bytes) {
  if (format == Format::jpeg || format == Format::bmp) return {};  // proved by open
  auto opened = open(format, data, max_bytes);
  if (!opened) return std::unexpected(opened.error());
  if (const auto& file = opened->webp_file()) {
    // The last row asks for every row's coded data before it; only one row is kept.
    Image::WebpFile last = *file;
    last.y = file->height - 1;
    last.height = 1;
    std::vector<std::uint8_t> row(std::size_t{4} * file->width);
    return decode_webp(last, MODE_RGBA, row.data(), row.size(), true);
  }
  double mean = 0;
  // Pulls every pixel through the decoder; the result is not needed.
  if (vips_avg(opened->get(), &mean, nullptr)) return std::unexpected(vips_failure("cannot decode"));
  return {};
}

std::expected<Image, std::string> crop(const Image& in, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                       std::uint32_t height) {
  if (width == 0 || height == 0 || x > in.width() || y > in.height() || width > in.width() - x ||
      height > in.height() - y)
    return std::unexpected("crop box outside the image");
  if (const auto& file = in.webp_file()) {
    // The shown box's corners, found in the stored box.
    Point a = stored_point(file->orientation, file->width, file->height, x, y);
    Point b = stored_point(file->orientation, file->width, file->height, x + width - 1, y + height - 1);
    Image::WebpFile box = *file;
    box.x = file->x + std::min(a.x, b.x);
    box.y = file->y + std::min(a.y, b.y);
    box.width = (a.x > b.x ? a.x - b.x : b.x - a.x) + 1;
    box.height = (a.y > b.y ? a.y - b.y : b.y - a.y) + 1;
    return Image(box);
  }
  VipsImage* area = nullptr;
  if (vips_extract_area(in.get(), &area, static_cast<int>(x), static_cast<int>(y), static_cast<int>(width),
                        static_cast<int>(height), nullptr))
    return std::unexpected(vips_failure("cannot crop"));
  // A view on the decoded pixels; the encoder copies the box into its own picture.
  return in.derived(area);
}

std::uint64_t lossless_webp_peak_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t decoder_bytes) {
  // Measured: 7 to 8 bytes a pixel for one-colour images of 130 to 145 million pixels, 37 for a
  // photograph of 12 million.
  return std::uint64_t{width} * height * 40 + decoder_bytes + (16u << 20);
}

namespace {

// The image's pixels in the encoder's picture, encoded with the given settings.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Image& in, const WebPConfig& config) {
  start_vips();
  Picture picture;
  picture.p.use_argb = 1;
  picture.p.width = static_cast<int>(in.width());
  picture.p.height = static_cast<int>(in.height());
  if (!WebPPictureAlloc(&picture.p)) return std::unexpected("WebP encoding failed: out of memory");
  if (const auto& file = in.webp_file()) {
    auto decoded = decode_webp_into(*file, picture.p);
    if (!decoded) return std::unexpected(decoded.error());
  } else {
    auto eight = to_eight_bits(in);
    if (!eight) return std::unexpected(eight.error());
    auto filled = fill(eight->get(), picture.p);
    if (!filled) return std::unexpected(filled.error());
  }
  std::vector<std::uint8_t> out;
  picture.p.writer = write_to_vector;
  picture.p.custom_ptr = &out;
  // Without metadata: the encoder writes the RIFF header and the image's chunks only.
  if (!WebPEncode(&config, &picture.p))
    return std::unexpected("WebP encoding failed: error " + std::to_string(picture.p.error_code));
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_lossless_webp(const Image& in, LosslessEffort effort) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) return std::unexpected("WebP encoding failed: cannot configure the encoder");
  config.lossless = 1;
  config.method = std::clamp(effort.method, 0, 6);
  config.quality = std::clamp(effort.quality, 0.0f, 100.0f);
  config.thread_level = effort.thread_level > 0 ? 1 : 0;
  return encode(in, config);
}

std::uint64_t lossy_webp_peak_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t decoder_bytes) {
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // The picture and its Y'CbCr copy, 6.5 bytes a pixel, beside the larger of a turn's 4 and what
  // the decoder holds, with room to spare.
  return std::max(pixels * 12, pixels * 13 / 2 + decoder_bytes + pixels) + (16u << 20);
}

std::uint64_t webp_check_peak_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{width} * height * 5 + (16u << 20);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_lossy_webp(const Image& in, float quality,
                                                                        std::size_t target_bytes) {
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, std::clamp(quality, 0.0f, 100.0f)))
    return std::unexpected("WebP encoding failed: cannot configure the encoder");
  if (target_bytes > 0) {
    // libwebp's own search for the quality, from the given one, over a few analysis passes.
    config.target_size = static_cast<int>(std::min<std::size_t>(target_bytes, 1u << 30));
    config.pass = 4;
  }
  return encode(in, config);
}

std::optional<bool> webp_animated(Bytes data) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  return features.has_animation != 0;
}

std::expected<std::vector<std::uint8_t>, std::string> webp_image_only(Bytes data) {
  // Bytes after the RIFF chunk are no part of the file, as the decoder reads it; the container
  // library refuses a file that has any.
  if (data.size() >= 8 && std::size_t{le32(data, 4)} + 8 < data.size())
    data = data.first(std::size_t{le32(data, 4)} + 8);
  WebPData in{data.data(), data.size()};
  std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&in, 0), WebPMuxDelete);
  if (!mux) return std::unexpected("cannot read the WebP container");
  // The frame comes as a file of its own: the image chunk, with its alpha chunk and the extended
  // header that announces it when there is one. No other chunk of the file is copied.
  WebPMuxFrameInfo frame{};
  WebPMuxError e = WebPMuxGetFrame(mux.get(), 1, &frame);
  if (e != WEBP_MUX_OK) return std::unexpected("cannot read the WebP image: error " + std::to_string(e));
  std::vector<std::uint8_t> out(frame.bitstream.bytes, frame.bitstream.bytes + frame.bitstream.size);
  WebPDataClear(&frame.bitstream);
  return out;
}

}  // namespace image
