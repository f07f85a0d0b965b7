// The IP-location reader: the input is the database file. Opening it and looking up addresses
// of both families must stay inside the file, whatever its header and tables claim.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lib/ip2location/reader.hpp"
#include "tests/fuzz/driver.hpp"

void fuzz_one(std::string_view input) {
  static const std::string path = "/tmp/meetwisp-fuzz-ip2location-" + std::to_string(::getpid()) + ".bin";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  auto db = ip2location::Database::open(path);
  std::remove(path.c_str());
  if (!db) return;
  for (std::string_view address :
       {"0.0.0.0", "1.2.3.4", "127.0.0.1", "192.168.1.1", "255.255.255.255", "::", "::1", "::ffff:1.2.3.4",
        "2001:db8::1", "2002:102:304::", "2001:0:102:304::", "fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
        "not an address", ""}) {
    auto found = db->lookup(address);
    if (found && found->latitude) (void)(*found->latitude + 0.0f);
  }
}
