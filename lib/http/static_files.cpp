#include "lib/http/static_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace http {
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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

Response static_file_response(Verb method, const fs::path& root, std::string_view relative) {
  if (method != Verb::get && method != Verb::head) {
    Response res = empty(Status::method_not_allowed);
    res.set(Field::allow, "GET,HEAD");
    return res;
  }
  if (!safe_relative(relative)) return empty(Status::not_found);
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return empty(Status::not_found);
  // Symbolic links are followed, and the target must still be below the root.
  const fs::path file = fs::canonical(base / fs::path(std::string(relative)), ec);
  if (ec || !inside(base, file)) return empty(Status::not_found);
  if (!fs::is_regular_file(file, ec)) return empty(Status::not_found);
  std::ifstream in(file, std::ios::binary);
  if (!in) return empty(Status::internal_server_error);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return empty(Status::internal_server_error);
  return text_response(Status::ok, std::move(body), content_type_for(file.filename().string()));
}

Handler static_files(fs::path root, std::string param) {
  return [root = std::move(root), param = std::move(param)](Request& request) -> boost::asio::awaitable<Response> {
    const auto rel = request.param(param);
    co_return static_file_response(request.method(), root, rel ? *rel : std::string_view());
  };
}

}  // namespace http
