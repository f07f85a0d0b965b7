// Lossless WebP of offer-image crops (the largest centred 16:9 box) on the htmx road.
//
// Inputs: a photo-like synthetic 4000×3000 JPEG and PNG written per run, and the photographs named
// on the command line (bench/image/photos.sh installs a Debian package of photographic wallpapers
// and prints the paths of those of 12 MP or more).
//
//   image_bench [PHOTO...]             the server's setting (offer_image_lossless) beside the `vips`
//                                      and `cwebp` command line tools at the same method and
//                                      quality: wall time, processor time and peak memory, median
//                                      of ROUNDS (3) fresh processes each, alternated
//   image_bench --settings [PHOTO...]  the table of method × quality: processor time and size of
//                                      each input against the reference setting (method 1,
//                                      quality 75), thread levels 0 and 1 of the pick, and the pick:
//                                      the fastest setting whose output is at most 2 % larger than
//                                      the reference's on every input
//   image_bench --one FILE METHOD QUALITY THREADS   one run of our layer (used by both)
//
// Processor time (user + system) is the steadier figure on a loaded machine; the pick is made on it.
// The machine's load average is printed with the figures.
#include "lib/image/image.hpp"
#include "next/add_offer/handlers/step4.hpp"

#include <vips/vips.h>

#include <fcntl.h>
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
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int width = 4000, height = 3000;
constexpr image::LosslessEffort reference{1, 75, 0};
constexpr image::LosslessEffort ours_setting = server::next::add_offer::offer_image_lossless;
constexpr int methods[] = {0, 1, 2, 3, 4};
// libwebp's lossless encoder turns its better match search on above quality 25.
constexpr int qualities[] = {0, 25, 26, 30, 50, 75};

