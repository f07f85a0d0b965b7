// Crop + lossless WebP of a 4000×3000 JPEG and PNG: our image layer against the `vips` command line
// tool doing the same crop and save, each run in a fresh process, side by side. Prints wall time and
// peak resident memory (median of the runs) and the ratios.
//
//   image_bench              the comparison
//   image_bench --one FILE   one run of our layer (used by the comparison)
#include "lib/image/image.hpp"

#include <vips/vips.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int width = 4000, height = 3000;
// A 16:9 box well inside the image.
constexpr int box_x = 80, box_y = 420, box_w = 3840, box_h = 2160;

// A photo-like test picture: smooth gradients with fine noise, written once per run.
void write_inputs(const std::string& jpeg, const std::string& png) {
  VIPS_INIT("image_bench");
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      int n = static_cast<int>(noise >> 29);
      p[0] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + n, 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + n, 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(((x + y) / 16) % 256 - n, 0, 255));
    }
  VipsImage* image = vips_image_new_from_memory(pixels.data(), pixels.size(), width, height, 3, VIPS_FORMAT_UCHAR);
  if (vips_image_write_to_file(image, jpeg.c_str(), "Q", 90, nullptr) ||
      vips_image_write_to_file(image, png.c_str(), "compression", 6, nullptr)) {
    std::fprintf(stderr, "cannot write inputs: %s\n", vips_error_buffer());
    std::exit(1);
  }
  g_object_unref(image);
}

int run_ours(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto format = image::guess_format(data);
  if (!format) return 2;
  auto decoded = image::open(*format, data, 536870912);
  if (!decoded) return 3;
  auto cropped = image::crop(*decoded, box_x, box_y, box_w, box_h);
  if (!cropped) return 4;
  auto webp = image::encode_lossless_webp(*cropped);
  if (!webp) return 5;
  // Written out like the command line tool does, so both ends do the same work.
  std::ofstream out(std::string(path) + ".ours.webp", std::ios::binary);
  out.write(reinterpret_cast<const char*>(webp->data()), static_cast<std::streamsize>(webp->size()));
  return 0;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
};

Run spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return Run{took, usage.ru_maxrss};
}

Run median(std::vector<Run> runs) {
  auto mid = runs.size() / 2;
  std::vector<double> t;
  std::vector<long> m;
  for (const auto& r : runs) {
    t.push_back(r.seconds);
    m.push_back(r.peak_kib);
  }
  std::sort(t.begin(), t.end());
  std::sort(m.begin(), m.end());
  return Run{t[mid], m[mid]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--one") return run_ours(argv[2]);

  auto dir = std::filesystem::temp_directory_path() / ("image_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string jpeg = (dir / "in.jpg").string(), png = (dir / "in.png").string();
  write_inputs(jpeg, png);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  const int rounds = 5;

  std::printf("crop %dx%d at (%d,%d) of %dx%d, lossless WebP, effort 4, median of %d fresh processes\n", box_w, box_h,
              box_x, box_y, width, height, rounds);
  std::printf("%-6s %12s %12s %12s %12s %8s %8s\n", "input", "ours s", "vips s", "ours MiB", "vips MiB", "time", "memory");
  for (const auto& input : {jpeg, png}) {
    std::vector<Run> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
      // Alternating, so that a change in machine load hits both sides alike.
      ours.push_back(spawn({self, "--one", input}));
      theirs.push_back(spawn({"vips", "crop", input, input + ".vips.webp[lossless,strip,effort=4]",
                              std::to_string(box_x), std::to_string(box_y), std::to_string(box_w),
                              std::to_string(box_h)}));
    }
    Run a = median(ours), b = median(theirs);
    std::printf("%-6s %12.3f %12.3f %12.1f %12.1f %7.2fx %7.2fx\n", input == jpeg ? "JPEG" : "PNG", a.seconds,
                b.seconds, a.peak_kib / 1024.0, b.peak_kib / 1024.0, a.seconds / b.seconds,
                static_cast<double>(a.peak_kib) / static_cast<double>(b.peak_kib));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
