// What the header check of an upload costs on a request's thread: peak resident memory and
// processor time of image::read_header (the check both wizards run before the image work) for
// small files whose metadata costs a decoder far more than their size, beside a photo's header.
//
//   image_header_bench [PHOTO]   each row in a fresh process, ROUNDS (5) times, the median; without
//                                PHOTO, a photo-like 4000 × 3000 JPEG made for the run
//
// Prints each row's file size, peak RSS growth (MB), processor time (ms) and both as ratios to the
// photo's, beside what the decoder costs on the file as it is, and the load average. Exits non-zero when a row's header read costs more than the file
// and MAX_MB (8) of resident memory.
#include "lib/image/image.hpp"
#include "next/add_offer/handlers/step4.hpp"
#include "tests/support/png_bomb.hpp"

#include <vips/vips.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes saved(VipsImage* image, const char* suffix) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_image_write_to_buffer(image, suffix, &buf, &len, nullptr)) {
    std::fprintf(stderr, "cannot write %s: %s\n", suffix, vips_error_buffer());
    std::exit(2);
  }
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

Bytes made(int width, int height, const char* suffix) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    pixels[i] = static_cast<std::uint8_t>((i / 3 % width) * 255 / width + (noise >> 29));
  }
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  Bytes out = saved(image, suffix);
  g_object_unref(image);
  return out;
}

