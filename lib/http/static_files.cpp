/*
 * Answers requests for the files of one directory from an index built at construction. The
 * constructor walks the tree, loads files from the smallest up to the memory limit, then links
 * entries to their .gz and .br neighbours; after that the index stays as it is. A request path is
 * looked up in the index and is not itself turned into a disk path. Held entries are answered from
 * memory, while larger ones go through on_disk on the reader pool, where requests share one cached
 * Version per entry under a mutex. Both ways end in the same choice of variant, validators and
 * status.
 */
#include "lib/http/static_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "lib/log/log.hpp"
#include "lib/runtime/blocking.hpp"

namespace http {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using std::chrono::system_clock;

// One representation of a file: its bytes and their tag.
struct Representation {
  // Null for entries past the bound, and for a representation rebuilt from a cached Version when
  // nothing was read.
  std::shared_ptr<const std::string> bytes;
  std::string etag;    // quoted
  std::string digest;  // hexadecimal SHA-256
};

// Filled in by the constructor and afterwards read without a lock by concurrent requests; version
// is the one part that changes later, hence its mutex and the mutable.
struct FileService::Entry {
  fs::path file;  // where it is on disk
  std::uint64_t size = 0;
  std::string_view type;
  // False when the size, the date or the content could not be read at the start. The entry stays
  // indexed so that the answer is 500 and not 404.
  bool readable = true;
  // Whole seconds, like the dates HTTP carries. With a fraction kept, a file of 08:49:37.4 would
  // count as newer than the 08:49:37 its own client sends back.
  system_clock::time_point modified;
  std::string last_modified;
  std::string_view cache_control = "no-cache";
  Representation identity;      // no bytes: past the bound, read for each request
  // Points at entries owned by the same map, which is not altered once the constructor has set
  // these.
  const Entry* gzip = nullptr;  // the variants, held files of their own
  const Entry* br = nullptr;
  // Past the bound: the digest of the version on disk, made on a reader thread once per version.
  struct Version {
    std::uint64_t size = 0;
    system_clock::time_point modified;
    std::string etag, digest;
  };
  // Guards version alone and is held for a comparison or a copy, not during a read or a digest.
  mutable std::mutex version_mutex;
  mutable std::optional<Version> version;
};

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

Response empty(Status status) { return text_response(status, "", "text/plain; charset=utf-8"); }

// Accepts one or more non-empty segments joined by single slashes, so "a//b", "a/" and "a/../b"
// are refused.
bool safe_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // The bound includes size() so that a trailing slash is seen: for "a/" the last round starts at
  // 2 and finds an empty segment. For "a" start becomes 2, past the size of 1, and the loop ends.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view seg = rel.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

bool inside(const fs::path& root, const fs::path& file) {
  auto r = root.begin(), f = file.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return false;
  return f != file.end();
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return body;
}

// Takes the bytes over. The digest has to be made before they are moved into the shared string at
// the end.
Representation represent(std::string bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  Representation r;
  for (unsigned int k = 0; k < length; ++k) {
    // High half first: the byte 0xa7 becomes "a7".
    r.digest.push_back(hex[digest[k] >> 4]);
    r.digest.push_back(hex[digest[k] & 15]);
  }
  // Half of the 64 digits, with the quotes as part of the stored tag, so that it can be sent and
  // compared as it is.
  r.etag = "\"" + r.digest.substr(0, 32) + "\"";
  r.bytes = std::make_shared<const std::string>(std::move(bytes));
  return r;
}

// Whether a dot-separated part of the name is the first 16 hex digits of the content's digest.
bool names_its_digest(std::string_view name, std::string_view digest) {
  const std::string_view prefix = digest.substr(0, 16);
  std::size_t start = 0;
  while (start < name.size()) {
    // find gives npos for the last part; cut to the size, end + 1 moves past the end instead of
    // wrapping round to 0 and looping forever.
    std::size_t end = std::min(name.find('.', start), name.size());
    if (name.substr(start, end - start) == prefix) return true;
    start = end + 1;
  }
  return false;
}

// The weight Accept-Encoding gives a coding ("*" stands for the ones it does not name).
double weight(std::string_view accept, std::string_view coding) {
  // Kept apart because a named coding outranks "*" in whatever order they come: "br;q=0, *" gives
  // br 0 and gzip 1.
  std::optional<double> named, any;
  while (!accept.empty()) {
    std::string_view item = accept.substr(0, accept.find(','));
    // Drops the item and its comma; the last item has no comma, so the count is limited to what is
    // left.
    accept.remove_prefix(std::min(accept.size(), item.size() + 1));
    std::string_view token = item.substr(0, item.find(';'));
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    token = trim(token);
    double q = 1;
    if (auto semi = item.find(';'); semi != std::string_view::npos) {
      std::string_view param = trim(item.substr(semi + 1));
      if (param.starts_with("q=") || param.starts_with("Q=")) {
        param.remove_prefix(2);
        // The digit before the point, then the decimals below: "0.8" is 0 + 8 * 0.1. A value
        // starting with neither 0 nor 1 counts as 0, which refuses the coding.
        q = param.starts_with('1') ? 1 : 0;
        if (param.starts_with("0.") || param.starts_with("1.")) {
          double scale = 0.1;
          for (char c : param.substr(2)) {
            if (c < '0' || c > '9') break;
            q += (c - '0') * scale;
            scale /= 10;
          }
        }
        q = std::min(q, 1.0);
      }
    }
    // Only the header's side is lowered, so `coding` must be given in lower case.
    if (token.size() == coding.size() && std::equal(token.begin(), token.end(), coding.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      named = q;
    else if (token == "*")
      any = q;
  }
  // An absent or empty header ends here with 0 for every coding, and the plain file is sent.
  return named ? *named : any ? *any : 0;
}

// Whether If-None-Match names this tag (weak comparison, as for GET).
bool none_match_hits(std::string_view header, std::string_view etag) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t' || header[at] == ',')) ++at;
    if (at >= header.size()) break;
    if (header[at] == '*') return true;
    // Skipping the weakness mark is what makes the comparison weak: W/"x" matches "x".
    if (header.substr(at, 2) == "W/") at += 2;
    if (at >= header.size() || header[at] != '"') return false;  // malformed: no match
    // Tags are delimited by their quotes and not by commas, since a comma may stand inside a tag.
    const std::size_t close = header.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    if (header.substr(at, close + 1 - at) == etag) return true;
    at = close + 1;
  }
  return false;
}

// Empty when the field is absent. The view points into the request and is good only as long as
// that is.
std::string_view header_of(const RequestHeader& request, Field field) {
  auto it = request.find(field);
  if (it == request.end()) return {};
  return {it->value().data(), it->value().size()};
}

bool is_get_or_head(Verb method) { return method == Verb::get || method == Verb::head; }

}  // namespace

