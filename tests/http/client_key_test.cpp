// Which client a connection counts for under the per-client bound: an IPv4 address alone, the same
// address written as IPv4-mapped IPv6, and an IPv6 address by its /64.
// client_key is the server's own, not exported. Its unnamed namespace is meant for its own file,
// which GCC takes an included file not to be.
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#include "lib/http/server.cpp"

#include <gtest/gtest.h>

namespace {

TEST(ClientKey, IPv4AloneMappedFoldedIPv6ByItsSlash64) {
  const auto key = [](const char* text) { return http::client_key(boost::asio::ip::make_address(text)); };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.1", true},  // a dual-stack listener's IPv4 client
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64: one home or host
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      // An IPv6 /64 whose first 64 bits read as a number an IPv4 address could be.
      {"::1", "0.0.0.0", false},
      {"::c000:201", "192.0.2.1", false},  // IPv4-compatible, not mapped: an IPv6 client
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;
}

}  // namespace
