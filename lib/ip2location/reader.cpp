/*
 * Turns an address into a location record by binary search over rows in a read-only mapping of the
 * file. Opening proves that the header and the tables a lookup reads lie inside the mapping, and
 * the unchecked integer reads later rely on that. A lookup picks the IPv4 or IPv6 table, narrows
 * the search with that table's index if it has one, then decodes the matching row. Offsets of
 * strings are checked only when a row is decoded, so a bad one fails that lookup and not the
 * opening. Table and row offsets are 1-based, string offsets 0-based.
 */
#include "lib/ip2location/reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ip2location {
namespace {

using u128 = unsigned __int128;

// Column positions (1-based, the address is column 1) per database type 1..25; 0: not present.
constexpr std::array<std::uint8_t, 26> country_pos = {0, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                      2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
constexpr std::array<std::uint8_t, 26> region_pos = {0, 0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
                                                     3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
constexpr std::array<std::uint8_t, 26> city_pos = {0, 0, 0, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                                   4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
// Types 5, 6 and 8 to 25 carry coordinates; type 7 has region and city but no coordinates, hence
// the 0 between.
constexpr std::array<std::uint8_t, 26> latitude_pos = {0, 0, 0, 0, 0, 5, 5, 0, 5, 5, 5, 5, 5, 5,
                                                       5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
constexpr std::array<std::uint8_t, 26> longitude_pos = {0, 0, 0, 0, 0, 6, 6, 0, 6, 6, 6, 6, 6, 6,
                                                        6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};

constexpr const char* invalid = "Invalid database file";

}  // namespace

// The source is left with a null mapping, so its destructor unmaps nothing and the pages have one
// owner.
Database::Database(Database&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), header_(o.header_) {}

Database& Database::operator=(Database&& o) noexcept {
  // Without this test a self-assignment would unmap the very pages the object goes on using.
  if (this != &o) {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    header_ = o.header_;
  }
  return *this;
}

Database::~Database() {
  if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
}

// Puts a little-endian value together byte by byte, so neither alignment nor the host's byte order
// matters. There is no bounds check: the offset must lie in the header or in a table that open has
// verified.
std::uint32_t Database::u32(std::size_t offset) const {
  const unsigned char* p = data_ + offset - 1;
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::expected<Database, std::string> Database::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("Error opening DB file: ") + std::strerror(errno));
  // Zeroed because the failure message below reads st_mode even when fstat itself failed.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("Error opening DB file: ") + (S_ISDIR(st.st_mode) ? "Is a directory" : invalid));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // The header fields read below need these bytes to exist; this also keeps an empty file away
  // from mmap, which refuses a zero length.
  if (size < 64) {
    ::close(fd);
    return std::unexpected(invalid);
  }
  // The mapping stays valid after its descriptor is closed.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return std::unexpected(std::string("Error opening DB file: ") + std::strerror(errno));
  Database db;
  // From here db owns the mapping, so the failure return below unmaps it through the destructor.
  db.data_ = static_cast<const unsigned char*>(map);
  db.size_ = size;
  Header& h = db.header_;
  h.type = db.data_[0];
  h.columns = db.data_[1];
  h.year = db.data_[2];
  h.month = db.data_[3];
  h.day = db.data_[4];
  h.ipv4_count = db.u32(6);
  h.ipv4_base = db.u32(10);
  h.ipv6_count = db.u32(14);
  h.ipv6_base = db.u32(18);
  h.ipv4_index_base = db.u32(22);
  h.ipv6_index_base = db.u32(26);
  // Every table must lie inside the file, so that lookups never read past it.
  auto fits = [&](std::uint64_t base, std::uint64_t bytes) { return base >= 1 && base - 1 + bytes <= size; };
  // An IPv6 row differs only in its 16-byte address: with 6 columns a row takes 24 bytes for IPv4
  // and 16 + 5 * 4 = 36 for IPv6. The 64-bit arithmetic keeps count times row size from wrapping.
  const std::uint64_t v4_row = std::uint64_t(h.columns) * 4, v6_row = 16 + (std::uint64_t(h.columns) - 1) * 4;
  bool ok = h.type >= 1 && h.type <= 25 && h.columns >= 2 && h.columns <= 64;
  if (ok) {
    // Each column the type promises must exist in the row: type 5 has its longitude in column 6,
    // so a file of that type with 5 columns is refused.
    for (auto table : {&country_pos, &region_pos, &city_pos, &latitude_pos, &longitude_pos})
      if ((*table)[h.type] >= h.columns + 1) ok = false;
  }
  // An empty table's base is not checked, as lookup turns away a table of fewer than two rows
  // before reading it. An index base of 0 means there is no index.
  if (ok && h.ipv4_count > 0) ok = fits(h.ipv4_base, std::uint64_t(h.ipv4_count) * v4_row);
  if (ok && h.ipv6_count > 0) ok = fits(h.ipv6_base, std::uint64_t(h.ipv6_count) * v6_row);
  if (ok && h.ipv4_index_base > 0) ok = fits(h.ipv4_index_base, 65536ull * 8);
  if (ok && h.ipv6_index_base > 0) ok = fits(h.ipv6_index_base, 65536ull * 8);
  if (!ok) return std::unexpected(invalid);
  return db;
}

std::optional<std::string> Database::text(std::uint32_t offset) const {
  // Offsets in rows are 0-based.
  if (offset >= size_) return std::nullopt;
  // One length byte, then the text: a string of 5 bytes at offset 100 needs a file of at least 106
  // bytes.
  const std::size_t length = data_[offset];
  if (offset + 1 + length > size_) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data_ + offset + 1), length);
}

// Decodes the columns that the database type carries and leaves the other fields empty. One string
// that falls outside the file fails the whole record.
std::expected<Record, std::string> Database::row(std::size_t row_offset, std::size_t column_base) const {
  // column_base: 1-based offset of column 2 in this row.
  auto column = [&](std::uint8_t pos) { return u32(row_offset + column_base + 4 * (pos - 2)); };
  auto real = [&](std::uint8_t pos) {
    const std::uint32_t bits = column(pos);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  };
  const std::uint8_t t = header_.type;
  Record r;
  if (country_pos[t]) {
    // The column points at the short name. The long name starts 3 bytes later, after a length byte
    // and two letters.
    const std::uint32_t at = column(country_pos[t]);
    r.country_short = text(at);
    r.country_long = text(at + 3);
    if (!r.country_short || !r.country_long) return std::unexpected(invalid);
  }
  if (region_pos[t]) {
    r.region = text(column(region_pos[t]));
    if (!r.region) return std::unexpected(invalid);
  }
  if (city_pos[t]) {
    r.city = text(column(city_pos[t]));
    if (!r.city) return std::unexpected(invalid);
  }
  if (latitude_pos[t]) r.latitude = real(latitude_pos[t]);
  if (longitude_pos[t]) r.longitude = real(longitude_pos[t]);
  return r;
}

std::expected<Record, std::string> Database::lookup(std::string_view address) const {
  boost::system::error_code ec;
  const auto parsed = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected("Invalid IP address");
  return lookup(parsed);
}

std::expected<Record, std::string> Database::lookup(const boost::asio::ip::address& address) const {
  bool v4 = address.is_v4();
  std::uint32_t ip4 = 0;
  u128 ip6 = 0;
  if (v4) {
    ip4 = address.to_v4().to_uint();
  } else {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      v4 = true;
      ip4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_uint();
    } else {
      // Address bytes come most significant first, so the folded number sorts as the addresses do.
      for (unsigned char b : v6.to_bytes()) ip6 = ip6 << 8 | b;
    }
  }
  const std::uint32_t count = v4 ? header_.ipv4_count : header_.ipv6_count;
  // A range needs its own row and the next one, so a single row can answer nothing.
  if (count < 2) return std::unexpected(v4 ? "IPv4 address missing in IPv6 BIN" : "IPv6 address missing in IPv4 BIN");
  const std::size_t row_size = v4 ? std::size_t(header_.columns) * 4 : 16 + (std::size_t(header_.columns) - 1) * 4;
  const std::uint32_t base = v4 ? header_.ipv4_base : header_.ipv6_base;
  const std::uint32_t index = v4 ? header_.ipv4_index_base : header_.ipv6_index_base;
  // The last row only marks the end of the one before it.
  if (v4 && ip4 == 0xFFFFFFFFu) --ip4;
  if (!v4 && ip6 == ~u128(0)) --ip6;

