/*
 * Produces the input for the loader tests: a list of section changes is merged into a complete
 * base as YAML text, and a temporary folder holds that text as config/app.yml beside its key
 * files. A test calls yaml_with, writes the result through a ConfigDir and then runs the loader,
 * which looks for the file relative to the current directory. That directory belongs to the whole
 * process, so ConfigDir moves into its folder when built and back again when destroyed.
 */
#pragma once
// A configuration directory in a temp folder, written section by section from a complete base.
#include "config/load.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace config_test {

namespace fs = std::filesystem;

// key, and the YAML text after "key:" (a block starting with a newline, or a flow value)
using Sections = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Each body starts with a space or a newline because yaml_with puts nothing but a colon before it:
// " Dev" gives `environment_config: Dev`. The list is built on the first call and shared by
// reference afterwards.
inline const Sections& base_sections() {
  static const Sections s = {
      {"server_config", "\n  port: 8080\n  host: 127.0.0.1\n  request_size_limit: 10"},
      {"asset_config", "\n  aspect_ratio: \"16/9\"\n  asset_path: static\n  library_base: /static/lib\n  map_tile_url: \"\""},
      {"available_languages_config", " [en, es]"},
      {"environment_config", " Dev"},
      {"database_config", "\n  db_name: db\n  host: 127.0.0.1\n  port: 5432\n  user: u\n  password: pw"},
      {"ip2loc_db_path", " data/ip.bin"},
      {"client_ip_header_config", " x-real-ip"},
      {"languagelayer_config", "\n  base_url: http://ll\n  access_key: llkey"},
      {"mapbox_config", "\n  base_url: http://mb\n  api_key: mbkey"},
      {"nominatim_config", "\n  base_url: http://nm\n  user_agent: ua"},
      {"mapsco_config", "\n  base_url: http://ms\n  user_agent: ua\n  api_key: mskey"},
      {"live_reload_watch_paths", " [static]"},
      {"clerk_config",
       "\n  public_key: inline\n  public_key_path: key.pem\n  token_cookie: __session\n  publishable_key: pk"},
      {"cdn_ftp_config",
       "\n  hostname: ftp\n  user: u\n  password: p\n  offer_images_dir: a\n  unverified_offer_images_dir: b\n  port: 21"},
      {"s3_config",
       "\n  endpoint: http://s3\n  region: r\n  access_key_id: AK\n  secret_access_key: SK\n  offer_images_bucket: o\n"
       "  unverified_offer_images_bucket: uo\n  force_path_style: true"},
      {"admin_area_config",
       "\n  password_hash: \"\"\n  admin_email: a@b\n  session_timeout_minutes: 30\n  cookie_name: adm"},
      {"add_offer_session_config", "\n  ttl_minutes: 60"},
      {"nats_config",
       "\n  nats_nodes: [nats://127.0.0.1:4222]\n  replicas: 1\n  new_offer_consumer:\n    max_ack_pending: 10\n"
       "    ack_wait_secs: 60\n    in_progress_interval_secs: 15\n    max_deliver: 6"},
      {"flash_config", "\n  secure: false"},
      {"lakera_config",
       "\n  api_endpoint: http://lk\n  api_key: lkkey\n  timeout_secs: 30\n  category_thresholds:\n"
       "    prompt_attack: l2_very_likely"},
      {"openai_config", "\n  api_key: oa\n  max_retry_attempts: 2\n  timeout_secs: 20"},
      {"hobby_validation_config", "\n  api_key: hv\n  model: m\n  base_url: http://hv\n  timeout_secs: 10"},
      {"together_ai_config", "\n  api_key: ta\n  base_url: http://ta\n  model: m\n  timeout_secs: 10"},
      {"borderline_duplicate_config", "\n  api_key: bd\n  base_url: http://bd\n  model: m2\n  temperature: 0.5"},
      {"nlpcloud_config", "\n  api_key: nc\n  base_url: http://nc\n  model: m"},
      {"offer_hobby_relevance_config", "\n  api_key: oh\n  base_url: http://oh\n  model: m"},
      {"enable_local_dev_mode", " false"},
  };
  return s;
}

// A change replaces the whole body of its section, so a test that alters one key must repeat the
// others it needs. A change to nullopt drops the section, and of two changes to one base key the
// later wins.
inline std::string yaml_with(const Sections& changes) {
  std::string out;
  for (const auto& [key, body] : base_sections()) {
    std::optional<std::string> value = body;
    for (const auto& [k, v] : changes)
      if (k == key) value = v;
    if (value) out += key + ":" + *value + "\n";
  }
  // Sections that the base lacks (unknown keys) are appended.
  for (const auto& [k, v] : changes) {
    bool known = false;
    for (const auto& [key, body] : base_sections()) known = known || key == k;
    // The body is pasted unescaped and comes last, so it can go on past its own key: " 1\n---\na:
    // 1" for `extra` opens a second YAML document.
    if (!known && v) out += k + ":" + *v + "\n";
  }
  return out;
}

// Tests compare the loaded public key with this whole text, so the final newline counts too.
inline constexpr const char* test_key_pem = "-----BEGIN PUBLIC KEY-----\nTESTKEY\n-----END PUBLIC KEY-----\n";

// A temp folder holding config/app.yml and key.pem; the test runs inside it.
class ConfigDir {
 public:
  ConfigDir() {
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-config-XXXXXX").string();
    // mkdtemp overwrites the six X in place, hence the writable string buffer, and gives each
    // instance a folder of its own.
    root_ = fs::path(::mkdtemp(tmpl.data()));
    fs::create_directories(root_ / "config");
    write_file("key.pem", test_key_pem);
    // The byte 0xFF cannot occur in UTF-8, so decoding this file has to fail.
    write_file("bad.pem", "\xff\xfe not UTF-8");
    saved_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  ~ConfigDir() {
    // Step out of the folder before deleting it. The error_code overload reports a failed removal
    // instead of throwing from the destructor.
    fs::current_path(saved_cwd_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  ConfigDir(const ConfigDir&) = delete;

  const fs::path& root() const { return root_; }
  std::string config_path() const { return (root_ / "config/app.yml").string(); }

  // An existing file is overwritten. Binary mode keeps the bytes as given, and the temporary
  // stream closes at the end of the statement, so the content is on file before the loader opens
  // it.
  void write_file(const fs::path& relative, const std::string& content) const {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  void write_config(const std::string& yaml) const { write_file("config/app.yml", yaml); }

 private:
  fs::path root_;
  fs::path saved_cwd_;
};

}  // namespace config_test
