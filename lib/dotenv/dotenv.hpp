#pragma once
// Reads a `.env` file (NAME=value lines) into the process environment at start-up.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dotenv {

struct Parsed {
  std::vector<std::pair<std::string, std::string>> vars;  // in file order
  bool complete = true;                                    // false: a malformed line stopped the parse
};

// Dialect: blank lines and `#` comments, an optional `export ` in front, NAME=value with blanks
// around `=`, unquoted values (a ` #` starts a comment), 'single-quoted' values taken literally and
// "double-quoted" values with the escapes \n \r \t \" \\ \$ (quoted values may span lines).
Parsed parse(std::string_view content);

// The first regular file named `.env` in `start` or one of its parents.
std::optional<std::filesystem::path> find(const std::filesystem::path& start);

// Sets each variable of the file in order, keeping a variable that the environment already holds
// with a valid UTF-8 value. Variables before a malformed line stay set, the rest is skipped.
void apply(const Parsed& parsed);

// find() from the working directory, then parse() and apply(). Every failure is ignored.
void load();

}  // namespace dotenv
