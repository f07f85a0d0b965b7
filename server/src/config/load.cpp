/*
 * Builds the AppConfig from config/app.yml and the process environment. The YAML is first
 * converted to a tree of Values that remember their origin, then environment variables are laid
 * over it, and only then does read_app_config turn the tree into typed settings. After that the
 * admin hash is checked and the public key file is read, since both depend on the merged values.
 * The first failure at any step ends the load with a ConfigError. Loading may change the working
 * directory of the whole process, and the relative paths used later in the load depend on that.
 */
#include "config/load.hpp"

#include "config/admin_password.hpp"
#include "apperror/location.hpp"
#include "lib/http/server.hpp"
#include "lib/utf8/utf8.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace server::config {
// Tells merge_environment whether a setting's value may appear in an error message.
Sensitivity app_config_sensitivity(std::string_view dotted_path);
}

namespace server {
namespace {

using config::Origin;
using config::Value;

constexpr std::string_view file_name = "config/app.yml";
// In lower case because variable names are lowered before they are compared with it.
constexpr std::string_view env_prefix = "vorlan__";

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Step 1: start from the repository root or from one directory below it.
void settle_working_directory() {
  struct stat st {};
  if (::stat(std::string(file_name).c_str(), &st) == 0) return;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  // A failure here or below is not reported: the directory stays as it is, and read_file then
  // reports the file as not found.
  if (ec) return;
  const auto parent = cwd.has_parent_path() ? cwd.parent_path() : cwd;
  std::filesystem::current_path(parent, ec);
}

// Reads a plain (unquoted, untagged) scalar by the YAML core schema.
Value plain_scalar(const std::string& s, const Origin& origin) {
  // The tests run from the narrowest form to the widest: null, booleans, integers, special floats,
  // ordinary floats. Whatever fits none of them stays a text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null(origin);
  if (s == "true" || s == "True" || s == "TRUE") return Value::of_bool(true, origin);
  if (s == "false" || s == "False" || s == "FALSE") return Value::of_bool(false, origin);
  std::string_view body = s;
  bool negative = false;
  if (body.starts_with('-') || body.starts_with('+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const auto all = [&](std::string_view t, auto pred) {
    // Without this a lone "-" would count as a number, as its body is empty.
    if (t.empty()) return false;
    for (char c : t)
      if (!pred(c)) return false;
    return true;
  };
  const auto dec = [](char c) { return c >= '0' && c <= '9'; };
  if (all(body, dec)) {
    std::int64_t n = 0;
    // from_chars accepts a leading "-" but not a "+", so a plus sign is skipped by hand.
    const auto [end, ec] = std::from_chars(s.data() + (s.front() == '+' ? 1 : 0), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return Value::of_int(n, origin);
    std::uint64_t u = 0;
    const auto [uend, uec] = std::from_chars(body.data(), body.data() + body.size(), u);
    // Reached when the signed read overflows: 9223372036854775808 is one too large for int64 and
    // becomes an unsigned value.
    if (!negative && uec == std::errc() && uend == body.data() + body.size()) return Value::of_uint(u, origin);
    // Too large for 64 bits either way, so the original text is kept beside its approximate
    // double.
    return Value::of_wide_integer(s, std::strtod(s.c_str(), nullptr), origin);
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    // The digits start after the two-character prefix: "0x1F" gives 31 and "0o17" gives 15. A sign
    // before the prefix does not match, so "-0x1F" ends up as a text.
    const int base = s[1] == 'x' ? 16 : 8;
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), n, base);
    if (ec == std::errc() && end == s.data() + s.size()) return Value::of_int(n, origin);
    std::uint64_t u = 0;
    const auto [uend, uec] = std::from_chars(s.data() + 2, s.data() + s.size(), u, base);
    if (uec == std::errc() && uend == s.data() + s.size()) return Value::of_uint(u, origin);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return Value::of_float(negative ? -HUGE_VAL : HUGE_VAL, origin);
  // Compared with the whole text, so unlike infinity it takes no sign.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::of_float(std::numeric_limits<double>::quiet_NaN(), origin);
  // [-+]? ( \.[0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0, digits = 0;
  while (i < body.size() && dec(body[i])) ++i, ++digits;
  // `digits` counts both sides of the point, so ".5" and "5." are numbers while "." alone is not.
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && dec(body[i])) ++i, ++digits;
  }
  bool number = digits > 0;
  if (number && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    // An exponent needs at least one digit: "1e3" is a float, "1e" stays a text.
    number = i < body.size() && dec(body[i]);
    while (i < body.size() && dec(body[i])) ++i;
  }
  // The pattern must cover the whole body: "1.2.3" stops at the second point and stays a text.
  if (number && i == body.size()) return Value::of_float(std::strtod(s.c_str(), nullptr), origin);
  return Value::of_text(s, origin);
}

// Works recursively and gives every value the same origin. The first error inside a sequence or
// map is passed straight up, and the partly built container is dropped.
std::expected<Value, ConfigError> from_yaml(const YAML::Node& node, const Origin& origin) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return Value::null(origin);
    case YAML::NodeType::Scalar:
      // Quoted or explicitly tagged scalars stay texts; plain ones are resolved.
      if (node.Tag() == "?") return plain_scalar(node.Scalar(), origin);
      // This is how a quoted "8080" remains a text while a plain 8080 becomes an integer.
      return Value::of_text(node.Scalar(), origin);
    case YAML::NodeType::Sequence: {
      std::vector<Value> seq;
      for (const auto& item : node) {
        auto v = from_yaml(item, origin);
        if (!v) return v;
        seq.push_back(std::move(*v));
      }
      return Value::of_seq(std::move(seq), origin);
    }
    case YAML::NodeType::Map: {
      std::map<std::string, Value> table;
      for (const auto& entry : node) {
        const YAML::Node& k = entry.first;
        // A plain "~" or "null" key may arrive as a scalar, so it is also resolved by the schema
        // to be recognised as null.
        const bool null_key = k.IsNull() || (k.IsScalar() && k.Tag() == "?" &&
                                             plain_scalar(k.Scalar(), origin).kind == Value::Kind::Null);
        if (!k.IsScalar() || null_key) {
          // Writes the refused key, possibly a whole sequence or map, in flow style for the
          // message.
          YAML::Emitter out;
          out << YAML::Flow << k;
          return std::unexpected(ConfigError{fmt::format("Cannot parse {} because it is an unsupported hash key type in {}",
                                                         k.IsNull() ? std::string("~") : std::string(out.c_str()), *origin)});
        }
        auto v = from_yaml(entry.second, origin);
        if (!v) return v;
        // Keys are kept as written, so a key 1 becomes "1". If two keys have the same text, the
        // later entry wins.
        table.insert_or_assign(k.Scalar(), std::move(*v));
      }
      return Value::of_table(std::move(table), origin);
    }
  }
  return Value::null(origin);
}

