// Field tables of AppConfig and its sections, in declared order.
#include "config/load.hpp"
#include "config/schema.hpp"

namespace server::config {


// Having this table makes the type an Enumeration, so read_into sends it to read_enum. Texts are
// compared exactly: `Dev` is accepted, while `dev` fails with a message that lists both accepted
// names.
template <>
struct EnumSchema<EnvironmentType> {
  static constexpr std::string_view name = "EnvironmentType";
  // The size must follow the rows. One row too many does not compile, but a size left too large
  // adds pairs with an empty name, which an empty text would then match.
  static constexpr std::array<std::pair<std::string_view, EnvironmentType>, 2> variants{{
      {"Dev", EnvironmentType::Dev},
      {"Prod", EnvironmentType::Prod},
  }};
};

// Serves two lookups that differ for a text without a row: read_enum turns it into a configuration
// error, while lakera_confidence_level_from_name answers Unknown.
template <>
struct EnumSchema<LakeraConfidenceLevel> {
  static constexpr std::string_view name = "LakeraConfidenceLevel";
  static constexpr std::array<std::pair<std::string_view, LakeraConfidenceLevel>, 7> variants{{
      {"l1_confident", LakeraConfidenceLevel::l1_confident},
      {"l2_very_likely", LakeraConfidenceLevel::l2_very_likely},
      {"l3_likely", LakeraConfidenceLevel::l3_likely},
      {"l4_less_likely", LakeraConfidenceLevel::l4_less_likely},
      {"l5_unlikely", LakeraConfidenceLevel::l5_unlikely},
      {"no_level", LakeraConfidenceLevel::no_level},
      {"Unknown", LakeraConfidenceLevel::Unknown},
  }};
};

// Builds the Schema specialisation that makes a struct a Record. The alias R lets a row name its
// member as `&R::port`, and `#Type` supplies the name in messages such as `struct ServerConfig`.
// The specialisations have to stand before the functions further down, whose calls instantiate the
// readers for the whole tree.
#define MW_SCHEMA(Type, ...)                                             \
  template <>                                                            \
  struct Schema<Type> {                                                  \
    using R = Type;                                                      \
    static constexpr std::string_view name = #Type;                      \
    static constexpr auto fields() { return std::tuple{__VA_ARGS__}; }   \
  };

// In this and the following tables the row order is part of the input format, since a record may
// also be written as a sequence and is then filled by position. Three elements here set port, host
// and request_size_limit and leave connections_per_client at its initial value; two are an error,
// because request_size_limit has no default. The order also decides which of several bad fields is
// reported. A row made with secret keeps its value out of type errors, so a new credential needs
// that form.
MW_SCHEMA(ServerConfig, field("port", &R::port), field("host", &R::host),
          field("request_size_limit", &R::request_size_limit),
          defaulted("connections_per_client", &R::connections_per_client))
MW_SCHEMA(AssetConfig, custom("aspect_ratio", &R::aspect_ratio, &read_aspect_ratio),
          field("asset_path", &R::asset_path), field("library_base", &R::library_base),
          field("map_tile_url", &R::map_tile_url))
MW_SCHEMA(DatabaseConfig, field("db_name", &R::db_name), field("host", &R::host), field("port", &R::port),
          field("user", &R::user), secret("password", &R::password))
MW_SCHEMA(LanguagelayerConfig, field("base_url", &R::base_url), secret("access_key", &R::access_key),
          field("timeout_secs", &R::timeout_secs))
MW_SCHEMA(MapboxConfig, field("base_url", &R::base_url), secret("api_key", &R::api_key))
MW_SCHEMA(NominatimConfig, field("base_url", &R::base_url), field("user_agent", &R::user_agent))
MW_SCHEMA(MapscoConfig, field("base_url", &R::base_url), field("user_agent", &R::user_agent),
          secret("api_key", &R::api_key))
MW_SCHEMA(ClerkConfig, field("public_key", &R::public_key), field("public_key_path", &R::public_key_path),
          field("token_cookie", &R::token_cookie), field("publishable_key", &R::publishable_key),
          defaulted("browser_script_url", &R::browser_script_url))
MW_SCHEMA(CdnFtpConfig, field("hostname", &R::hostname), field("user", &R::user), secret("password", &R::password),
          field("offer_images_dir", &R::offer_images_dir),
          field("unverified_offer_images_dir", &R::unverified_offer_images_dir), field("port", &R::port))
MW_SCHEMA(S3Config, field("endpoint", &R::endpoint), field("region", &R::region),
          secret("access_key_id", &R::access_key_id), secret("secret_access_key", &R::secret_access_key),
          field("offer_images_bucket", &R::offer_images_bucket),
          field("unverified_offer_images_bucket", &R::unverified_offer_images_bucket),
          field("force_path_style", &R::force_path_style))
MW_SCHEMA(AdminAreaConfig, secret("password_hash", &R::password_hash), field("admin_email", &R::admin_email),
          field("session_timeout_minutes", &R::session_timeout_minutes), field("cookie_name", &R::cookie_name),
          defaulted("library_base_url", &R::library_base_url))
MW_SCHEMA(AddOfferSessionConfig, field("ttl_minutes", &R::ttl_minutes))
MW_SCHEMA(NatsConsumerConfig, field("max_ack_pending", &R::max_ack_pending),
          field("ack_wait_secs", &R::ack_wait_secs),
          field("in_progress_interval_secs", &R::in_progress_interval_secs), field("max_deliver", &R::max_deliver))
MW_SCHEMA(NatsConfig, field("nats_nodes", &R::nats_nodes, Sensitivity::url_credentials), field("replicas", &R::replicas),
          field("new_offer_consumer", &R::new_offer_consumer))
MW_SCHEMA(FlashConfig, field("secure", &R::secure))
MW_SCHEMA(LakeraConfig, field("api_endpoint", &R::api_endpoint), secret("api_key", &R::api_key),
          field("timeout_secs", &R::timeout_secs), field("category_thresholds", &R::category_thresholds))
MW_SCHEMA(OpenAIConfig, secret("api_key", &R::api_key), field("max_retry_attempts", &R::max_retry_attempts),
          field("timeout_secs", &R::timeout_secs), defaulted("base_url", &R::base_url))
MW_SCHEMA(HobbyValidationConfig, secret("api_key", &R::api_key), field("model", &R::model),
          field("base_url", &R::base_url), field("timeout_secs", &R::timeout_secs))
MW_SCHEMA(TogetherAIConfig, secret("api_key", &R::api_key), field("base_url", &R::base_url),
          field("model", &R::model), field("timeout_secs", &R::timeout_secs))
MW_SCHEMA(BorderlineDuplicateConfig, secret("api_key", &R::api_key), field("base_url", &R::base_url),
          defaulted("model", &R::model), field("temperature", &R::temperature),
          field("timeout_secs", &R::timeout_secs))
MW_SCHEMA(NlpCloudConfig, secret("api_key", &R::api_key), field("base_url", &R::base_url),
          field("model", &R::model), field("timeout_secs", &R::timeout_secs))
MW_SCHEMA(OfferHobbyRelevanceConfig, secret("api_key", &R::api_key), field("base_url", &R::base_url),
          field("model", &R::model), field("timeout_secs", &R::timeout_secs))
MW_SCHEMA(AppConfig, field("server_config", &R::server_config), field("asset_config", &R::asset_config),
          field("available_languages_config", &R::available_languages_config),
          field("environment_config", &R::environment_config), field("database_config", &R::database_config),
          field("ip2loc_db_path", &R::ip2loc_db_path), field("client_ip_header_config", &R::client_ip_header_config),
          field("languagelayer_config", &R::languagelayer_config), field("mapbox_config", &R::mapbox_config),
          field("nominatim_config", &R::nominatim_config), field("mapsco_config", &R::mapsco_config),
          field("live_reload_watch_paths", &R::live_reload_watch_paths), field("clerk_config", &R::clerk_config),
          field("cdn_ftp_config", &R::cdn_ftp_config), field("s3_config", &R::s3_config),
          field("admin_area_config", &R::admin_area_config),
          field("add_offer_session_config", &R::add_offer_session_config), field("nats_config", &R::nats_config),
          field("flash_config", &R::flash_config), field("lakera_config", &R::lakera_config),
          field("openai_config", &R::openai_config), field("hobby_validation_config", &R::hobby_validation_config),
          field("together_ai_config", &R::together_ai_config),
          field("borderline_duplicate_config", &R::borderline_duplicate_config),
          field("nlpcloud_config", &R::nlpcloud_config),
          field("offer_hobby_relevance_config", &R::offer_hobby_relevance_config),
          field("enable_local_dev_mode", &R::enable_local_dev_mode))

#undef MW_SCHEMA

static_assert(std::tuple_size_v<decltype(Schema<AppConfig>::fields())> == 27);

// Finds how far a value may be shown from its path alone, without reading a configuration.
// `database_config.password` gives secret, `nats_config.nats_nodes` gives url_credentials, and an
// unknown first key gives plain.
Sensitivity app_config_sensitivity(std::string_view dotted_path) {
  std::vector<std::string_view> parts;
  // At least one part is pushed, so an empty path becomes one empty part, which matches no key.
  // The parts are views into dotted_path, not copies.
  for (std::size_t start = 0;;) {
    const auto dot = dotted_path.find('.', start);
    // For the last part dot is npos, and npos - start is still no less than the characters left,
    // so substr stops at the end. `a.b` gives `a` (start 0, length 1) and `b` (start 2).
    parts.push_back(dotted_path.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return sensitivity_at<AppConfig>(parts);
}

}  // namespace server::config

namespace server {

// Translates a level name without an error path: `l3_likely` gives l3_likely, and a misspelt,
// differently cased or empty name gives Unknown.
LakeraConfidenceLevel lakera_confidence_level_from_name(std::string_view name) {
  // The Unknown row is passed over, so the text `Unknown` ends at the final return with the same
  // value as an unlisted one.
  for (const auto& [variant, value] : config::EnumSchema<LakeraConfidenceLevel>::variants)
    if (variant == name && value != LakeraConfidenceLevel::Unknown) return value;
  return LakeraConfidenceLevel::Unknown;
}

// Starts from a freshly constructed AppConfig, because absent fields marked defaulted are left
// untouched and so keep what its initialisers gave them. The first error ends the reading, and the
// partly filled record is dropped.
std::expected<AppConfig, ConfigError> read_app_config(const config::Value& root) {
  AppConfig out;
  // The root has an empty path, so child paths start without a dot, as in `server_config.port`,
  // and a root of the wrong kind is reported without a key.
  if (auto r = config::read_into(root, config::Key{}, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace server
