// Crop + lossless WebP of a 4000×3000 JPEG and PNG: our image layer against the `vips` command line
// tool doing the same crop and save, each run in a fresh process, side by side. Prints wall time and
// peak resident memory (median of the runs) and the ratios.
//
// With --efforts it measures the encoder's effort instead: time and output size of efforts 0 to 6
// on the same two inputs, and names the fastest effort whose output stays within 10 % of effort
// 4's size on both.
//
//   image_bench                     the comparison
//   image_bench --efforts [ROUNDS]  the effort table
//   image_bench --one FILE [EFFORT] one run of our layer (used by both)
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

int run_ours(const char* path, int effort) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto format = image::guess_format(data);
  if (!format) return 2;
  auto decoded = image::open(*format, data, 536870912);
  if (!decoded) return 3;
  auto cropped = image::crop(*decoded, box_x, box_y, box_w, box_h);
  if (!cropped) return 4;
  auto webp = image::encode_lossless_webp(*cropped, effort);
  if (!webp) return 5;
  // Written out like the command line tool does, so both ends do the same work.
  std::ofstream out(std::string(path) + ".ours.webp", std::ios::binary);
  out.write(reinterpret_cast<const char*>(webp->data()), static_cast<std::streamsize>(webp->size()));
  return 0;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  double cpu = 0;  // user + system seconds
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
  auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Run{took, usage.ru_maxrss, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

Run median(std::vector<Run> runs) {
  auto mid = runs.size() / 2;
  std::vector<double> t, c;
  std::vector<long> m;
  for (const auto& r : runs) {
    t.push_back(r.seconds);
    m.push_back(r.peak_kib);
    c.push_back(r.cpu);
  }
  std::sort(t.begin(), t.end());
  std::sort(m.begin(), m.end());
  std::sort(c.begin(), c.end());
  return Run{t[mid], m[mid], c[mid]};
}

}  // namespace

// Wall time and processor time (user + system) are both shown: on a loaded machine the processor
// time is the steadier figure, and the choice is made on it.
int efforts(const std::string& self, const std::string& jpeg, const std::string& png, int rounds) {
  std::printf("crop %dx%d at (%d,%d) of %dx%d, lossless WebP, median of %d fresh processes\n", box_w, box_h, box_x,
              box_y, width, height, rounds);
  std::printf("%-6s %6s %8s %8s %9s %11s %8s %8s\n", "input", "effort", "wall s", "cpu s", "peak MiB", "bytes",
              "cpu/e4", "size/e4");
  constexpr int levels = 7;
  std::vector<std::vector<Run>> runs(2, std::vector<Run>(levels));
  std::vector<std::vector<double>> bytes(2, std::vector<double>(levels));
  int which = 0;
  for (const auto& input : {jpeg, png}) {
    for (int effort = 0; effort < levels; ++effort) {
      std::vector<Run> round;
      for (int i = 0; i < rounds; ++i) round.push_back(spawn({self, "--one", input, std::to_string(effort)}));
      runs[which][effort] = median(round);
      bytes[which][effort] = static_cast<double>(std::filesystem::file_size(input + ".ours.webp"));
    }
    for (int effort = 0; effort < levels; ++effort) {
      const Run& r = runs[which][effort];
      std::printf("%-6s %6d %8.2f %8.2f %9.1f %11.0f %7.2fx %7.3fx\n", which == 0 ? "JPEG" : "PNG", effort, r.seconds,
                  r.cpu, r.peak_kib / 1024.0, bytes[which][effort], r.cpu / runs[which][4].cpu,
                  bytes[which][effort] / bytes[which][4]);
    }
    ++which;
  }
  // The fastest (processor time summed over both inputs) of the efforts within +10 % of effort
  // 4's size on each.
  int best = 4;
  auto cost = [&](int effort) { return runs[0][effort].cpu + runs[1][effort].cpu; };
  for (int effort = 0; effort < levels; ++effort) {
    bool small = bytes[0][effort] <= 1.1 * bytes[0][4] && bytes[1][effort] <= 1.1 * bytes[1][4];
    if (small && cost(effort) < cost(best)) best = effort;
  }
  std::printf("fastest within +10 %% of effort 4's size: effort %d\n", best);
  return 0;
}

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--one")
    return run_ours(argv[2], argc == 4 ? std::atoi(argv[3]) : 4);

  auto dir = std::filesystem::temp_directory_path() / ("image_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string jpeg = (dir / "in.jpg").string(), png = (dir / "in.png").string();
  write_inputs(jpeg, png);
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  if (argc >= 2 && std::string(argv[1]) == "--efforts") {
    int status = efforts(self, jpeg, png, argc >= 3 ? std::atoi(argv[2]) : 3);
    std::filesystem::remove_all(dir);
    return status;
  }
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