// The whole content of a file, or the operating system's error of opening or reading it (a
// directory opens and then fails to read).
std::expected<std::string, int> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// `path` only serves the messages; the file itself is opened by its relative name, so the working
// directory must be settled beforehand.
std::expected<Value, ConfigError> read_file(const std::string& path, const Origin& origin) {
  std::error_code ec;
  if (!std::filesystem::exists(file_name, ec))
    return std::unexpected(ConfigError{fmt::format("configuration file {} not found", debug_quoted(file_name))});
  auto content = read_whole_file(std::string(file_name));
  if (!content) return std::unexpected(ConfigError{fmt::format("{} in {}", os_error_text(content.error()), path)});
  std::vector<YAML::Node> docs;
  // yaml-cpp reports syntax errors by throwing; they are turned into a ConfigError here.
  try {
    docs = YAML::LoadAll(*content);
  } catch (const YAML::Exception& e) {
    return std::unexpected(ConfigError{fmt::format("{} in {}", e.what(), path)});
  }
  if (docs.size() > 1)
    return std::unexpected(ConfigError{fmt::format("Got {} YAML documents, expected 1 in {}", docs.size(), path)});
  // An empty file counts as an empty table, so the settings can still come from the environment. A
  // document holding only null is treated the same way below.
  if (docs.empty()) return Value::of_table({}, origin);
  auto root = from_yaml(docs.front(), origin);
  if (!root) return root;
  if (root->kind == Value::Kind::Null) return Value::of_table({}, origin);
  // The rest of the load relies on the root being a table: set_at_path writes into it directly.
  if (root->kind != Value::Kind::Table)
    return std::unexpected(
        ConfigError{fmt::format("invalid type: {}, expected a map in {}", config::describe(*root, config::Sensitivity::plain), path)});
  return root;
}

// Sets one environment value at its dotted path, making the tables on the way.
void set_at_path(Value& root, std::string_view path, Value leaf) {
  Value* table = &root;
  for (std::size_t start = 0;;) {
    const auto dot = path.find('.', start);
    const std::string segment(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) {
      // The last segment replaces whatever the file had there, even a whole table.
      table->table.insert_or_assign(segment, std::move(leaf));
      return;
    }
    // Creates the entry if it is missing; a fresh or non-table value is then replaced by an empty
    // table on the next line.
    Value& next = table->table[segment];
    if (next.kind != Value::Kind::Table) next = Value::of_table({}, leaf.origin);
    table = &next;
    start = dot + 1;
  }
}

