/*
 * Checks and verifies the Argon2 hash that guards the admin area. A single parser walks the
 * "$"-separated fields from left to right, consuming the text as it goes, and yields either the
 * Argon2 variant or a reason for refusal. The configuration check reports that reason at load
 * time, while the password check uses the variant for the actual computation and treats a refusal
 * as no match.
 */
#include "config/admin_password.hpp"

#include <argon2.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>

namespace server {
namespace {

struct Phc {
  argon2_type type;
  std::string_view rest;  // after the variant
};

// Exact, case-sensitive names.
std::optional<argon2_type> variant(std::string_view name) {
  if (name == "argon2d") return Argon2_d;
  if (name == "argon2i") return Argon2_i;
  if (name == "argon2id") return Argon2_id;
  return std::nullopt;
}

// The next "$"-separated field of `s`, consumed.
std::string_view next_field(std::string_view& s) {
  // Without a "$", find gives npos: the whole remainder becomes the field and `s` ends up empty.
  const auto end = s.find('$');
  std::string_view field = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view{} : s.substr(end + 1);
  return field;
}

// Accepts only plain decimal digits: "0" and "19" pass, while "", "019", "+19" and "19x" do not,
// nor does a value beyond 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Length of the bytes an unpadded standard-base64 text holds, or none.
std::optional<std::size_t> b64_length(std::string_view text) {
  // Four characters hold three bytes, and a remainder of one character carries only six bits, less
  // than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return std::nullopt;
  // Rounds down: 22 characters hold 16 bytes, and 11 hold 8.
  return text.size() * 3 / 4;
}

std::expected<argon2_type, std::string> parse(std::string_view phc) {
  if (phc.empty() || phc[0] != '$') return std::unexpected(std::string("it does not start with \"$\""));
  std::string_view s = phc.substr(1);
  auto type = variant(next_field(s));
  if (!type) return std::unexpected(std::string("the algorithm is not argon2d, argon2i or argon2id"));
  std::string_view field = next_field(s);
  // The version field is optional. When it is missing, `field` already holds the parameters and
  // must not be replaced by the next one.
  if (field.starts_with("v=")) {
    auto v = number(field.substr(2));
    if (!v || (*v != ARGON2_VERSION_10 && *v != ARGON2_VERSION_13))
      return std::unexpected(std::string("the version is not 16 or 19"));
    field = next_field(s);
  }
  std::optional<std::uint64_t> m, t, p;
  {
    std::string_view params = field;
    // The names are matched in this fixed order, so "t=3,m=64,p=1" is refused at its first item.
    for (auto [name, into] : {std::pair{"m=", &m}, std::pair{"t=", &t}, std::pair{"p=", &p}}) {
      const auto comma = params.find(',');
      std::string_view item = params.substr(0, comma);
      params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
      if (!item.starts_with(name)) return std::unexpected(std::string("the parameters are not m=…,t=…,p=…"));
      *into = number(item.substr(2));
      if (!*into) return std::unexpected(fmt::format("the parameter {} is not a whole number", name));
    }
    if (!params.empty()) return std::unexpected(std::string("the parameters are not m=…,t=…,p=…"));
  }
  // The parallelism is checked first because the memory limit below is computed from it; once
  // bounded, 8 * p cannot overflow.
  if (*p < ARGON2_MIN_LANES || *p > ARGON2_MAX_LANES) return std::unexpected(std::string("the parallelism is out of range"));
  if (*t < ARGON2_MIN_TIME || *t > ARGON2_MAX_TIME) return std::unexpected(std::string("the iterations are out of range"));
  // Argon2 needs at least 8 memory blocks per lane: with p=4, m must be 32 or more.
  if (*m < 8 * *p || *m > ARGON2_MAX_MEMORY) return std::unexpected(std::string("the memory cost is out of range"));
  const std::string_view salt = next_field(s);
  const std::string_view hash = next_field(s);
  // next_field leaves `s` empty both at the end of the text and after a final "$", so the last
  // character is tested as well.
  if (!s.empty() || phc.back() == '$') return std::unexpected(std::string("there are fields after the hash"));
  auto salt_len = b64_length(salt);
  if (!salt_len || *salt_len < ARGON2_MIN_SALT_LENGTH)
    return std::unexpected(std::string("the salt is not base64 of at least 8 bytes"));
  auto hash_len = b64_length(hash);
  if (!hash_len || *hash_len < ARGON2_MIN_OUTLEN)
    return std::unexpected(std::string("the hash is not base64 of at least 4 bytes"));
  return *type;
}

}  // namespace

std::expected<void, std::string> check_admin_password_hash(std::string_view phc) {
  // Empty is a valid setting here, although parse would refuse it.
  if (phc.empty()) return {};
  auto parsed = parse(phc);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

bool verify_admin_password(const std::string& phc, std::string_view password) {
  auto type = parse(phc);
  // Also covers the empty hash, which fails on the missing "$" before any Argon2 work is done.
  if (!type) return false;
  // argon2_verify recomputes with the string's parameters and compares in constant time.
  return argon2_verify(phc.c_str(), password.data(), password.size(), *type) == ARGON2_OK;
}

}  // namespace server
