#pragma once
// The files below one directory, for GET and HEAD, as one file service for every listener.
//
// The directory is walked once, when the service is made: every regular file below it is indexed,
// and read into memory with its precompressed variants (NAME.gz, NAME.br beside it, when not older
// than the file) up to a bound of bytes, smallest files first. A request for a held file costs no
// disk access; a held file changed or removed afterwards is served as it was, and a file added is
// seen, once the service is made again (the server's next start). A file past the bound is read on
// a thread of the service's own, which also makes its digest, once per version on disk: a new
// version is served at once under its own Last-Modified and ETag (its held variants only while
// not older than it), and a removed one answers 404.
//
// Answers: 200 with a strong ETag (from the content) and Last-Modified; 304 without a body when
// If-None-Match (or, without it, If-Modified-Since) shows the client has the file; the gzip or
// Brotli variant when Accept-Encoding takes it, with Vary: Accept-Encoding on every answer of a
// file that has variants. Cache-Control: "public, max-age=31536000, immutable" for a file whose
// name carries the first 16 hex digits of its content's SHA-256 ("app.0123456789abcdef.js"),
// "no-cache" for the others.
//
// A path that would leave the directory (dot-dot, an absolute or empty segment, a backslash, NUL,
// a symbolic link pointing outside) is answered like a missing file: 404 with an empty body. A
// file that exists but cannot be read is 500 with an empty body; any other method is 405 with
// Allow "GET,HEAD".
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/http/server.hpp"
#include "lib/runtime/blocking.hpp"

namespace http {

struct FileServiceOptions {
  std::uint64_t memory_limit = std::uint64_t{256} << 20;  // bytes of files and variants held
};

class FileService {
 public:
  explicit FileService(std::filesystem::path root, FileServiceOptions options = {});
  ~FileService();
  FileService(const FileService&) = delete;
  FileService& operator=(const FileService&) = delete;

  // Whether a file that can be read is at `relative` (a path below the root, percent-decoded once).
  bool serves(std::string_view relative) const;

  // The answer for the file at `relative` to a request with this header.
  boost::asio::awaitable<Response> respond(const RequestHeader& request, std::string_view relative) const;

  // Bytes of content held in memory.
  std::uint64_t held_bytes() const { return held_; }

  struct Entry;

 private:
  const Entry* find(std::string_view relative) const;
  void index(const std::filesystem::path& dir, const std::string& prefix, std::vector<std::filesystem::path>& open);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::filesystem::path root_;
  std::unordered_map<std::string, std::unique_ptr<Entry>, NameHash, std::equal_to<>> files_;
  std::uint64_t held_ = 0;
  std::unique_ptr<runtime::BlockingPool> readers_;  // only when a file is past the bound
};

// A handler over a file service that takes the file's path from the route parameter `param`
// (a route such as "/static/{*path}"; the route "/static" itself names no file).
Handler static_files(std::shared_ptr<const FileService> files, std::string param = "path");

// The Content-Type of a file name by its extension.
std::string_view content_type_for(std::string_view file_name);

// An HTTP date (IMF-fixdate) and back; nothing for text that is not one.
std::string http_date(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace http
