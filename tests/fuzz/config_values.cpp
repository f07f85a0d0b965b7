// The configuration value conversions and the environment overrides. Each input line is one
// `SECTION__KEY=value` override (read as VORLAN__SECTION__KEY) of the checked-in configuration;
// each value also goes through every conversion on its own. A secret never shows in an error.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/load.hpp"
#include "config/value.hpp"
#include "tests/fuzz/driver.hpp"

namespace server::config {
Sensitivity app_config_sensitivity(std::string_view dotted_path);
}

namespace {

using namespace server::config;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string dotted(std::string_view name) {
  std::string out = lower(name);
  for (std::size_t at; (at = out.find("__")) != std::string::npos;) out.replace(at, 2, ".");
  return out;
}

void convert(const std::string& text) {
  const Value value = Value::of_text(text, nullptr);
  for (auto s : {Sensitivity::plain, Sensitivity::secret, Sensitivity::url_credentials}) {
    const Key key{"section.key", s};
    const std::string shown = describe(value, s);
    if (s == Sensitivity::secret && text.size() >= 6)
      fuzz::require(shown.find(text) == std::string::npos, "a secret value shows in its description");
    (void)read_text(value, key);
    (void)read_bool(value, key);
    (void)read_u64(value, key);
    (void)read_i64(value, key);
    (void)read_f64(value, key);
    (void)read_narrow_unsigned(value, key, 65535, "u16");
  }
  (void)parse_float(text);
  (void)redact_url_credentials(text);
  if (auto ratio = read_aspect_ratio(value, Key{"asset_config.aspect_ratio"})) {
    fuzz::require(*ratio > 0 && *ratio < HUGE_VAL, "an aspect ratio that is not positive and finite");
    (void)read_aspect_ratio(Value::of_float(*ratio, nullptr));
  }
}

}  // namespace

void fuzz_one(std::string_view input) {
  static const bool at_root = ::chdir(MEETWISP_SOURCE_ROOT) == 0;
  fuzz::require(at_root, "cannot enter the source folder");

  std::vector<server::EnvVar> environment;
  while (!input.empty()) {
    const auto eol = input.find('\n');
    const std::string_view line = input.substr(0, eol);
    input.remove_prefix(eol == std::string_view::npos ? input.size() : eol + 1);
    const auto eq = line.find('=');
    const std::string name(line.substr(0, eq));
    const std::string value(eq == std::string_view::npos ? std::string_view{} : line.substr(eq + 1));
    convert(value);
    // Paths name files to read; an operator's choice, not a decoder's input.
    if (lower(name).find("path") != std::string::npos) continue;
    environment.push_back({"VORLAN__" + name, value});
  }
  auto config = server::load_app_config(environment);
  if (config) return;
  // A secret leaks when the error is the same with the value masked, but for the value.
  const std::string& text = config.error().text;
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const std::string secret = environment[i].value;
    if (secret.size() < 6 || text.find(secret) == std::string::npos) continue;
    if (app_config_sensitivity(dotted(std::string_view(environment[i].name).substr(8))) != Sensitivity::secret)
      continue;
    auto masked_env = environment;
    masked_env[i].value = "<masked>";
    auto masked = server::load_app_config(masked_env);
    if (masked) continue;
    std::string unmasked = text;
    for (std::size_t at; (at = unmasked.find(secret)) != std::string::npos;) unmasked.replace(at, secret.size(), "<masked>");
    fuzz::require(unmasked != masked.error().text, "a secret value shows in a configuration error");
  }
}
