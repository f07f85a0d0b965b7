// The entry point of every fuzz driver. With file or folder arguments it replays each input
// (a folder: its regular files in name order), which is how CI runs the corpora; the fuzzer
// calls it with one file (@@) per run. Without arguments it reads one input from stdin.
//
// Under the fuzzer the program runs its own fork server from main. The one that the classic
// instrumentation brings starts at the first instrumented block, in the static initialisers, so
// that every run would pay for them again (ASan registers each global of the binary), besides a
// fork and an exit. Ours starts once everything is set up, and each forked child runs many inputs,
// stopping itself between them; the fuzzer speaks the same protocol either way.
#include "tests/fuzz/driver.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fuzz {

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz

// Drivers with costly set-up (a key, a loaded resource) do it here, once before the fork server.
__attribute__((weak)) void fuzz_prepare() {}

namespace {

// The fuzzer's fork-server pipes: it writes to 198 and reads from 199.
constexpr int control_fd = 198;
constexpr int status_fd = 199;
// Inputs one child runs before it exits and a fresh one is forked. MEETWISP_FUZZ_RUNS_PER_CHILD=1
// gives each input a fresh child: the edge into each file's first block then no longer depends
// on the input before, which corpus minimising wants.
int runs_per_child() {
  const char* set = std::getenv("MEETWISP_FUZZ_RUNS_PER_CHILD");
  const int n = set != nullptr ? std::atoi(set) : 0;
  return n > 0 ? n : 1000;
}

int held_control = -1;
int held_status = -1;

// Runs before every constructor of the program and sits outside .text, so that the
// instrumentation leaves it alone: it moves the fuzzer's pipes aside. The instrumented code then
// finds no fuzzer to greet, still records coverage into the shared map, and main greets it instead.
// Only libc calls here: an inline function from a header would be instrumented. getenv does not
// work yet at this point; the environment comes as the third argument.
__attribute__((section("fuzz_hold_pipes"), used, noinline)) void hold_fork_server_pipes(int, char**, char** envp) {
  bool fuzzed = false;
  for (; envp != nullptr && *envp != nullptr; ++envp)
    if (std::strncmp(*envp, "__AFL_SHM_ID=", 13) == 0) fuzzed = true;
  if (!fuzzed || fcntl(status_fd, F_GETFD) == -1) return;
  held_control = fcntl(control_fd, F_DUPFD_CLOEXEC, 300);
  held_status = fcntl(status_fd, F_DUPFD_CLOEXEC, 300);
  close(control_fd);
  close(status_fd);
}
__attribute__((section(".preinit_array"), used)) void (*const hold_pipes)(int, char**, char**) = hold_fork_server_pipes;

[[noreturn]] void lost_fuzzer() { _exit(1); }

// The fork server: the fuzzer asks for a run (a 4-byte word, non-zero when it killed the last
// child), gets the child's pid, then its wait status. A child stopped by SIGSTOP between inputs is
// resumed rather than replaced. Returns true in a child, false when no fuzzer listens.
bool serve_forks() {
  if (held_control < 0 || held_status < 0) return false;
  std::uint32_t hello = 0;
  if (write(held_status, &hello, 4) != 4) {
    close(held_control);
    close(held_status);
    return false;
  }
  pid_t child = -1;
  bool stopped = false;
  for (;;) {
    std::uint32_t killed = 0;
    if (read(held_control, &killed, 4) != 4) lost_fuzzer();
    int status = 0;
    if (stopped && killed) {
      stopped = false;
      if (waitpid(child, &status, 0) < 0) lost_fuzzer();
    }
    if (stopped) {
      stopped = false;
      kill(child, SIGCONT);
    } else {
      child = fork();
      if (child < 0) lost_fuzzer();
      if (child == 0) {
        close(held_control);
        close(held_status);
        return true;
      }
    }
    if (write(held_status, &child, 4) != 4) lost_fuzzer();
    if (waitpid(child, &status, WUNTRACED) < 0) lost_fuzzer();
    stopped = WIFSTOPPED(status);
    if (write(held_status, &status, 4) != 4) lost_fuzzer();
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (held_status >= 0) {
    fuzz_prepare();
    if (serve_forks()) {
      // Under the fuzzer: one input file (@@), rewritten before each run.
      if (argc != 2) return 2;
      const int runs = runs_per_child();
      for (int run = 0; run < runs; ++run) {
        if (run > 0) raise(SIGSTOP);
        fuzz_one(read_file(argv[1]));
      }
      return 0;
    }
  }
  if (argc < 2) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    fuzz_one(input);
    return 0;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) files.push_back(entry.path());
      std::sort(files.begin(), files.end());
      if (files.empty()) {
        std::cerr << "no inputs in " << arg << "\n";
        return 2;
      }
    } else {
      files.push_back(arg);
    }
    for (const auto& file : files) {
      if (argc > 2 || files.size() > 1) std::cerr << file.filename().string() << "\n";
      fuzz_one(read_file(file));
      ++replayed;
    }
  }
  std::cout << "replayed " << replayed << " inputs\n";
  return 0;
}
