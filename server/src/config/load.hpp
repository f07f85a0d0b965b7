#pragma once
// Loading of config/app.yml with VORLAN__ environment overrides into AppConfig.
#include "config/app_config.hpp"
#include "config/value.hpp"

#include <expected>
#include <string>
#include <vector>

namespace server {

using config::ConfigError;

// One variable of the process environment, as raw bytes.
struct EnvVar {
  std::string name;
  std::string value;
};

std::vector<EnvVar> process_environment();

// Moves to the parent directory when config/app.yml is not found, reads the file and the
// environment, merges them and reads AppConfig; then fills clerk_config.public_key from the file
// at public_key_path.
std::expected<AppConfig, ConfigError> load_app_config();
std::expected<AppConfig, ConfigError> load_app_config(const std::vector<EnvVar>& environment);

// Reads AppConfig from a merged tree (no file access; public_key is left as configured).
std::expected<AppConfig, ConfigError> read_app_config(const config::Value& root);

}  // namespace server