  std::uint64_t low = 0, high = count - 1;
  if (index) {
    const std::uint32_t prefix = v4 ? ip4 >> 16 : static_cast<std::uint32_t>(ip6 >> 112);
    low = u32(index + prefix * 8);
    high = u32(index + prefix * 8 + 4);
    if (high > count - 1 || low > high) return std::unexpected(invalid);
  }
  auto from = [&](std::uint64_t i) -> u128 {
    const std::size_t at = base + i * row_size;
    if (v4) return u32(at);
    u128 value = 0;
    // IPv6 addresses are stored little-endian, so the bytes are folded from the last to the first.
    for (int k = 15; k >= 0; --k) value = value << 8 | data_[at - 1 + k];
    return value;
  };
  const u128 ip = v4 ? u128(ip4) : ip6;
  while (low <= high) {
    const std::uint64_t mid = (low + high) / 2;
    // Keeps the read of the next row inside the table.
    if (mid + 1 >= count) break;
    const u128 first = from(mid), next = from(mid + 1);
    if (ip >= first && ip < next) return row(base + mid * row_size, v4 ? 4 : 16);
    if (ip < first) {
      // The indices are unsigned: mid - 1 would wrap to a huge upper bound.
      if (mid == 0) break;
      high = mid - 1;
    } else {
      low = mid + 1;
    }
  }
  return std::unexpected("IP address not found");
}

}  // namespace ip2location
