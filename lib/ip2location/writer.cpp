/*
 * Builds a database image in memory from address ranges, and parses the comma-separated text those
 * ranges come from. Ranges are split by address family and turned into sorted rows that cover the
 * whole address space, with filler rows for the gaps. All section offsets are fixed from the row
 * counts before anything is written, because header and rows point forward to later sections. The
 * sections must then be appended in exactly that order: header, two indexes, two row tables,
 * strings.
 */
#include "lib/ip2location/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

namespace ip2location {
namespace {

using u128 = unsigned __int128;
// The reader's column tables for type 5 expect country, region, city, latitude and longitude in
// columns 2 to 6, the order in which columns_of writes them.
constexpr std::uint8_t type = 5, columns = 6;

u128 value_of(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_uint();
  u128 v = 0;
  for (unsigned char b : a.to_v6().to_bytes()) v = v << 8 | b;
  return v;
}

struct Row {
  u128 from;
  const RangeEntry* entry;  // null: not covered
};

class Bytes {
 public:
  std::string out;
  void u8(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u128le(u128 v) {
    for (int i = 0; i < 16; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f32(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    u32(bits);
  }
  void put_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  }
};

std::expected<std::vector<Row>, std::string> rows_of(std::vector<const RangeEntry*> ranges, u128 max) {
  std::sort(ranges.begin(), ranges.end(),
            [](const RangeEntry* a, const RangeEntry* b) { return value_of(a->first) < value_of(b->first); });
  std::vector<Row> rows;
  u128 next = 0;
  for (const RangeEntry* r : ranges) {
    const u128 first = value_of(r->first), last = value_of(r->last);
    if (first > last) return std::unexpected("a range ends before it starts");
    // Ranges may touch but not share an address, since next is one past the previous range's last.
    if (first < next && !rows.empty()) return std::unexpected("ranges overlap");
    if (first > next) rows.push_back({next, nullptr});
    rows.push_back({first, r});
    // Going on would compute max + 1, which wraps to 0 for IPv6 and does not fit an IPv4 row.
    if (last == max) return rows;  // no room for more; the end row follows
    next = last + 1;
  }
  rows.push_back({next, nullptr});
  return rows;
}

}  // namespace

std::expected<std::string, std::string> write_database(std::vector<RangeEntry> ranges) {
  // These point into ranges, which must not be changed while the rows are in use.
  std::vector<const RangeEntry*> v4, v6;
  for (const auto& r : ranges) {
    if (r.first.is_v4() != r.last.is_v4()) return std::unexpected("a range mixes IPv4 and IPv6");
    // The padding of the country entry below computes 2 - size, which would wrap for a longer
    // name.
    if (r.country_short.size() > 2) return std::unexpected("a short country name has more than two letters");
    (r.first.is_v4() ? v4 : v6).push_back(&r);
  }
  const u128 max4 = 0xFFFFFFFFu, max6 = ~u128(0);
  auto rows4 = rows_of(v4, max4);
  if (!rows4) return std::unexpected(rows4.error());
  auto rows6 = rows_of(v6, max6);
  if (!rows6) return std::unexpected(rows6.error());
  // The end row of each table.
  rows4->push_back({max4, nullptr});
  rows6->push_back({max6, nullptr});

  const std::size_t row4 = columns * 4, row6 = 16 + (columns - 1) * 4;
  // 0-based offsets: the indexes start at 64 and 524352, the IPv4 rows at 1048640.
  const std::size_t index4 = 64, index6 = index4 + 65536 * 8;
  const std::size_t base4 = index6 + 65536 * 8;
  const std::size_t base6 = base4 + rows4->size() * row4;
  const std::size_t strings = base6 + rows6->size() * row6;

  // The string pool: "-" and every distinct text once; a country is its short name padded to two
  // letters followed by its long name, so that the long name is always 3 bytes after the short one.
  Bytes pool;
  std::map<std::string, std::uint32_t> texts, countries;
  auto text = [&](const std::string& t) {
    auto [it, fresh] = texts.try_emplace(t, 0);
    if (fresh) {
      it->second = static_cast<std::uint32_t>(strings + pool.out.size());
      // The length has one byte, so longer texts are cut to 255 bytes, here and in the append
      // alike.
      pool.u8(static_cast<std::uint8_t>(std::min<std::size_t>(t.size(), 255)));
      pool.out.append(t, 0, 255);
    }
    return it->second;
  };
  auto country = [&](const std::string& s, const std::string& l) {
    // The zero byte keeps pairs apart that would join to the same text, such as "A" with "BC" and
    // "AB" with "C".
    auto [it, fresh] = countries.try_emplace(s + '\0' + l, 0);
    if (fresh) {
      it->second = static_cast<std::uint32_t>(strings + pool.out.size());
      // The unpadded length is stored, so "-" reads back as one character although it takes up
      // two.
      pool.u8(static_cast<std::uint8_t>(s.size()));
      pool.out.append(s);
      pool.out.append(2 - s.size(), '\0');
      pool.u8(static_cast<std::uint8_t>(std::min<std::size_t>(l.size(), 255)));
      pool.out.append(l, 0, 255);
    }
    return it->second;
  };
  auto columns_of = [&](Bytes& b, const Row& row) {
    // A gap yields a record of dashes and zero coordinates, so looking up an uncovered address
    // still succeeds.
    static const RangeEntry unknown{{}, {}, "-", "-", "-", "-", 0, 0};
    const RangeEntry& e = row.entry ? *row.entry : unknown;
    b.u32(country(e.country_short, e.country_long));
    b.u32(text(e.region));
    b.u32(text(e.city));
    b.f32(e.latitude);
    b.f32(e.longitude);
  };

  Bytes file;
  file.out.assign(64, '\0');
  file.out[0] = static_cast<char>(type);
  file.out[1] = static_cast<char>(columns);
  file.out[2] = 26;
  file.out[3] = 1;
  file.out[4] = 1;
  // These positions are 0-based, one less than the offsets the reader passes to u32, while the
  // bases stored are 1-based, hence each + 1.
  file.put_u32(5, static_cast<std::uint32_t>(rows4->size()));
  file.put_u32(9, static_cast<std::uint32_t>(base4 + 1));
  file.put_u32(13, static_cast<std::uint32_t>(rows6->size()));
  file.put_u32(17, static_cast<std::uint32_t>(base6 + 1));
  file.put_u32(21, static_cast<std::uint32_t>(index4 + 1));
  file.put_u32(25, static_cast<std::uint32_t>(index6 + 1));

  // Index: per top 16 bits, the rows holding the first and the last address with those bits.
  auto index = [&](const std::vector<Row>& rows, int shift) {
    std::size_t r = 0;
    for (std::uint32_t p = 0; p < 65536; ++p) {
      const u128 lo = u128(p) << shift, hi = lo | ((u128(1) << shift) - 1);
      while (r + 2 < rows.size() && rows[r + 1].from <= lo) ++r;
      std::size_t h = r;
      while (h + 2 < rows.size() && rows[h + 1].from <= hi) ++h;
      file.u32(static_cast<std::uint32_t>(r));
      file.u32(static_cast<std::uint32_t>(h));
    }
  };
  index(*rows4, 16);
  index(*rows6, 112);
  for (const Row& row : *rows4) {
    file.u32(static_cast<std::uint32_t>(row.from));
    columns_of(file, row);
  }
  for (const Row& row : *rows6) {
    file.u128le(row.from);
    columns_of(file, row);
  }
  // Appended last because writing the rows fills the pool; the offsets already handed out count
  // from strings, so they hold.
  file.out += pool.out;
  return file.out;
}

// Each line holds first address, last address, short and long country name, region, city, latitude
// and longitude. The first bad line ends the parse with its number. Order and overlap of the
// ranges are left to write_database.
std::expected<std::vector<RangeEntry>, std::string> parse_ranges(std::string_view table) {
  std::vector<RangeEntry> out;
  std::size_t line_no = 0, start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    // Counted before blank and # lines are skipped, so that messages give the line's place in the
    // file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> f;
    std::size_t s = 0;
    // Empty fields are kept and there is no quoting: a comma inside a name makes a ninth field,
    // and the line is refused.
    for (;;) {
      std::size_t c = line.find(',', s);
      f.emplace_back(line.substr(s, c == std::string_view::npos ? std::string_view::npos : c - s));
      if (c == std::string_view::npos) break;
      s = c + 1;
    }
    auto fail = [&](std::string_view why) { return std::unexpected(fmt::format("line {}: {}", line_no, why)); };
    if (f.size() != 8) return fail("expected 8 fields");
    RangeEntry e;
    boost::system::error_code ec1, ec2;
    e.first = boost::asio::ip::make_address(f[0], ec1);
    e.last = boost::asio::ip::make_address(f[1], ec2);
    if (ec1 || ec2) return fail("not an IP address");
    e.country_short = f[2];
    e.country_long = f[3];
    e.region = f[4];
    e.city = f[5];
    auto real = [](const std::string& t, float& v) {
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The number must fill the whole field: "12x" and an empty field both fail.
      return ec == std::errc() && p == t.data() + t.size();
    };
    if (!real(f[6], e.latitude) || !real(f[7], e.longitude)) return fail("latitude or longitude is not a number");
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ip2location
