#pragma once
// Still images on libvips and libwebp: format recognition by signature, decoding within a memory
// bound, cropping, WebP encoding and the metadata of WebP files. Decoding is lazy: pixels are read
// while the encoder pulls them into its picture, so a file is never held decoded twice.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _VipsImage VipsImage;

namespace image {

using Bytes = std::span<const std::uint8_t>;

// Formats recognised by their leading bytes, in the order the signatures are tried.
enum class Format { png, jpeg, gif, webp, tiff, dds, bmp, ico, hdr, avif, openexr, qoi, pnm, farbfeld };

// The first signature that matches the first (at most) 16 bytes, or none.
std::optional<Format> guess_format(Bytes data);
std::string_view format_name(Format format);  // "PNG", "JPEG", "GIF", ...
// The formats this layer decodes: PNG, JPEG, WebP, TIFF and BMP.
bool decodable(Format format);

// An opened image. Move-only. An image opened from a buffer reads that buffer while its pixels
// are used: the buffer must outlive the image and its crops.
class Image {
 public:
  // A still WebP file: its pixels are decoded by the encoder, straight into the encoder's own
  // picture, and only the box that is used. The box is in the file's own orientation; the image
  // is that box turned by the EXIF orientation (1 to 8).
  struct WebpFile {
    Bytes data;
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool alpha = false;
    int orientation = 1;
  };

  // The bytes a pipeline reads when they are a copy of the file of its own (see read_header).
  using Copy = std::shared_ptr<const std::vector<std::uint8_t>>;

  Image() = default;
  explicit Image(VipsImage* owned, Copy bytes = nullptr) : image_(owned), bytes_(std::move(bytes)) {}
  explicit Image(WebpFile file) : webp_(file) {}
  Image(Image&& other) noexcept : image_(other.image_), webp_(other.webp_), bytes_(std::move(other.bytes_)) {
    other.image_ = nullptr;
  }
  Image& operator=(Image&& other) noexcept;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();

  std::uint32_t width() const;
  std::uint32_t height() const;
  int bands() const;
  // The libvips pipeline; null for a still WebP file.
  VipsImage* get() const { return image_; }
  const std::optional<WebpFile>& webp_file() const { return webp_; }
  // A pipeline made from this one's pixels (a crop, a turn), which reads the same bytes.
  Image derived(VipsImage* owned) const { return Image(owned, bytes_); }

 private:
  VipsImage* image_ = nullptr;
  std::optional<WebpFile> webp_;
  Copy bytes_;
};

// Two kinds of check, by what they cost.
//
// The header check: what the file's header says, read without decoding a pixel, for the size as
// shown (after the EXIF orientation) and the memory the image's work will need. An image whose
// pixels would need more than max_bytes is refused. Its memory is bounded by the file's size,
// not the image's (header_memory_bound): cheap enough for a request's own thread. So the decoders
// never see the metadata that their header read would spend far more than that on and nothing
// here uses: they read a copy of the file without it (a PNG's text, profile and EXIF chunks,
// whose compressed text is inflated whole with the header; every directory of a TIFF file after
// the first, all read to count its pages; an animation's WebP profile and EXIF and XMP chunks),
// and its orientation is read here.
struct Header {
  std::uint32_t width = 0, height = 0;  // as shown
  bool still_webp = false;              // decoded by libwebp alone
  int orientation = 1;                  // EXIF, 1 to 8
  // What the decoder holds beside the rows it hands out: a progressive JPEG's coefficients, two
  // bytes a sample of each component (its share of the pixels when subsampled), for the whole
  // decode.
  std::uint64_t decoder_bytes = 0;
};
std::expected<Header, std::string> read_header(Format format, Bytes data, std::size_t max_bytes);

// About the most heap that read_header takes for a file of that many bytes: the decoders' state,
// the copy without metadata or the metadata a JPEG's decoder keeps (its profile and EXIF and XMP
// segments, held twice at most).
constexpr std::size_t header_memory_bound(std::size_t file_bytes) { return 2 * file_bytes + (std::size_t{1} << 20); }

// Opens a file of a decodable format, upright: the orientation its metadata gives (EXIF, as a
// browser shows the file) is applied, so width, height and crop boxes are those of the image as
// shown. The header is read first: an image whose pixels would need more than max_bytes is refused
// before any pixel is decoded; then the wholeness check of a JPEG or a PNG's chunks.
// The pixels are decoded when a consumer (the encoder) asks for them, in file order when no turn
// is needed. Fails with the decoder's message.
std::expected<Image, std::string> open(Format format, Bytes data, std::size_t max_bytes);

// The wholeness check of a file that open took: whether its body is whole, a damaged or cut-off one
// told from other failures. It costs what a decode costs, so it belongs to the image work, after
// its memory was granted, and is asked only where an answer depends on it. libvips hands out the
// rows it cannot read of a JPEG as blank pixels, so open decodes a JPEG once to check it, and a
// BMP is decoded by open: for these open proved the file whole and this costs nothing. A PNG's
// chunks are checked by open, its image data here; WebP and TIFF decoders refuse damage while
// their pixels are pulled: the file is decoded once here, the pixels dropped.
std::expected<void, std::string> check_whole(Format format, Bytes data, std::size_t max_bytes);

// The box (x, y, width, height), which must lie inside the image; same bands and depth. A view:
// nothing is decoded or copied until the result is encoded.
std::expected<Image, std::string> crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                       std::uint32_t height);

