/*
 * Turns the text of an environment file into name and value pairs and sets them for the process. A
 * Parser moves one cursor, pos_, forward through the text: run() skips empty and comment lines and
 * hands other lines to variable(), whose helpers leave the cursor just past what they read. A
 * helper reports malformed input as nullopt, which ends the parse with the pairs gathered so far.
 * load() joins the steps: it finds the file, reads it whole and passes the result of parse() to
 * apply().
 */
#include "lib/dotenv/dotenv.hpp"

#include "lib/utf8/utf8.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace dotenv {
namespace {

// '\r' counts as a blank, so lines ending in "\r\n" parse like lines ending in '\n'.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
 public:
  // Keeps a view, so the text must outlive the parser; the returned pairs own their strings.
  explicit Parser(std::string_view s) : s_(s) {}

  Parsed run() {
    Parsed out;
    while (pos_ < s_.size()) {
      skip_blanks();
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (peek() == '#') {
        skip_to_line_end();
        continue;
      }
      auto var = variable();
      if (!var) {
        out.complete = false;
        return out;
      }
      out.vars.push_back(std::move(*var));
    }
    return out;
  }

 private:
  char peek() const { return s_[pos_]; }
  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\n'; }
  void skip_blanks() {
    while (pos_ < s_.size() && blank(s_[pos_])) ++pos_;
  }
  void skip_line_end() {
    if (pos_ < s_.size()) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
    skip_line_end();
  }

  std::optional<std::string> name() {
    if (pos_ >= s_.size() || !name_start(peek())) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && name_char(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::optional<std::pair<std::string, std::string>> variable() {
    auto key = name();
    if (!key) return std::nullopt;
    // The blank decides: "export A=1" sets A, while "export=1" sets a variable called export.
    if (*key == "export" && pos_ < s_.size() && blank(peek())) {
      skip_blanks();
      key = name();
      if (!key) return std::nullopt;
    }
    skip_blanks();
    if (pos_ >= s_.size() || peek() != '=') return std::nullopt;
    ++pos_;
    skip_blanks();
    std::optional<std::string> value;
    if (pos_ < s_.size() && peek() == '\'') {
      value = single_quoted();
    } else if (pos_ < s_.size() && peek() == '"') {
      value = double_quoted();
    } else {
      value = unquoted();
      return std::pair{std::move(*key), std::move(*value)};
    }
    if (!value) return std::nullopt;
    // After a closing quote only blanks and a comment may follow on the line.
    skip_blanks();
    if (!at_line_end() && peek() != '#') return std::nullopt;
    skip_to_line_end();
    return std::pair{std::move(*key), std::move(*value)};
  }

  std::string unquoted() {
    const std::size_t start = pos_;
    std::size_t end = pos_;
    while (!at_line_end()) {
      // A '#' inside a word belongs to the value: "a#b" stays whole, while "a b  # c" gives "a b".
      // `end` follows the last non-blank character, which drops the blanks before the comment or
      // line end.
      if (peek() == '#' && (pos_ == start || blank(s_[pos_ - 1]))) break;
      ++pos_;
      if (!blank(s_[pos_ - 1])) end = pos_;
    }
    skip_to_line_end();
    return std::string(s_.substr(start, end - start));
  }

  std::optional<std::string> single_quoted() {
    ++pos_;
    const std::size_t close = s_.find('\'', pos_);
    if (close == std::string_view::npos) return std::nullopt;
    std::string v(s_.substr(pos_, close - pos_));
    pos_ = close + 1;
    return v;
  }

  std::optional<std::string> double_quoted() {
    ++pos_;
    std::string v;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return v;
      if (c != '\\') {
        v.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      switch (const char e = s_[pos_++]) {
        case 'n': v.push_back('\n'); break;
        case 'r': v.push_back('\r'); break;
        case 't': v.push_back('\t'); break;
        case '"': case '\\': case '$': case '\'': v.push_back(e); break;
        // An unknown escape makes the whole line malformed instead of keeping the backslash.
        default: return std::nullopt;
      }
    }
    return std::nullopt;  // no closing quote
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Parsed parse(std::string_view content) { return Parser(content).run(); }

std::optional<std::filesystem::path> find(const std::filesystem::path& start) {
  std::error_code ec;
  for (auto dir = start;; dir = dir.parent_path()) {
    const auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // Stops a relative path once no parent is left, and an absolute one at the root, which is its
    // own parent and would loop forever.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

void apply(const Parsed& parsed) {
  for (const auto& [name, value] : parsed.vars) {
    const char* existing = std::getenv(name.c_str());
    // Pairs set earlier in this loop count as existing too, so of two lines with the same name the
    // first one wins if its value is valid UTF-8.
    if (existing && utf8::valid(existing)) continue;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void load() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  const auto file = find(cwd);
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return;
  apply(parse(content.str()));
}

}  // namespace dotenv