std::string http_date(system_clock::time_point time) {
  const std::time_t t = system_clock::to_time_t(time);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The text takes 29 characters and a terminator for a four-digit year.
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

namespace {

// Fields of a date; nothing when out of range.
std::optional<system_clock::time_point> date_of(int year, std::string_view month_name, int day, int hour, int minute,
                                                int second) {
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const auto month = month_name.size() == 3 ? months.find(month_name) : std::string_view::npos;
  // A match must begin on a multiple of 3: "Feb" is found at 3 and gives month 1, while "anF" is
  // found at 1 and refused. The -1 that number returns for bad digits falls out through the lower
  // limits here. Second 60 admits a leap second.
  if (month == std::string_view::npos || month % 3 != 0 || day < 1 || day > 31 || year < 1900 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = static_cast<int>(month / 3);
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; mktime would apply the server's time zone.
  return system_clock::from_time_t(::timegm(&tm));
}

// The digits at [at, at + n), or -1; a leading space stands for a zero (asctime's day).
int number(std::string_view text, std::size_t at, std::size_t n) {
  // Checked first, so that the loop can index without further tests.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    const char c = text[k] == ' ' && k == at && n > 1 ? '0' : text[k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "hh:mm:ss" at `at`.
bool clock_at(std::string_view text, std::size_t at, int& h, int& m, int& s) {
  // Checks the shape only: "25:00:00" passes here and is refused by the ranges in date_of.
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return false;
  h = number(text, at, 2);
  m = number(text, at + 3, 2);
  s = number(text, at + 6, 2);
  return h >= 0 && m >= 0 && s >= 0;
}

}  // namespace

std::optional<system_clock::time_point> parse_http_date(std::string_view text) {
  // Filled by clock_at, which therefore has to succeed before date_of is called. Each form is told
  // by its length and separators, with the length tested before any fixed position is read. The
  // weekday is not compared with the date.
  int h = 0, m = 0, s = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (text.size() == 29 && text[3] == ',' && text[4] == ' ' && text[7] == ' ' && text[11] == ' ' && text[16] == ' ' &&
      text.substr(25) == " GMT") {
    if (!clock_at(text, 17, h, m, s)) return std::nullopt;
    return date_of(number(text, 12, 4), text.substr(8, 3), number(text, 5, 2), h, m, s);
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    if (!clock_at(text, 11, h, m, s)) return std::nullopt;
    return date_of(number(text, 20, 4), text.substr(4, 3), number(text, 8, 2), h, m, s);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead is in the
  // past century.
  const auto comma = text.find(", ");
  // The length of a full weekday name, from "Monday" with 6 to "Wednesday" with 9.
  if (comma == std::string_view::npos || comma < 6 || comma > 9) return std::nullopt;
  const std::string_view rest = text.substr(comma + 2);
  if (rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest.substr(18) != " GMT" ||
      !clock_at(rest, 10, h, m, s))
    return std::nullopt;
  const int yy = number(rest, 7, 2);
  if (yy < 0) return std::nullopt;
  const std::time_t now = system_clock::to_time_t(system_clock::now());
  std::tm today{};
  ::gmtime_r(&now, &today);
  // The current century is tried first. In 2025, "94" gives 2094, which is past 2075 and becomes
  // 1994, while "30" stays 2030.
  int year = (today.tm_year + 1900) / 100 * 100 + yy;
  if (year > today.tm_year + 1900 + 50) year -= 100;
  return date_of(year, rest.substr(3, 3), number(rest, 0, 2), h, m, s);
}

// Goes by the last extension alone, in any case: "A.PNG" is image/png, while "app.js.gz" and a
// name without a dot get the general binary type. The result refers to static text, so entries can
// keep the view.
std::string_view content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry types[] = {
      {"html", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"},
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"webp", "image/webp"}, {"gif", "image/gif"},
      {"ico", "image/x-icon"}, {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"},
  };
  for (const auto& e : types)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

namespace {

// A file past the bound as it is on disk now: its version (digest from the last read of that
// version, or made now) and its bytes when they had to be read for the digest or `wants_bytes`
// asks for them with the version found. At most one read, so that the version and the bytes
// always belong together. Nothing when it is gone or cannot be read. Runs on a reader thread.
struct OnDisk {
  FileService::Entry::Version version;
  // Null when the version was known already and wants_bytes declined it.
  std::shared_ptr<const std::string> bytes;
};

// Size and date without etag and digest, which take a read. Nothing when either call fails.
std::optional<FileService::Entry::Version> stat_of(const fs::path& file) {
  // Two codes, since a successful second call would clear the error of the first.
  std::error_code size_ec, time_ec;
  FileService::Entry::Version v;
  v.size = fs::file_size(file, size_ec);
  const auto written = fs::last_write_time(file, time_ec);
  if (size_ec || time_ec) return std::nullopt;
  // Rounded as in index, so that dates can be compared with those of the held variants.
  v.modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  return v;
}

template <class WantsBytes>
std::optional<OnDisk> on_disk(const FileService::Entry& entry, const WantsBytes& wants_bytes) {
  // This first look decides whether the cached digest still applies; size and date together
  // identify a version.
  auto now = stat_of(entry.file);
  if (!now) return std::nullopt;
  std::optional<FileService::Entry::Version> known;
  {
    std::lock_guard lock(entry.version_mutex);
    if (entry.version && entry.version->size == now->size && entry.version->modified == now->modified)
      known = entry.version;
  }
  // Asked outside the lock, on a copy. This is the way out without a read, as for a 304, a HEAD or
  // a variant from memory.
  if (known && !wants_bytes(*known)) return OnDisk{std::move(*known), nullptr};
  auto bytes = read_whole(entry.file);
  if (!bytes) return std::nullopt;
  // Stat again: a file written meanwhile is tagged by what was read, under its new date.
  if (auto after = stat_of(entry.file)) now = after;
  // The size of what was really read. If it differs from the size on disk, the next request finds
  // no matching version and reads again.
  now->size = bytes->size();
  {
    std::lock_guard lock(entry.version_mutex);
    // Either the version known before or one another reader has stored meanwhile; its digest is
    // reused and the bytes are not hashed again.
    if (entry.version && entry.version->size == now->size && entry.version->modified == now->modified)
      return OnDisk{*entry.version, std::make_shared<const std::string>(std::move(*bytes))};
  }
  // Made without the lock, so that hashing a large file does not hold up other requests. Two
  // readers may both do it for a new version; the later one's result stays.
  Representation r = represent(std::move(*bytes));
  now->etag = std::move(r.etag);
  now->digest = std::move(r.digest);
  {
    std::lock_guard lock(entry.version_mutex);
    entry.version = *now;
  }
  return OnDisk{*now, std::move(r.bytes)};
}

}  // namespace

// Adds the files below `dir` to files_ under `prefix`. `open` holds the canonical directories from
// the root down to this one. A directory that cannot be opened adds nothing.
void FileService::index(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& open) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Symbolic links are followed, and the target must still be below the root.
    const fs::path target = fs::canonical(it->path(), ec);
    if (ec || !inside(root_, target)) {
      // The loop condition tests ec too, so an error left from one name would end the walk of the
      // whole directory.
      ec.clear();
      continue;
    }
    const auto status = fs::status(target, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      // Without this, a link to a parent would recurse endlessly. Only directories on the current
      // path count, so one reached through two separate links is indexed under both names.
      if (std::find(open.begin(), open.end(), target) != open.end()) continue;  // a link back up
      open.push_back(target);
      index(target, prefix + name + "/", open);
      open.pop_back();
    } else if (fs::is_regular_file(status)) {
      auto entry = std::make_unique<Entry>();
      entry->file = target;
      // By the name requested, which for a link can differ from that of the target.
      entry->type = content_type_for(name);
      std::error_code size_ec, time_ec;
      entry->size = fs::file_size(target, size_ec);
      const auto written = fs::last_write_time(target, time_ec);
      if (size_ec || time_ec) {
        entry->readable = false;
      } else {
        entry->modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
        entry->last_modified = http_date(entry->modified);
      }
      files_.emplace(prefix + name, std::move(entry));
    }
  }
}

FileService::FileService(fs::path root, FileServiceOptions options) {
  std::error_code ec;
  // Must be canonical, because inside compares it with canonical targets.
  root_ = fs::canonical(root, ec);
  if (ec) return;  // no directory: every path is missing
  std::vector<fs::path> open{root_};
  index(root_, "", open);

  std::vector<Entry*> by_size;
  for (auto& named : files_)
    if (named.second->readable) by_size.push_back(named.second.get());
  // Smallest first, so the limit holds as many files as possible. Once one does not fit, none of
  // the later, larger ones does.
  std::sort(by_size.begin(), by_size.end(), [](const Entry* a, const Entry* b) { return a->size < b->size; });
  std::uint64_t past = 0;
  for (Entry* entry : by_size) {
    // A total equal to the limit still fits: 90 held and a file of 10 fill a limit of 100.
    if (held_ + entry->size > options.memory_limit) {
      ++past;
      continue;
    }
    auto bytes = read_whole(entry->file);
    if (!bytes) {
      entry->readable = false;
      continue;
    }
    // Counts the bytes really read, before the next line moves them away.
    held_ += bytes->size();
    entry->identity = represent(std::move(*bytes));
    if (names_its_digest(entry->file.filename().string(), entry->identity.digest)) entry->cache_control = kImmutable;
  }
  if (past > 0) {
    logging::logger("http::static_files")
        ->warn("FILES_PAST_MEMORY_LIMIT root={} files={} limit_bytes={}", root_.string(), past, options.memory_limit);
    // Made exactly when a readable entry can be left without bytes; respond relies on this when it
    // dereferences readers_.
    readers_ = std::make_unique<runtime::BlockingPool>(2);
  }
  // Precompressed variants: held, and written no earlier than the file they stand for.
  for (auto& [name, entry] : files_) {
    if (!entry->readable) continue;
    for (auto [suffix, slot] : {std::pair{".gz", &entry->gzip}, std::pair{".br", &entry->br}}) {
      auto it = files_.find(name + suffix);
      if (it != files_.end() && it->second->identity.bytes && it->second->modified >= entry->modified)
        *slot = it->second.get();
    }
  }
}

// Defined here because destroying the map needs the complete Entry, which the header only
// declares.
FileService::~FileService() = default;

const FileService::Entry* FileService::find(std::string_view relative) const {
  if (!safe_relative(relative)) return nullptr;
  auto it = files_.find(relative);
  return it == files_.end() ? nullptr : it->second.get();
}

bool FileService::serves(std::string_view relative) const {
  const Entry* entry = find(relative);
  return entry && entry->readable;
}

// A coroutine that goes on using `request` after waiting for a reader, so the caller must keep it
// alive until the answer is there.
asio::awaitable<Response> FileService::respond(const RequestHeader& request, std::string_view relative) const {
  if (!is_get_or_head(request.method())) {
    Response res = empty(Status::method_not_allowed);
    res.set(Field::allow, "GET,HEAD");
    co_return res;
  }
  const Entry* entry = find(relative);
  if (!entry) co_return empty(Status::not_found);
  if (!entry->readable) co_return empty(Status::internal_server_error);

  // What one version of the file makes of this request: the representation, its validators and
  // whether the client has it already.
  struct Answer {
    // Points at the identity passed to answer_for or at a variant's, so that identity must outlive
    // the Answer.
    const Representation* chosen = nullptr;
    std::string_view encoding;
    bool varies = false;
    bool fresh = false;
    std::string_view cache_control;
  };
  const std::string_view accept = header_of(request, Field::accept_encoding);
  const auto none_match = request.find(Field::if_none_match);
  // If-Modified-Since is looked at only when If-None-Match is absent; the tag takes precedence,
  // even when it does not match.
  const auto since = none_match == request.end() ? parse_http_date(header_of(request, Field::if_modified_since))
                                                 : std::nullopt;
  // Depends on nothing but the request, the entry and the version given, so the same version
  // yields the same answer on the reader thread and again below.
  const auto answer_for = [&](const Representation& identity, system_clock::time_point modified, bool dated) {
    Answer a{&identity, {}, false, false, entry->cache_control};
    // For a held file the constructor has settled this; past the bound the digest is known only
    // now.
    if (&identity != &entry->identity && names_its_digest(entry->file.filename().string(), identity.digest))
      a.cache_control = kImmutable;
    // A variant stands for its file only when written no earlier than the version on disk.
    const Entry* gzip = entry->gzip && entry->gzip->modified >= modified ? entry->gzip : nullptr;
    const Entry* br = entry->br && entry->br->modified >= modified ? entry->br : nullptr;
    // Set even when the plain file is chosen, because a cache must know that another
    // Accept-Encoding could get other bytes.
    a.varies = gzip || br;
    if (a.varies) {
      const double br_weight = br ? weight(accept, "br") : 0, gzip_weight = gzip ? weight(accept, "gzip") : 0;
      // Equal weights go to Brotli: "gzip, br" takes br, "br;q=0.5, gzip" takes gzip. With both at
      // 0 the plain file stays chosen.
      if (br_weight > 0 && br_weight >= gzip_weight) {
        a.chosen = &br->identity;
        a.encoding = "br";
      } else if (gzip_weight > 0) {
        a.chosen = &gzip->identity;
        a.encoding = "gzip";
      }
    }
    // Compared with the tag of the chosen variant, so a tag obtained for the gzip bytes does not
    // match the Brotli ones.
    if (none_match != request.end())
      a.fresh = none_match_hits({none_match->value().data(), none_match->value().size()}, a.chosen->etag);
    else if (since && dated)
      a.fresh = modified <= *since;
    return a;
  };

  const bool head = request.method() == Verb::head;
  // Declared out here because answer.chosen may point at it until the response is built.
  Representation read;  // of a file past the bound, as it is on disk now
  std::uint64_t read_size = 0;
  std::string read_last_modified;
  std::string_view last_modified = entry->last_modified;
  Answer answer;
  if (entry->identity.bytes) {
    answer = answer_for(entry->identity, entry->modified, !last_modified.empty());
  } else {
    // Past the bound: the bytes are read only when this answer sends them (or the version is new),
    // and the answer is made of the version that was read.
    const auto as_read = [](const Entry::Version& v) {
      Representation r;
      r.etag = v.etag;
      r.digest = v.digest;
      return r;
    };
    // Runs on the reader thread while this coroutine is suspended, which keeps everything it
    // refers to in place.
    const auto wants_bytes = [&](const Entry::Version& v) {
      if (head) return false;
      const Representation r = as_read(v);
      const Answer a = answer_for(r, v.modified, true);
      // Only the address of the local r is compared; the Answer holding it ends with this call.
      return a.chosen == &r && !a.fresh;
    };
    // A capture with a destructor would be destroyed twice by this compiler's co_await.
    const auto* decide = &wants_bytes;
    auto now = co_await runtime::run_blocking(*readers_, [entry, decide] { return on_disk(*entry, *decide); });
    if (!now) co_return empty(Status::not_found);  // gone since the start
    read = as_read(now->version);
    read.bytes = std::move(now->bytes);
    read_size = now->version.size;
    read_last_modified = http_date(now->version.modified);
    // The view now refers to read_last_modified, which has to live until validators has run.
    last_modified = read_last_modified;
    // Decided afresh, since the version returned can be newer than the one wants_bytes was asked
    // about.
    answer = answer_for(read, now->version.modified, true);
  }

  // Common to 200 and 304, so that a client renews its stored copy under the same tag, date and
  // caching rules.
  auto validators = [&](Response& res) {
    res.set(Field::etag, answer.chosen->etag);
    if (!last_modified.empty())
      res.set(Field::last_modified, boost::beast::string_view(last_modified.data(), last_modified.size()));
    res.set(Field::cache_control, boost::beast::string_view(answer.cache_control.data(), answer.cache_control.size()));
    if (answer.varies) res.set(Field::vary, "Accept-Encoding");
  };
  if (answer.fresh) {
    Response res{Status::not_modified, 11};
    validators(res);
    co_return res;
  }
  Response res{Status::ok, 11};
  // The type of the file asked for, also when a variant is sent; the compression is told by
  // Content-Encoding.
  res.set(Field::content_type, boost::beast::string_view(entry->type.data(), entry->type.size()));
  if (!answer.encoding.empty())
    res.set(Field::content_encoding, boost::beast::string_view(answer.encoding.data(), answer.encoding.size()));
  validators(res);
  // Bytes are missing here only for HEAD: for a GET, wants_bytes declines them just when a variant
  // or a 304 answers instead.
  if (answer.chosen == &read && !read.bytes)
    res.content_length(read_size);  // HEAD: the length of the bytes a GET would send, unread
  else
    res.body().share(answer.chosen->bytes);
  co_return res;
}

// The handler shares ownership of the service. Its captures live in the handler and not in the
// coroutine, so it must outlive the requests it has started. A missing parameter becomes an empty
// path, which find refuses.
Handler static_files(std::shared_ptr<const FileService> files, std::string param) {
  return [files = std::move(files), param = std::move(param)](Request& request) -> asio::awaitable<Response> {
    const auto rel = request.param(param);
    co_return co_await files->respond(request.header(), rel ? *rel : std::string_view());
  };
}

}  // namespace http