std::string raw_quoted(std::string_view bytes) {
  // Like debug_quoted, with bytes that are not UTF-8 written as \xNN.
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      if (const std::size_t n = utf8::sequence_at(bytes, i).length; n > 0) {
        out.append(bytes.substr(i, n));
        // The loop's own ++i accounts for the remaining byte of the sequence.
        i += n - 1;
      } else {
        out += fmt::format("\\x{:02X}", c);
      }
      continue;
    }
    const std::string q = debug_quoted(std::string_view(bytes).substr(i, 1));
    // Drops the quotes that debug_quoted puts around the single character.
    out.append(q.substr(1, q.size() - 2));
  }
  return out + "\"";
}

// Applies the variables in the order given, so of two names that differ only in case the later one
// wins.
std::expected<void, ConfigError> merge_environment(Value& root, const std::vector<EnvVar>& environment) {
  const auto origin = std::make_shared<const std::string>("the environment");
  for (const auto& var : environment) {
    if (!utf8::valid(var.name)) continue;
    const std::string name = ascii_lower(var.name);
    if (!name.starts_with(env_prefix)) continue;
    const std::string rest = name.substr(env_prefix.size());
    if (rest.empty()) continue;
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // Two underscores separate levels, a single one belongs to the name:
      // VORLAN__SERVER_CONFIG__PORT becomes "server_config.port".
      if (rest.compare(i, 2, "__") == 0) {
        path.push_back('.');
        ++i;
      } else {
        path.push_back(rest[i]);
      }
    }
    if (!utf8::valid(var.value)) {
      // The path has to be complete by now, as it decides whether the value is shown or redacted.
      const bool hide = config::app_config_sensitivity(path) != config::Sensitivity::plain;
      return std::unexpected(ConfigError{fmt::format("env variable {} contains non-Unicode data: {}", debug_quoted(rest),
                                                     hide ? std::string("<redacted>") : raw_quoted(var.value))});
    }
    // Environment values are stored as texts, without the schema that plain YAML scalars go
    // through, so read_app_config meets a port of 8080 as the text "8080".
    set_at_path(root, path, Value::of_text(var.value, origin));
  }
  return {};
}

std::expected<std::string, ConfigError> read_public_key(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(ConfigError{os_error_text(text.error())});
  if (!utf8::valid(*text)) return std::unexpected(ConfigError{"stream did not contain valid UTF-8"});
  return std::move(*text);
}

}  // namespace

std::uint32_t connections_per_client(const ServerConfig& server, std::string_view client_ip_header) {
  // Tests for presence, not for zero: a configured 0 is returned as it is and means no bound.
  if (server.connections_per_client) return *server.connections_per_client;
  return client_ip_header.empty() ? static_cast<std::uint32_t>(http::office_connections_per_client) : 0;
}

std::vector<EnvVar> process_environment() {
  std::vector<EnvVar> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry = *e;
    // Splits at the first "=", so the value may contain more of them: "A=b=c" gives the name "A"
    // and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.push_back(EnvVar{std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return out;
}

std::expected<AppConfig, ConfigError> load_app_config() { return load_app_config(process_environment()); }

// Takes the environment as a parameter, so a caller can supply its own variables instead of those
// of the process.
std::expected<AppConfig, ConfigError> load_app_config(const std::vector<EnvVar>& environment) {
  settle_working_directory();
  std::error_code ec;
  // Built after the directory is settled, so messages name the file that is actually read.
  const std::string path = (std::filesystem::current_path(ec) / file_name).string();
  auto root = read_file(path, std::make_shared<const std::string>(path));
  if (!root) return std::unexpected(root.error());
  if (auto merged = merge_environment(*root, environment); !merged) return std::unexpected(merged.error());
  // The merged root itself carries no origin: only its values do.
  root->origin.reset();
  auto config = read_app_config(*root);
  if (!config) return config;
  // An admin hash that can never match would only show up as a refused sign-in.
  if (auto hash = check_admin_password_hash(config->admin_area_config.password_hash); !hash)
    return std::unexpected(ConfigError{fmt::format(
        "admin_area_config.password_hash is not an Argon2 PHC string ({}); leave it empty to close the admin area",
        hash.error())});
  // Read after the merge, so an environment override of the path takes effect. A relative path
  // starts from the settled directory.
  auto key = read_public_key(config->clerk_config.public_key_path);
  if (!key) return std::unexpected(key.error());
  // Overwrites any public_key that was set directly in the configuration.
  config->clerk_config.public_key = std::move(*key);
  return config;
}

}  // namespace server
