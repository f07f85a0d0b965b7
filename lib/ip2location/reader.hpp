#pragma once
// Reader of IP-location databases in the BIN layout: a 64-byte header, optional per-/16 indexes,
// sorted rows of (first address, column values) for IPv4 and IPv6, and length-prefixed strings.
// The file is memory-mapped; lookups do not allocate beyond the strings they return. A reader is
// safe to share between threads (it never changes after open).
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ip2location {

// The columns a database type carries; absent ones stay empty.
struct Record {
  std::optional<std::string> country_short;
  std::optional<std::string> country_long;
  std::optional<std::string> region;
  std::optional<std::string> city;
  std::optional<float> latitude;
  std::optional<float> longitude;
};

struct Header {
  std::uint8_t type = 0;     // 1..25: which columns the rows carry
  std::uint8_t columns = 0;  // columns per row, the address included
  std::uint8_t year = 0, month = 0, day = 0;
  std::uint32_t ipv4_count = 0, ipv4_base = 0;  // bases are 1-based file offsets
  std::uint32_t ipv6_count = 0, ipv6_base = 0;
  std::uint32_t ipv4_index_base = 0, ipv6_index_base = 0;
};

class Database {
 public:
  // "Error opening DB file: {reason}" when the file cannot be opened; "Invalid database file" when
  // its header or tables do not fit the file.
  static std::expected<Database, std::string> open(const std::string& path);

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  const Header& header() const { return header_; }

  // The record of an address in text form (the whole text must be one IPv4 or IPv6 address).
  std::expected<Record, std::string> lookup(std::string_view address) const;
  std::expected<Record, std::string> lookup(const boost::asio::ip::address& address) const;

 private:
  Database() = default;
  std::uint32_t u32(std::size_t offset) const;  // 1-based, as in the header
  std::optional<std::string> text(std::uint32_t offset) const;
  std::expected<Record, std::string> row(std::size_t offset, std::size_t column_base) const;

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  Header header_;
};

}  // namespace ip2location
