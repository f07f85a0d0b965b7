#pragma once
// Files below one directory, for GET and HEAD. A path that would leave the directory (dot-dot,
// an absolute or empty segment, a backslash, NUL, a symbolic link pointing outside) is answered
// like a missing file: 404 with an empty body. A file that exists but cannot be read is 500 with
// an empty body; any other method is 405 with Allow "GET,HEAD".
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/http/server.hpp"

namespace http {

// `relative` is the file's path below the root, already percent-decoded once.
Response static_file_response(Verb method, const std::filesystem::path& root, std::string_view relative);

// A handler over the root that takes the file's path from the route parameter `param`
// (a route such as "/static/{*path}"; the route "/static" itself names no file).
Handler static_files(std::filesystem::path root, std::string param = "path");

// The Content-Type of a file name by its extension.
std::string_view content_type_for(std::string_view file_name);

}  // namespace http
