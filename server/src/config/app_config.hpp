#pragma once
// The server's settings: config/app.yml with VORLAN__ environment overrides (load.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

enum class EnvironmentType { Dev, Prod };

enum class LakeraConfidenceLevel {
  l1_confident,
  l2_very_likely,
  l3_likely,
  l4_less_likely,
  l5_unlikely,
  no_level,
  Unknown,
};

// Name reader used for levels reported by the screening service: unknown names map to Unknown.
LakeraConfidenceLevel lakera_confidence_level_from_name(std::string_view name);

struct ServerConfig {
  std::uint16_t port = 0;
  std::string host;
  std::uint8_t request_size_limit = 0;  // MiB
  // The most connections one client address holds open on each listener; 0: no bound. Absent:
  // see connections_per_client() below.
  std::optional<std::uint32_t> connections_per_client;
};

// The bound on one client address's connections: as set, else one that serves an office behind
// one address, or none behind the proxy a client-IP header names (every connection then comes
// from the proxy, which bounds the clients itself).
std::uint32_t connections_per_client(const ServerConfig& server, std::string_view client_ip_header);

struct AssetConfig {
  double aspect_ratio = 0;
  std::string asset_path;
  // Where the htmx pages load their pinned browser libraries ("{base}/{package}@{version}/{file}").
  std::string library_base;
  // The map tiles of the add-offer page: a template with {s}, {z}, {x} and {y}; empty: no tiles.
  std::string map_tile_url;
};

struct DatabaseConfig {
  std::string db_name;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::optional<std::string> password;
};

struct LanguagelayerConfig {
  std::string base_url;
  std::string access_key;
  std::optional<std::uint64_t> timeout_secs;  // absent: default_timeout_secs
};

struct MapboxConfig {
  std::string base_url;
  std::string api_key;
};

struct NominatimConfig {
  std::string base_url;
  std::string user_agent;
};

struct MapscoConfig {
  std::string base_url;
  std::string user_agent;
  std::string api_key;
};

// The defaults of the settings that may be left out of the configuration.
// The provider's browser script is served by the deployment's own sign-in instance; this
// default names no real host, so a deployment that leaves it out shows no sign-in form.
inline constexpr std::string_view default_browser_script_url =
    "https://clerk.meetwisp.invalid/npm/@clerk/clerk-js@latest/dist/clerk.browser.js";
// Where the admin layout's pinned libraries come from: "{base}/{package}@{version}/{file}".
inline constexpr std::string_view default_library_base_url = "https://unpkg.com";

struct ClerkConfig {
  std::string public_key;  // replaced by the content of public_key_path when loading
  std::string public_key_path;
  std::string token_cookie;
  std::string publishable_key;
  // The provider's browser script on the sign-in popup and the server-rendered pages.
  std::string browser_script_url = std::string(default_browser_script_url);
};

struct CdnFtpConfig {
  std::string hostname;
  std::string user;
  std::string password;
  std::string offer_images_dir;
  std::string unverified_offer_images_dir;
  std::uint16_t port = 0;
};

struct S3Config {
  std::string endpoint;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string offer_images_bucket;
  std::string unverified_offer_images_bucket;
  bool force_path_style = false;
};

struct AdminAreaConfig {
  std::string password_hash;
  std::string admin_email;
  std::uint8_t session_timeout_minutes = 0;
  std::string cookie_name;
  std::string library_base_url = std::string(default_library_base_url);
};

struct AddOfferSessionConfig {
  std::uint32_t ttl_minutes = 0;
};

struct NatsConsumerConfig {
  std::int64_t max_ack_pending = 0;
  std::uint64_t ack_wait_secs = 0;
  std::uint64_t in_progress_interval_secs = 0;
  std::int64_t max_deliver = 0;
};

struct NatsConfig {
  std::vector<std::string> nats_nodes;
  std::uint64_t replicas = 0;
  NatsConsumerConfig new_offer_consumer;
};

struct FlashConfig {
  bool secure = false;
};

struct LakeraConfig {
  std::string api_endpoint;
  std::string api_key;
  std::uint64_t timeout_secs = 0;
  std::map<std::string, LakeraConfidenceLevel> category_thresholds;
};

// The moderation service's root: the public host unless set (the dev run and tests use a stand-in).
inline constexpr std::string_view moderation_default_base_url = "https://api.openai.com";

struct OpenAIConfig {
  std::string api_key;
  std::optional<std::uint32_t> max_retry_attempts;
  std::optional<std::uint64_t> timeout_secs;
  std::string base_url{moderation_default_base_url};
};

struct HobbyValidationConfig {
  std::string api_key;
  std::string model;
  std::string base_url;
  std::optional<std::uint64_t> timeout_secs;
};

struct TogetherAIConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<std::uint64_t> timeout_secs;
};

struct BorderlineDuplicateConfig {
  std::string api_key;
  std::string base_url;
  std::string model = "gpt-4o";
  std::optional<float> temperature;
  std::optional<std::uint64_t> timeout_secs;
};

struct NlpCloudConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<std::uint64_t> timeout_secs;
};

struct OfferHobbyRelevanceConfig {
  std::string api_key;
  std::string base_url;
  std::string model;
  std::optional<std::uint64_t> timeout_secs;
};

struct AppConfig {
  ServerConfig server_config;
  AssetConfig asset_config;
  std::vector<std::string> available_languages_config;
  EnvironmentType environment_config = EnvironmentType::Dev;
  DatabaseConfig database_config;
  std::string ip2loc_db_path;
  std::string client_ip_header_config;
  LanguagelayerConfig languagelayer_config;
  MapboxConfig mapbox_config;
  NominatimConfig nominatim_config;
  MapscoConfig mapsco_config;
  std::vector<std::string> live_reload_watch_paths;
  ClerkConfig clerk_config;
  CdnFtpConfig cdn_ftp_config;
  S3Config s3_config;
  AdminAreaConfig admin_area_config;
  AddOfferSessionConfig add_offer_session_config;
  NatsConfig nats_config;
  FlashConfig flash_config;
  LakeraConfig lakera_config;
  OpenAIConfig openai_config;
  HobbyValidationConfig hobby_validation_config;
  TogetherAIConfig together_ai_config;
  BorderlineDuplicateConfig borderline_duplicate_config;
  NlpCloudConfig nlpcloud_config;
  OfferHobbyRelevanceConfig offer_hobby_relevance_config;
  bool enable_local_dev_mode = false;
};

// Time-out of an outside-service client when its section sets none.
inline constexpr std::uint64_t default_timeout_secs = 30;

}  // namespace server
