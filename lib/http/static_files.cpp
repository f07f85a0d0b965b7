#include "lib/http/static_files.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>

#include "lib/log/log.hpp"
#include "lib/runtime/blocking.hpp"

namespace http {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using std::chrono::system_clock;

// One representation of a file: its bytes and their tag.
struct Representation {
  std::shared_ptr<const std::string> bytes;
  std::string etag;    // quoted
  std::string digest;  // hexadecimal SHA-256
};

struct FileService::Entry {
  fs::path file;  // where it is on disk
  std::uint64_t size = 0;
  std::string_view type;
  bool readable = true;
  system_clock::time_point modified;
  std::string last_modified;
  std::string_view cache_control = "no-cache";
  Representation identity;      // no bytes: past the bound, read for each request
  const Entry* gzip = nullptr;  // the variants, held files of their own
  const Entry* br = nullptr;
};

namespace {

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

Response empty(Status status) { return text_response(status, "", "text/plain; charset=utf-8"); }

bool safe_relative(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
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

Representation represent(std::string bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  Representation r;
  for (unsigned int k = 0; k < length; ++k) {
    r.digest.push_back(hex[digest[k] >> 4]);
    r.digest.push_back(hex[digest[k] & 15]);
  }
  r.etag = "\"" + r.digest.substr(0, 32) + "\"";
  r.bytes = std::make_shared<const std::string>(std::move(bytes));
  return r;
}

// Whether a dot-separated part of the name is the first 16 hex digits of the content's digest.
bool names_its_digest(std::string_view name, std::string_view digest) {
  const std::string_view prefix = digest.substr(0, 16);
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = std::min(name.find('.', start), name.size());
    if (name.substr(start, end - start) == prefix) return true;
    start = end + 1;
  }
  return false;
}

// The weight Accept-Encoding gives a coding ("*" stands for the ones it does not name).
double weight(std::string_view accept, std::string_view coding) {
  std::optional<double> named, any;
  while (!accept.empty()) {
    std::string_view item = accept.substr(0, accept.find(','));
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
    if (token.size() == coding.size() && std::equal(token.begin(), token.end(), coding.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      named = q;
    else if (token == "*")
      any = q;
  }
  return named ? *named : any ? *any : 0;
}

// Whether If-None-Match names this tag (weak comparison, as for GET).
bool none_match_hits(std::string_view header, std::string_view etag) {
  std::size_t at = 0;
  while (at < header.size()) {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t' || header[at] == ',')) ++at;
    if (at >= header.size()) break;
    if (header[at] == '*') return true;
    if (header.substr(at, 2) == "W/") at += 2;
    if (at >= header.size() || header[at] != '"') return false;  // malformed: no match
    const std::size_t close = header.find('"', at + 1);
    if (close == std::string_view::npos) return false;
    if (header.substr(at, close + 1 - at) == etag) return true;
    at = close + 1;
  }
  return false;
}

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
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::optional<system_clock::time_point> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT")
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (text[k] < '0' || text[k] > '9') return -1;
      v = v * 10 + (text[k] - '0');
    }
    return v;
  };
  const auto month = months.find(text.substr(8, 3));
  std::tm tm{};
  tm.tm_mday = number(5, 2);
  tm.tm_year = number(12, 4) - 1900;
  tm.tm_hour = number(17, 2);
  tm.tm_min = number(20, 2);
  tm.tm_sec = number(23, 2);
  if (month == std::string_view::npos || month % 3 != 0 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 0 ||
      tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
    return std::nullopt;
  tm.tm_mon = static_cast<int>(month / 3);
  return system_clock::from_time_t(::timegm(&tm));
}

std::string_view content_type_for(std::string_view name) {
  const auto dot = name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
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

void FileService::index(const fs::path& dir, const std::string& prefix, std::vector<fs::path>& open) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Symbolic links are followed, and the target must still be below the root.
    const fs::path target = fs::canonical(it->path(), ec);
    if (ec || !inside(root_, target)) {
      ec.clear();
      continue;
    }
    const auto status = fs::status(target, ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      if (std::find(open.begin(), open.end(), target) != open.end()) continue;  // a link back up
      open.push_back(target);
      index(target, prefix + name + "/", open);
      open.pop_back();
    } else if (fs::is_regular_file(status)) {
      auto entry = std::make_unique<Entry>();
      entry->file = target;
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
  root_ = fs::canonical(root, ec);
  if (ec) return;  // no directory: every path is missing
  std::vector<fs::path> open{root_};
  index(root_, "", open);

  std::vector<Entry*> by_size;
  for (auto& named : files_)
    if (named.second->readable) by_size.push_back(named.second.get());
  std::sort(by_size.begin(), by_size.end(), [](const Entry* a, const Entry* b) { return a->size < b->size; });
  std::uint64_t past = 0;
  for (Entry* entry : by_size) {
    if (held_ + entry->size > options.memory_limit) {
      ++past;
      continue;
    }
    auto bytes = read_whole(entry->file);
    if (!bytes) {
      entry->readable = false;
      continue;
    }
    held_ += bytes->size();
    entry->identity = represent(std::move(*bytes));
    if (names_its_digest(entry->file.filename().string(), entry->identity.digest)) entry->cache_control = kImmutable;
  }
  if (past > 0) {
    logging::logger("http::static_files")
        ->warn("FILES_PAST_MEMORY_LIMIT root={} files={} limit_bytes={}", root_.string(), past, options.memory_limit);
    readers_ = std::make_unique<runtime::BlockingPool>(2);
  }
  // Precompressed variants: held, and written no earlier than the file they stand for.
  for (auto& [name, entry] : files_) {
    if (!entry->identity.bytes) continue;
    for (auto [suffix, slot] : {std::pair{".gz", &entry->gzip}, std::pair{".br", &entry->br}}) {
      auto it = files_.find(name + suffix);
      if (it != files_.end() && it->second->identity.bytes && it->second->modified >= entry->modified)
        *slot = it->second.get();
    }
  }
}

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

asio::awaitable<Response> FileService::respond(const RequestHeader& request, std::string_view relative) const {
  if (!is_get_or_head(request.method())) {
    Response res = empty(Status::method_not_allowed);
    res.set(Field::allow, "GET,HEAD");
    co_return res;
  }
  const Entry* entry = find(relative);
  if (!entry) co_return empty(Status::not_found);
  if (!entry->readable) co_return empty(Status::internal_server_error);

  Representation read;  // of a file past the bound
  const Representation* chosen = &entry->identity;
  std::string_view encoding;
  if (!entry->identity.bytes) {
    // A capture with a destructor would be destroyed twice by this compiler's co_await.
    auto bytes = co_await runtime::run_blocking(*readers_, [entry] { return read_whole(entry->file); });
    if (!bytes) co_return empty(Status::internal_server_error);
    read = represent(std::move(*bytes));
    chosen = &read;
  } else if (entry->gzip || entry->br) {
    const std::string_view accept = header_of(request, Field::accept_encoding);
    const double br = entry->br ? weight(accept, "br") : 0, gzip = entry->gzip ? weight(accept, "gzip") : 0;
    if (br > 0 && br >= gzip) {
      chosen = &entry->br->identity;
      encoding = "br";
    } else if (gzip > 0) {
      chosen = &entry->gzip->identity;
      encoding = "gzip";
    }
  }

  auto validators = [&](Response& res) {
    res.set(Field::etag, chosen->etag);
    if (!entry->last_modified.empty()) res.set(Field::last_modified, entry->last_modified);
    res.set(Field::cache_control, boost::beast::string_view(entry->cache_control.data(), entry->cache_control.size()));
    if (entry->gzip || entry->br) res.set(Field::vary, "Accept-Encoding");
  };
  bool fresh = false;
  if (auto none_match = request.find(Field::if_none_match); none_match != request.end()) {
    fresh = none_match_hits({none_match->value().data(), none_match->value().size()}, chosen->etag);
  } else if (auto since = parse_http_date(header_of(request, Field::if_modified_since));
             since && !entry->last_modified.empty()) {
    fresh = entry->modified <= *since;
  }
  if (fresh) {
    Response res{Status::not_modified, 11};
    validators(res);
    co_return res;
  }
  Response res{Status::ok, 11};
  res.set(Field::content_type, boost::beast::string_view(entry->type.data(), entry->type.size()));
  if (!encoding.empty()) res.set(Field::content_encoding, boost::beast::string_view(encoding.data(), encoding.size()));
  validators(res);
  res.body().share(chosen->bytes);
  co_return res;
}

Handler static_files(std::shared_ptr<const FileService> files, std::string param) {
  return [files = std::move(files), param = std::move(param)](Request& request) -> asio::awaitable<Response> {
    const auto rel = request.param(param);
    co_return co_await files->respond(request.header(), rel ? *rel : std::string_view());
  };
}

}  // namespace http