// A JPEG with `count` copies of an application segment put in after its start marker.
Bytes jpeg_with(Bytes jpeg, int marker, const Bytes& payload, int count) {
  Bytes segment{0xFF, static_cast<std::uint8_t>(marker), static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
  segment.insert(segment.end(), payload.begin(), payload.end());
  for (int i = 0; i < count; ++i) jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
  return jpeg;
}

// A TIFF (EXIF) block of `entries` known tags, each a string of `length` bytes over the same data.
Bytes exif_block(std::uint32_t entries, std::uint32_t length, bool prefixed) {
  Bytes d;
  if (prefixed) d = {'E', 'x', 'i', 'f', 0, 0};
  const std::size_t base = d.size();
  auto le = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  d.insert(d.end(), {'I', 'I', 42, 0});
  le(8, 4);
  le(entries, 2);
  const std::uint32_t data = 8 + 2 + 12 * entries + 4;
  const std::uint16_t tags[] = {0x010e, 0x010f, 0x0110, 0x0131, 0x013b, 0x8298};
  for (std::uint32_t i = 0; i < entries; ++i) le(tags[i % 6], 2), le(2, 2), le(length, 4), le(data, 4);
  le(0, 4);
  d.resize(base + data + length, 'z');
  return d;
}

struct Row {
  std::string what;
  image::Format format;
  Bytes data;
};

struct Cost {
  double rss_mb = 0, cpu_ms = 0;
  bool read = false;
};

// The file handed to the decoder as it is, as the header check did before it left the metadata out.
bool loader_alone(const Row& row) {
  void* buffer = const_cast<std::uint8_t*>(row.data.data());
  VipsImage* out = nullptr;
  int failed = 1;
  switch (row.format) {
    case image::Format::png:
      failed = vips_pngload_buffer(buffer, row.data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case image::Format::jpeg:
      failed = vips_jpegload_buffer(buffer, row.data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    case image::Format::tiff:
      failed = vips_tiffload_buffer(buffer, row.data.size(), &out, "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
      break;
    default: return false;
  }
  if (out) g_object_unref(out);
  return failed == 0;
}

long hwm_kb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One header read in a fresh process, after one of a small file: its peak above what the process
// held before, and its time.
Cost measure(const Row& row, bool alone) {
  // Made before the fork: libvips writes files on worker threads that a forked process lacks.
  static const Bytes warm = made(8, 8, ".png");
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) std::exit(2);
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    (void)image::read_header(image::Format::png, warm, 1 << 20);
    (void)loader_alone({"warm", image::Format::png, warm});
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts from here
    const long before = hwm_kb();
    const double start = cpu_ms();
    const bool read =
        alone ? loader_alone(row)
              : image::read_header(row.format, row.data, server::next::add_offer::max_decoded_image_bytes).has_value();
    Cost c{static_cast<double>(hwm_kb() - before) / 1024.0, cpu_ms() - start, read};
    if (write(pipe_fds[1], &c, sizeof c) != sizeof c) _exit(2);
    _exit(0);
  }
  close(pipe_fds[1]);
  Cost c;
  if (read(pipe_fds[0], &c, sizeof c) != sizeof c) c = {};
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return c;
}

Cost median(const Row& row, int rounds, bool alone = false) {
  std::vector<Cost> all;
  for (int i = 0; i < rounds; ++i) all.push_back(measure(row, alone));
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const auto& c : all) v.push_back(c.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {mid(&Cost::rss_mb), mid(&Cost::cpu_ms), all.front().read};
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0])) return 2;
  const int rounds = std::max(1, std::atoi(std::getenv("ROUNDS") ? std::getenv("ROUNDS") : "5"));
  const double max_mb = std::atof(std::getenv("MAX_MB") ? std::getenv("MAX_MB") : "8");
  using namespace test_support;
  Bytes photo;
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    photo.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    photo = made(4000, 3000, ".jpg[Q=85]");
  }
  const Bytes png = made(64, 64, ".png"), jpeg = made(64, 64, ".jpg");
  const std::size_t forty = std::size_t{40} << 20;
  std::vector<FileBytes> ztxt(30, compressed_text("zTXt", forty)), itxt(30, compressed_text("iTXt", forty));
  Bytes icc{'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 30};
  icc.resize(65000, 'q');
  Bytes xmp{'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e',
            '.', 'c', 'o', 'm', '/', 'x', 'a', 'p', '/', '1', '.', '0', '/', 0};
  xmp.resize(65000, 'w');
  const auto photo_format = image::guess_format(photo);
  if (!photo_format) return 2;
  const std::vector<Row> rows{
      {"photo", *photo_format, photo},
      {"png: 30 zTXt of 40 MiB", image::Format::png, png_with(png, ztxt)},
      {"png: 30 compressed iTXt of 40 MiB", image::Format::png, png_with(png, itxt)},
      {"png: iCCP of 48 MiB", image::Format::png, png_with(png, {large_profile(48u << 20)})},
      {"png: eXIf of 1.7 MB", image::Format::png,
       png_with(png, {png_chunk("eXIf", exif_block(60000, 1000000, false))})},
      {"tiff: 17000 pages", image::Format::tiff, tiff_pages(17000)},
      {"jpeg: 30 EXIF segments", image::Format::jpeg, jpeg_with(jpeg, 0xE1, exif_block(4000, 16000, true), 30)},
      {"jpeg: 30 ICC segments", image::Format::jpeg, jpeg_with(jpeg, 0xE2, icc, 30)},
      {"jpeg: 30 XMP segments", image::Format::jpeg, jpeg_with(jpeg, 0xE1, xmp, 30)},
  };
  double load[3] = {};
  getloadavg(load, 3);
  std::printf("header read, median of %d fresh processes; load average %.1f %.1f %.1f\n", rounds, load[0], load[1],
              load[2]);
  std::printf("%-36s %9s %8s %8s %8s %8s %5s | %s\n", "row", "bytes", "rss MB", "cpu ms", "rss/pho", "cpu/pho", "read",
              "the decoder on the file as it is: rss MB, cpu ms");
  const Cost peer = median(rows.front(), rounds);
  int failed = 0;
  for (const auto& row : rows) {
    const Cost c = &row == &rows.front() ? peer : median(row, rounds);
    const Cost raw = median(row, rounds, true);
    std::printf("%-36s %9zu %8.1f %8.2f %8.2f %8.2f %5s | %8.1f %8.2f\n", row.what.c_str(), row.data.size(), c.rss_mb,
                c.cpu_ms, c.rss_mb / std::max(peer.rss_mb, 0.1), c.cpu_ms / std::max(peer.cpu_ms, 0.01),
                c.read ? "yes" : "no", raw.rss_mb, raw.cpu_ms);
    if (c.rss_mb > static_cast<double>(row.data.size()) / (1 << 20) + max_mb) ++failed;
  }
  if (failed) std::printf("%d rows over the file and %.0f MB\n", failed, max_mb);
  return failed ? 1 : 0;
}
