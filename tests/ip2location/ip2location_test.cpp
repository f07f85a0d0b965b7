// Databases written by our writer, read back by our reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/ip2location/reader.hpp"
#include "lib/ip2location/writer.hpp"

namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path reaches the reader. Opening it truncates an earlier file, so a fixed name can be
// used again from call to call.
fs::path write_file(const std::string& name, const std::string& bytes) {
  const fs::path p = fs::temp_directory_path() / name;
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Takes a text table through parse_ranges, write_database and Database::open, so a lookup comes
// out right only when writer and reader agree on the file's layout.
ip2location::Database open_table(const std::string& table) {
  auto ranges = ip2location::parse_ranges(table);
  EXPECT_TRUE(ranges) << ranges.error();
  auto bytes = ip2location::write_database(std::move(*ranges));
  EXPECT_TRUE(bytes) << bytes.error();
  auto db = ip2location::Database::open(write_file("meetwisp-ip2l-test.bin", *bytes).string());
  EXPECT_TRUE(db) << db.error();
  return std::move(*db);
}

TEST(Ip2Location, LooksUpBothFamiliesAtTheRangeEdges) {
  const auto db = open_table(
      "# comment\n"
      "0.0.0.0,0.0.0.255,AA,Zero,-,-,1,2\n"
      "10.0.0.0,10.0.255.255,DE,Germany,Bavaria,Munich,48.1374,11.5755\n"
      "10.1.0.0,10.1.0.0,ES,Spain,-,Madrid,40.5,-3.75\n"
      "255.255.255.0,255.255.255.255,ZZ,Last,R,C,-1.5,-2.5\n"
      "2001:db8::,2001:db8::ffff,PT,Portugal,Porto,Porto,41.1579,-8.6291\n");
  struct Case {
    const char* address;
    const char* country;  // "-" for the filler record
    const char* city;
    float latitude;
  } cases[] = {
      {"0.0.0.0", "AA", "-", 1},
      {"0.0.1.0", "-", "-", 0},
      {"10.0.0.0", "DE", "Munich", 48.1374f},
      {"10.0.255.255", "DE", "Munich", 48.1374f},
      {"10.1.0.0", "ES", "Madrid", 40.5f},
      {"10.1.0.1", "-", "-", 0},
      {"9.255.255.255", "-", "-", 0},
      {"255.255.255.255", "ZZ", "C", -1.5f},
      {"::ffff:10.0.0.7", "DE", "Munich", 48.1374f},
      {"2001:db8::", "PT", "Porto", 41.1579f},
      {"2001:db8::ffff", "PT", "Porto", 41.1579f},
      {"2001:db8::1:0", "-", "-", 0},
      {"::1", "-", "-", 0},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "-", "-", 0},
  };
  for (const auto& c : cases) {
    auto r = db.lookup(c.address);
    ASSERT_TRUE(r) << c.address << ": " << r.error();
    EXPECT_EQ(r->country_short, c.country) << c.address;
    EXPECT_EQ(r->city, c.city) << c.address;
    EXPECT_FLOAT_EQ(*r->latitude, c.latitude) << c.address;
  }
  auto madrid = db.lookup("10.1.0.0");
  EXPECT_EQ(madrid->country_long, "Spain");
  EXPECT_EQ(madrid->region, "-");
  EXPECT_FLOAT_EQ(*madrid->longitude, -3.75f);

  // One complete numeric address is accepted. Three octets, a list, a leading blank and a host
  // name are errors, not lookups that give the filler.
  for (const char* bad : {"", "10.0.0", "10.0.0.1, 10.0.0.2", " 10.0.0.1", "example.org"})
    EXPECT_FALSE(db.lookup(bad)) << bad;
}

TEST(Ip2Location, RefusesMissingBrokenAndOverlappingInput) {
  auto missing = ip2location::Database::open("/nonexistent/ip2location.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Error opening DB file: No such file or directory");

  EXPECT_EQ(ip2location::Database::open(write_file("meetwisp-ip2l-short.bin", "short").string()).error(),
            "Invalid database file");
  // A header whose tables point past the end of the file.
  std::string header(64, '\0');
  header[0] = 5;
  header[1] = 6;
  header[5] = 100;
  header[9] = 65;
  // The file has 64 + 100 = 164 bytes, far more than the 5 of the case before.
  EXPECT_EQ(ip2location::Database::open(write_file("meetwisp-ip2l-bad.bin", header + std::string(100, '\0')).string()).error(),
            "Invalid database file");

  auto overlap = ip2location::parse_ranges("10.0.0.0,10.0.0.9,A,B,-,-,0,0\n10.0.0.5,10.0.0.20,A,B,-,-,0,0\n");
  ASSERT_TRUE(overlap);
  EXPECT_FALSE(ip2location::write_database(*overlap));
  EXPECT_FALSE(ip2location::parse_ranges("10.0.0.0,10.0.0.9,A,B,-,-,north,0\n"));
}

}  // namespace