// About the most memory that opening, cropping and encode_lossless_webp take for an image of
// width × height: the encoder's picture at 4 bytes a pixel, a lossless WebP decoder's whole image
// at 4 more, and the encoder's index of earlier matches and lists of them, up to 24 bytes a pixel
// for a photograph; and the decoder's own (Header::decoder_bytes), held while the encoder works.
std::uint64_t lossless_webp_peak_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t decoder_bytes = 0);

// About the most memory that opening and encode_lossy_webp take for an image of width × height:
// the encoder's picture at 4 bytes a pixel, its Y'CbCr copy at 2.5 more, a turned file's stored
// pixels at 4 more, and the encoder's state and output. A decoder that holds more than a turn's
// stored pixels (a progressive CMYK JPEG's coefficients, 8 bytes a pixel) holds it in their place.
std::uint64_t lossy_webp_peak_bytes(std::uint32_t width, std::uint32_t height, std::uint64_t decoder_bytes = 0);

// About the most memory that check_whole takes for a still WebP file of width × height: a
// lossless one is decoded whole inside libwebp.
std::uint64_t webp_check_peak_bytes(std::uint32_t width, std::uint32_t height);

// Whether a WebP file's header announces an animation (nothing when it is no WebP header).
std::optional<bool> webp_animated(Bytes data);

// A still WebP file rebuilt from its image alone: the image chunk and its alpha chunk, byte for
// byte, in a container of their own. Metadata (EXIF, XMP, ICC) and any other chunk are left out.
std::expected<std::vector<std::uint8_t>, std::string> webp_image_only(Bytes data);

// Lossy WebP (VP8, with an alpha chunk when a pixel is not opaque) at a quality of 0 to 100,
// without metadata; the pixels reach the encoder as for encode_lossless_webp. With target_bytes,
// the encoder looks for the quality that gives a file of about that size instead, which takes
// several analysis passes.
std::expected<std::vector<std::uint8_t>, std::string> encode_lossy_webp(const Image& image, float quality,
                                                                        std::size_t target_bytes = 0);

// The lossless encoder's effort: libwebp's method (0, fastest, to 6) and quality (0, fastest, to
// 100), and thread_level 1 to let it try two configurations at once on a second thread.
struct LosslessEffort {
  int method = 4;
  float quality = 75;
  int thread_level = 0;
};

// Lossless WebP (VP8L) without ICC profile, EXIF or XMP. Samples deeper than 8 bits are scaled
// to 8 bits first, CMYK is turned into sRGB. The pixels go a strip at a time into the encoder's
// picture, the one whole copy held.
std::expected<std::vector<std::uint8_t>, std::string> encode_lossless_webp(const Image& image,
                                                                           LosslessEffort effort = {});

}  // namespace image
