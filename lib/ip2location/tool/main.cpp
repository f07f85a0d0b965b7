// Writes an IP-location database from a table of ranges: meetwisp_ip2location_write TABLE OUT
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "lib/ip2location/writer.hpp"

// Exits with 2 for wrong usage and 1 for a failure to read, parse, build or write. Nothing is
// written until the whole database has been built in memory.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RANGES.csv OUT.bin\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto ranges = ip2location::parse_ranges(table);
  if (!ranges) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ranges.error().c_str());
    return 1;
  }
  auto bytes = ip2location::write_database(std::move(*ranges));
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], bytes.error().c_str());
    return 1;
  }
  // Written beside the target and renamed over it, so a failed write leaves an existing OUT as it
  // was.
  const std::string tmp = std::string(argv[2]) + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // Closing flushes the buffer, so the test below also sees late write errors, as well as a failed
  // open.
  out.close();
  if (!out || std::rename(tmp.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