// A photo-like test picture: smooth gradients with fine noise, written once per run.
void write_inputs(const std::string& jpeg, const std::string& png) {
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

struct Box {
  int x, y, w, h;
};

// The largest centred 16:9 box of the image as shown.
Box box_of(std::uint32_t w, std::uint32_t h) {
  int bw = static_cast<int>(w), bh = static_cast<int>(w * 9 / 16);
  if (bh > static_cast<int>(h)) {
    bh = static_cast<int>(h);
    bw = static_cast<int>(h * 16 / 9);
  }
  return {(static_cast<int>(w) - bw) / 2, (static_cast<int>(h) - bh) / 2, bw, bh};
}

std::vector<std::uint8_t> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The crop of the file, encoded as the server encodes it (decoding included).
std::expected<std::vector<std::uint8_t>, std::string> encode(const std::vector<std::uint8_t>& data,
                                                             image::LosslessEffort effort) {
  auto format = image::guess_format(data);
  if (!format) return std::unexpected("not an image");
  auto decoded = image::open(*format, data, server::next::add_offer::max_decoded_image_bytes);
  if (!decoded) return std::unexpected(decoded.error());
  Box b = box_of(decoded->width(), decoded->height());
  auto cropped = image::crop(*decoded, b.x, b.y, b.w, b.h);
  if (!cropped) return std::unexpected(cropped.error());
  return image::encode_lossless_webp(*cropped, effort);
}

int run_ours(const char* path, image::LosslessEffort effort) {
  auto webp = encode(read(path), effort);
  if (!webp) return 5;
  // Written out like the command line tools do, so all ends do the same work.
  std::ofstream out(std::string(path) + ".ours.webp", std::ios::binary);
  out.write(reinterpret_cast<const char*>(webp->data()), static_cast<std::streamsize>(webp->size()));
  return 0;
}

struct Run {
  double seconds = 0;
  long peak_kib = 0;
  double cpu = 0;  // user + system seconds
};

double cpu_of(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

Run spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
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
  return Run{took, usage.ru_maxrss, cpu_of(usage)};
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string setting_text(image::LosslessEffort e) {
  return "method " + std::to_string(e.method) + ", quality " + std::to_string(static_cast<int>(e.quality)) +
         ", thread_level " + std::to_string(e.thread_level);
}

std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

struct Measured {
  double cpu = 0, wall = 0, bytes = 0;
};

// In this process, one input after another: processor time (the whole process's, so that a second
// encoder thread counts) and size of each setting.
Measured measure(const std::vector<std::uint8_t>& data, image::LosslessEffort effort) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto started = std::chrono::steady_clock::now();
  auto webp = encode(data, effort);
  auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  getrusage(RUSAGE_SELF, &after);
  if (!webp) {
    std::fprintf(stderr, "encoding failed: %s\n", webp.error().c_str());
    std::exit(1);
  }
  return {cpu_of(after) - cpu_of(before), wall, static_cast<double>(webp->size())};
}

int settings(const std::vector<std::string>& inputs) {
  std::printf("lossless WebP of the largest centred 16:9 crop, decoding included; one run per setting; load average %s\n",
              load_average().c_str());
  std::vector<image::LosslessEffort> grid;
  for (int m : methods)
    for (int q : qualities) grid.push_back({m, static_cast<float>(q), 0});
  // The inputs are measured at the same time, one process each: figures[k][0] is the reference's,
  // figures[k][1 + i] those of grid[i].
  std::vector<std::vector<Measured>> figures(inputs.size(), std::vector<Measured>(grid.size() + 1));
  std::vector<pid_t> children;
  auto result_file = [&](std::size_t k) { return inputs[k] + ".figures"; };
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      auto data = read(inputs[k]);
      std::vector<Measured> row{measure(data, reference)};
      for (const auto& s : grid) row.push_back(measure(data, s));
      std::ofstream out(result_file(k), std::ios::binary);
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size() * sizeof(Measured)));
      out.close();  // _exit runs no destructors
      _exit(out ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "a measuring process failed\n");
      return 1;
    }
  }
  std::vector<Measured> refs;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    std::ifstream in(result_file(k), std::ios::binary);
    in.read(reinterpret_cast<char*>(figures[k].data()), static_cast<std::streamsize>(figures[k].size() * sizeof(Measured)));
    const Measured ref = figures[k][0];
    figures[k].erase(figures[k].begin());
    refs.push_back(ref);
    auto data = read(inputs[k]);
    auto opened = image::open(*image::guess_format(data), data, server::next::add_offer::max_decoded_image_bytes);
    Box b = box_of(opened->width(), opened->height());
    std::printf("\n%s, crop %dx%d (%.1f MP); reference (%s): %.2f s processor time, %.0f bytes\n",
                name_of(inputs[k]).c_str(), b.w, b.h, b.w * b.h / 1e6, setting_text(reference).c_str(), ref.cpu,
                ref.bytes);
    std::printf("%-8s", "method");
    for (int q : qualities) std::printf("  q%-3d cpu× size×", q);
    std::printf("\n");
    for (std::size_t mi = 0; mi < std::size(methods); ++mi) {
      std::printf("%-8d", methods[mi]);
      for (std::size_t qi = 0; qi < std::size(qualities); ++qi) {
        const Measured& m = figures[k][mi * std::size(qualities) + qi];
        std::printf("  %7.2f %6.3f", m.cpu / ref.cpu, m.bytes / ref.bytes);
      }
      std::printf("\n");
    }
  }
  // The pick: least processor time over all inputs, at most 2 % larger than the reference on each.
  std::size_t pick = grid.size();
  double pick_cost = 0;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    bool small = true;
    double cost = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      small = small && figures[k][i].bytes <= 1.02 * refs[k].bytes;
      cost += figures[k][i].cpu;
    }
    if (small && (pick == grid.size() || cost < pick_cost)) {
      pick = i;
      pick_cost = cost;
    }
  }
  if (pick == grid.size()) {
    std::printf("\nno setting of the table is within +2 %% of the reference on every input\n");
    return 0;
  }
  double ref_cost = 0;
  for (const auto& r : refs) ref_cost += r.cpu;
  std::printf("\npick: %s, %.2fx the reference's processor time over all inputs\n", setting_text(grid[pick]).c_str(),
              pick_cost / ref_cost);
  // Thread levels of the pick: a second thread helps only where the encoder tries several configurations.
  std::printf("%-28s %8s %8s %8s\n", "input", "level", "wall s", "cpu s");
  for (std::size_t k = 0; k < inputs.size(); ++k)
    for (int level : {0, 1}) {
      image::LosslessEffort e = grid[pick];
      e.thread_level = level;
      Measured m = measure(read(inputs[k]), e);
      std::printf("%-28s %8d %8.2f %8.2f\n", name_of(inputs[k]).c_str(), level, m.wall, m.cpu);
    }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

int compare(const std::string& self, const std::vector<std::string>& inputs, int rounds) {
  const auto m = std::to_string(ours_setting.method), q = std::to_string(static_cast<int>(ours_setting.quality));
  std::printf("lossless WebP of the largest centred 16:9 crop at the server's setting (%s), median of %d fresh "
              "processes; load average %s\n",
              setting_text(ours_setting).c_str(), rounds, load_average().c_str());
  std::printf("%-28s %-6s %8s %8s %9s %10s %8s %8s\n", "input", "tool", "wall s", "cpu s", "peak MiB", "bytes", "cpu/ours",
              "peak/ours");
  for (const auto& input : inputs) {
    auto data = read(input);
    auto format = image::guess_format(data);
    auto opened = image::open(*format, data, server::next::add_offer::max_decoded_image_bytes);
    Box b = box_of(opened->width(), opened->height());
    std::vector<Run> ours, vips, cwebp;
    const std::string vips_out = input + ".vips.webp", cwebp_out = input + ".cwebp.webp";
    for (int i = 0; i < rounds; ++i) {
      // Alternating, so that a change in machine load hits all sides alike.
      ours.push_back(spawn({self, "--one", input, m, q, std::to_string(ours_setting.thread_level)}));
      vips.push_back(spawn({"vips", "crop", input, vips_out + "[lossless,strip,effort=" + m + ",Q=" + q + "]",
                            std::to_string(b.x), std::to_string(b.y), std::to_string(b.w), std::to_string(b.h)}));
      cwebp.push_back(spawn({"cwebp", "-quiet", "-lossless", "-exact", "-m", m, "-q", q, "-metadata", "none", "-crop",
                             std::to_string(b.x), std::to_string(b.y), std::to_string(b.w), std::to_string(b.h), input,
                             "-o", cwebp_out}));
    }
    Run a = median(ours);
    const std::pair<const char*, Run> rows[] = {{"ours", a}, {"vips", median(vips)}, {"cwebp", median(cwebp)}};
    const std::string outputs[] = {input + ".ours.webp", vips_out, cwebp_out};
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      const Run& r = rows[i].second;
      std::printf("%-28s %-6s %8.2f %8.2f %9.1f %10ju %7.2fx %8.2fx\n", name_of(input).c_str(), rows[i].first, r.seconds,
                  r.cpu, r.peak_kib / 1024.0, static_cast<std::uintmax_t>(std::filesystem::file_size(outputs[i])),
                  r.cpu / a.cpu, static_cast<double>(r.peak_kib) / static_cast<double>(a.peak_kib));
    }
    std::printf("%-28s bound of the server's memory budget for this crop: %.1f MiB\n", "",
                image::lossless_webp_peak_bytes(b.w, b.h) / 1048576.0);
    std::fflush(stdout);
    std::filesystem::remove(vips_out);
    std::filesystem::remove(cwebp_out);
    std::filesystem::remove(input + ".ours.webp");
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VIPS_INIT("image_bench");
  if (argc == 6 && std::string(argv[1]) == "--one")
    return run_ours(argv[2], {std::atoi(argv[3]), static_cast<float>(std::atof(argv[4])), std::atoi(argv[5])});

  bool table = argc >= 2 && std::string(argv[1]) == "--settings";
  auto dir = std::filesystem::temp_directory_path() / ("image_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string jpeg = (dir / "synthetic.jpg").string(), png = (dir / "synthetic.png").string();
  write_inputs(jpeg, png);
  std::vector<std::string> inputs{jpeg, png};
  // The photographs are read where they are; the outputs go beside the copies in the work folder.
  for (int i = table ? 2 : 1; i < argc; ++i) {
    auto copy = dir / name_of(argv[i]);
    std::filesystem::copy_file(argv[i], copy);
    inputs.push_back(copy.string());
  }
  const char* rounds = std::getenv("ROUNDS");
  int status = table ? settings(inputs)
                     : compare(std::filesystem::canonical("/proc/self/exe").string(), inputs, rounds ? std::atoi(rounds) : 3);
  std::filesystem::remove_all(dir);
  return status;
}
