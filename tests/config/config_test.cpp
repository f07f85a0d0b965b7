/*
 * Checks server::load_app_config on whole configurations. Two tables drive most of it: a row holds
 * changes to the base sections, environment variables, and either the exact error text or a
 * function that inspects the result, and one parameterized test per table turns the row into a
 * file and loads it. The single tests below cover boolean words, how the file is found, files that
 * are empty or unreadable, and the repository's own configuration. The loader works from the
 * current directory and may change it, so tests with their own files create a ConfigDir first.
 */
#include "config/load.hpp"
#include "config_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace config_test {
namespace {

using server::AppConfig;
using server::EnvVar;
using Env = std::vector<EnvVar>;

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty text matches at every position and the loop
// would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
  return s;
}

// One configuration that the loader must refuse, with the complete message it must give.
struct ErrorCase {
  const char* name;
  // Changes to the base for yaml_with; an empty list leaves the base as it stands.
  Sections sections;
  // Variables handed to the loader as arguments, so the process environment need not be touched. A
  // double underscore separates levels and a single one belongs to the name:
  // VORLAN__LAKERA_CONFIG__TIMEOUT_SECS sets lakera_config.timeout_secs.
  Env env;
  std::string expected;  // "{file}" stands for the configuration file's path
};

// The class is empty and only ties the parameter type to the test; the folder is set up in the
// test body.
class ConfigErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigErrors, EndLoadingWithTheirText) {
  const auto& c = GetParam();
  // Has to exist before the load, because its constructor moves the process to where
  // config/app.yml will be found.
  ConfigDir dir;
  dir.write_config(yaml_with(c.sections));
  auto loaded = server::load_app_config(c.env);
  ASSERT_FALSE(loaded) << c.name;
  // The folder's name is drawn at run time, so a static table cannot hold the path; it is filled
  // in here. The comparison is exact, which makes any rewording of a loader message a change to
  // the table as well.
  EXPECT_EQ(loaded.error().text, replace_all(c.expected, "{file}", dir.config_path())) << c.name;
}

// A row departs from the complete base just as far as its error needs. Type errors end with the
// source of the bad value, `in {file}` or `in the environment`; errors about lengths, variants and
// missing fields do not. Ranges are probed one past the limit: 256 for 8 bits, 65536 for 16,
// 4294967296 for 32, 18446744073709551616 for 64, and -9223372036854775809 below the signed 64
// bits. A numeric text from a variable counts as an integer first, so "256" fails on its range
// while "ten" fails as a string.
const ErrorCase error_cases[] = {
    {"first missing key in declared order",
     {{"server_config", std::nullopt}, {"asset_config", std::nullopt}},
     {},
     "missing configuration field \"server_config\""},
    {"missing key of a section",
     {{"lakera_config", "\n  api_endpoint: x\n  timeout_secs: 3\n  category_thresholds: {}"}},
     {},
     "missing configuration field \"lakera_config.api_key\""},
    {"key with a capital letter is unknown",
     {{"enable_local_dev_mode", std::nullopt}, {"Enable_local_dev_mode", " true"}},
     {},
     "missing configuration field \"enable_local_dev_mode\""},
    {"lakera timeout absent",
     {{"lakera_config", "\n  api_endpoint: x\n  api_key: k\n  category_thresholds: {}"}},
     {},
     "missing configuration field \"lakera_config.timeout_secs\""},
    {"required key null",
     {{"lakera_config", "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: ~\n  category_thresholds: {}"}},
     {},
     "invalid type: unit value, expected an integer for key `lakera_config.timeout_secs` in {file}"},
    {"integer text from the environment",
     {},
     {{"VORLAN__LAKERA_CONFIG__TIMEOUT_SECS", "ten"}},
     "invalid type: string \"ten\", expected an integer for key `lakera_config.timeout_secs` in the environment"},
    {"negative text for an unsigned key",
     {},
     {{"VORLAN__LAKERA_CONFIG__TIMEOUT_SECS", "-1"}},
     "invalid type: string \"-1\", expected an integer for key `lakera_config.timeout_secs` in the environment"},
    {"exponent text for an integer key",
     {},
     {{"VORLAN__NATS_CONFIG__NEW_OFFER_CONSUMER__MAX_DELIVER", "1e3"}},
     "invalid type: string \"1e3\", expected an integer for key `nats_config.new_offer_consumer.max_deliver` in the "
     "environment"},
    {"negative integer for an unsigned key",
     {{"nats_config",
       "\n  nats_nodes: []\n  replicas: 1\n  new_offer_consumer: {max_ack_pending: 1, ack_wait_secs: -5, "
       "in_progress_interval_secs: 1, max_deliver: 1}"}},
     {},
     "invalid type: integer `-5`, expected an unsigned 64 bit or less integer for key "
     "`nats_config.new_offer_consumer.ack_wait_secs` in {file}"},
    {"boolean text that is no boolean word",
     {},
     {{"VORLAN__ENABLE_LOCAL_DEV_MODE", "maybe"}},
     "invalid type: string \"maybe\", expected a boolean for key `enable_local_dev_mode` in the environment"},
    {"section replaced by a text",
     {},
     {{"VORLAN__LAKERA_CONFIG", "x"}},
     "invalid type: string \"x\", expected struct LakeraConfig for key `lakera_config` in the environment"},
    {"section given as a number",
     {{"flash_config", " 5"}},
     {},
     "invalid type: integer `5`, expected struct FlashConfig for key `flash_config` in {file}"},
    {"sequence form too short",
     {{"server_config", " [8080, 127.0.0.1]"}},
     {},
     "invalid length 2, expected struct ServerConfig with 4 elements for key `server_config`"},
    {"sequence form of one element",
     {{"add_offer_session_config", " []"}},
     {},
     "invalid length 0, expected struct AddOfferSessionConfig with 1 element for key `add_offer_session_config`"},
    {"sequence form needs optional keys too",
     {{"borderline_duplicate_config", " [k, http://bd]"}},
     {},
     "invalid length 2, expected struct BorderlineDuplicateConfig with 5 elements for key "
     "`borderline_duplicate_config`"},
    {"sequence form too long",
     {{"flash_config", " [true, false]"}},
     {},
     "invalid length 2, expected 1 elements in sequence for key `flash_config`"},
    {"u8 above 255",
     {{"server_config", "\n  port: 1\n  host: h\n  request_size_limit: 256"}},
     {},
     "invalid type: integer `256`, expected an unsigned 8 bit integer for key `server_config.request_size_limit` in "
     "{file}"},
    {"session timeout above 255",
     {},
     {{"VORLAN__ADMIN_AREA_CONFIG__SESSION_TIMEOUT_MINUTES", "256"}},
     "invalid type: integer `256`, expected an unsigned 8 bit integer for key "
     "`admin_area_config.session_timeout_minutes` in the environment"},
    {"port above 65535",
     {},
     {{"VORLAN__SERVER_CONFIG__PORT", "65536"}},
     "invalid type: integer `65536`, expected an unsigned 16 bit integer for key `server_config.port` in the "
     "environment"},
    {"ttl above 32 bits",
     {{"add_offer_session_config", "\n  ttl_minutes: 4294967296"}},
     {},
     "invalid type: integer `4294967296`, expected an unsigned 32 bit integer for key "
     "`add_offer_session_config.ttl_minutes` in {file}"},
    {"retry attempts above 32 bits",
     {},
     {{"VORLAN__OPENAI_CONFIG__MAX_RETRY_ATTEMPTS", "4294967296"}},
     "invalid type: integer `4294967296`, expected an unsigned 32 bit integer for key "
     "`openai_config.max_retry_attempts` "
     "in the environment"},
    {"sequence from the environment",
     {},
     {{"VORLAN__NATS_CONFIG__NATS_NODES", "nats://a:4222"}},
     "invalid type: string \"nats://a:4222\", expected a sequence for key `nats_config.nats_nodes` in the environment"},
    {"credentials of an address are not shown",
     {},
     {{"VORLAN__NATS_CONFIG__NATS_NODES", "nats://user:pw@a:4222"}},
     "invalid type: string \"nats://<redacted>@a:4222\", expected a sequence for key `nats_config.nats_nodes` in the "
     "environment"},
    {"environment kind in lower case",
     {{"environment_config", " prod"}},
     {},
     "enum EnvironmentType does not have variant constructor prod, expected one of `Dev`, `Prod` for key "
     "`environment_config`"},
    {"environment kind in capitals",
     {{"environment_config", " PROD"}},
     {},
     "enum EnvironmentType does not have variant constructor PROD, expected one of `Dev`, `Prod` for key "
     "`environment_config`"},
    {"environment kind with a blank",
     {},
     {{"VORLAN__ENVIRONMENT_CONFIG", " Dev"}},
     "enum EnvironmentType does not have variant constructor  Dev, expected one of `Dev`, `Prod` for key "
     "`environment_config`"},
    {"environment kind as a number",
     {{"environment_config", " 1"}},
     {},
     "value of enum EnvironmentType should be represented by either string or table with exactly one key, expected one "
     "of `Dev`, `Prod` for key `environment_config`"},
    {"threshold in capitals",
     {{"lakera_config",
       "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 3\n  category_thresholds: {jailbreak: L1_CONFIDENT}"}},
     {},
     "enum LakeraConfidenceLevel does not have variant constructor L1_CONFIDENT, expected one of `l1_confident`, "
     "`l2_very_likely`, `l3_likely`, `l4_less_likely`, `l5_unlikely`, `no_level`, `Unknown` for key "
     "`lakera_config.category_thresholds.jailbreak`"},
    {"threshold as a number",
     {{"lakera_config", "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 3\n  category_thresholds: {jailbreak: 5}"}},
     {},
     "value of enum LakeraConfidenceLevel should be represented by either string or table with exactly one key, "
     "expected one of `l1_confident`, `l2_very_likely`, `l3_likely`, `l4_less_likely`, `l5_unlikely`, `no_level`, "
     "`Unknown` for key `lakera_config.category_thresholds.jailbreak`"},
    {"thresholds as a sequence",
     {{"lakera_config", "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 3\n  category_thresholds: [a]"}},
     {},
     "invalid type: sequence, expected a map for key `lakera_config.category_thresholds` in {file}"},
    {"thresholds as a text",
     {},
     {{"VORLAN__LAKERA_CONFIG__CATEGORY_THRESHOLDS", "x"}},
     "invalid type: string \"x\", expected a map for key `lakera_config.category_thresholds` in the environment"},
    {"temperature text that is no number",
     {},
     {{"VORLAN__BORDERLINE_DUPLICATE_CONFIG__TEMPERATURE", "warm"}},
     "invalid type: string \"warm\", expected a floating point for key `borderline_duplicate_config.temperature` in "
     "the "
     "environment"},
    {"model null is not the default",
     {{"borderline_duplicate_config", "\n  api_key: k\n  base_url: u\n  model: ~"}},
     {},
     "invalid type: unit value, expected a string for key `borderline_duplicate_config.model` in {file}"},
    {"text key given a sequence",
     {{"ip2loc_db_path", " [a]"}},
     {},
     "invalid type: sequence, expected a string for key `ip2loc_db_path` in {file}"},
    {"two documents", {{"extra", " 1\n---\na: 1"}}, {}, "Got 2 YAML documents, expected 1 in {file}"},
    {"sequence as a mapping key",
     {{"extra", " 1\n? [a, b]\n: 1"}},
     {},
     "Cannot parse [a, b] because it is an unsupported hash key type in {file}"},
    {"null as a mapping key",
     {{"extra", " 1\n~: 1"}},
     {},
     "Cannot parse ~ because it is an unsupported hash key type in {file}"},
    {"non-UTF-8 environment value",
     {},
     {{"VORLAN__SERVER_CONFIG__HOST", "a\xff"}},
     "env variable \"server_config__host\" contains non-Unicode data: \"a\\xFF\""},
    {"non-UTF-8 secret is not shown",
     {},
     {{"VORLAN__S3_CONFIG__SECRET_ACCESS_KEY", "s3cr\xff"}},
     "env variable \"s3_config__secret_access_key\" contains non-Unicode data: <redacted>"},
    {"key file missing",
     {{"clerk_config", "\n  public_key: x\n  public_key_path: nowhere.pem\n  token_cookie: c\n  publishable_key: p"}},
     {},
     "No such file or directory (os error 2)"},
    {"key file not UTF-8",
     {{"clerk_config", "\n  public_key: x\n  public_key_path: bad.pem\n  token_cookie: c\n  publishable_key: p"}},
     {},
     "stream did not contain valid UTF-8"},
    {"key path names a directory",
     {{"clerk_config", "\n  public_key: x\n  public_key_path: config\n  token_cookie: c\n  publishable_key: p"}},
     {},
     "Is a directory (os error 21)"},
    {"integer above 64 bits",
     {{"lakera_config",
       "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 18446744073709551616\n  category_thresholds: {}"}},
     {},
     "invalid type: integer `18446744073709551616`, expected an unsigned 64 bit or less integer for key "
     "`lakera_config.timeout_secs` in {file}"},
    {"negative integer below 64 bits for a signed key",
     {{"nats_config",
       "\n  nats_nodes: []\n  replicas: 1\n  new_offer_consumer: {max_ack_pending: -9223372036854775809, "
       "ack_wait_secs: 5, in_progress_interval_secs: 1, max_deliver: 1}"}},
     {},
     "invalid type: integer `-9223372036854775809`, expected an signed 64 bit or less integer for key "
     "`nats_config.new_offer_consumer.max_ack_pending` in {file}"},
    // The text is a secret: the error says what is wrong, not what was given.
    {"admin hash that is no PHC string",
     {},
     {{"VORLAN__ADMIN_AREA_CONFIG__PASSWORD_HASH", "hunter2"}},
     "admin_area_config.password_hash is not an Argon2 PHC string (it does not start with \"$\"); leave it empty to "
     "close the admin area"},
};

// GoogleTest numbers the cases by table position when no name generator is given, so inserting a
// row renumbers those after it. That is why the assertions print the row's name.
INSTANTIATE_TEST_SUITE_P(Loader, ConfigErrors, ::testing::ValuesIn(error_cases));

// One configuration that the loader must accept. The check looks at the fields its row is about,
// and the rest is covered by the load succeeding.
struct OkCase {
  const char* name;
  Sections sections;
  Env env;
  // Gets the configuration by reference for the length of the call; the lambdas in the table
  // capture nothing.
  std::function<void(const AppConfig&)> check;
};

class ConfigValues : public ::testing::TestWithParam<OkCase> {};

TEST_P(ConfigValues, AreRead) {
  const auto& c = GetParam();
  ConfigDir dir;
  dir.write_config(yaml_with(c.sections));
  auto loaded = server::load_app_config(c.env);
  // Must be an ASSERT: after a failed load there is no value for the next line to dereference. The
  // streamed error text is evaluated only when the assertion fails, which is when an error exists.
  ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text;
  c.check(*loaded);
}

// Rows without a body of their own show further rules. Variable names match in any letter case, a
// variable can supply a section that the file lacks, and keys unknown to the program are skipped
// at the top level and inside a section. An enum may also be written as a table with one key,
// where the key names the variant and its value is ignored, so `Prod: whatever` reads as Prod.
const OkCase ok_cases[] =
    {
        {"the base",
         {},
         {},
         [](const AppConfig& c) {
  EXPECT_EQ(c.server_config.port, 8080);
  EXPECT_EQ(c.server_config.host, "127.0.0.1");
  // The flow list [en, es] keeps its order, since vectors compare element by element.
  EXPECT_EQ(c.available_languages_config, (std::vector<std::string>{"en", "es"}));
  EXPECT_EQ(c.environment_config, server::EnvironmentType::Dev);
  EXPECT_EQ(c.database_config.password, "pw");
  EXPECT_EQ(c.nats_config.new_offer_consumer.max_deliver, 6);
  // at() throws for an absent key, so a lost threshold fails the test instead of reading as some
  // default.
  EXPECT_EQ(c.lakera_config.category_thresholds.at("prompt_attack"), server::LakeraConfidenceLevel::l2_very_likely);
  // 0.5 is exact in binary, so plain equality is enough here.
  EXPECT_EQ(c.borderline_duplicate_config.temperature, 0.5f);
  // The base leaves this key out. An optional key that is absent stays empty, where a required one
  // would end the load.
  EXPECT_FALSE(c.nlpcloud_config.timeout_secs);
  // The base gives the text "16/9", which the loader divides into a number.
  EXPECT_DOUBLE_EQ(c.asset_config.aspect_ratio, 16.0 / 9.0);
         }},
        {"an override replaces one leaf",
         {},
         {{"VORLAN__LAKERA_CONFIG__TIMEOUT_SECS", "10"}},
         [](const AppConfig& c) {
  // The file says 30 and the variable 10, so the variable wins.
  EXPECT_EQ(c.lakera_config.timeout_secs, 10u);
  // The neighbouring key still has the file's value: variables are merged leaf by leaf and do not
  // replace the section.
  EXPECT_EQ(c.lakera_config.api_key, "lkkey");
         }},
             {"a variable named in lower case",
              {},
              {{"vorlan__enable_local_dev_mode", "yes"}},
              [](const AppConfig& c) { EXPECT_TRUE(c.enable_local_dev_mode); }},
             {"nested override keeps the other keys",
              {},
              {{"VORLAN__NATS_CONFIG__NEW_OFFER_CONSUMER__MAX_DELIVER", "5"}},
              [](const AppConfig& c) {
  // The file's 6 gives way to the variable's 5, two levels down.
  EXPECT_EQ(c.nats_config.new_offer_consumer.max_deliver, 5);
  // The siblings in the inner section and the list in the outer one must both survive the merge.
  EXPECT_EQ(c.nats_config.new_offer_consumer.ack_wait_secs, 60u);
  EXPECT_EQ(c.nats_config.nats_nodes, (std::vector<std::string>{"nats://127.0.0.1:4222"}));
              }},
    {"a section given only through variables",
     {{"flash_config", std::nullopt}},
     {{"VORLAN__FLASH_CONFIG__SECURE", "On"}},
     [](const AppConfig& c) { EXPECT_TRUE(c.flash_config.secure); }},
    {"unknown keys are ignored",
     {{"old_setting", " 1"}, {"mapbox_config", "\n  base_url: u\n  api_key: k\n  extra: 2"}},
     {{"VORLAN__LANGUAGELAYER_CONFIG__MOCK_MODE", "true"}, {"OTHER__X", "1"}},
     [](const AppConfig& c) { EXPECT_EQ(c.mapbox_config.api_key, "k"); }},
    {"integer texts and rounded floats",
     {{"add_offer_session_config", "\n  ttl_minutes: 2.5"},
      {"server_config", "\n  port: 2.6\n  host: h\n  request_size_limit: 255"}},
     {{"VORLAN__LAKERA_CONFIG__TIMEOUT_SECS", "+30"},
      {"VORLAN__NATS_CONFIG__NEW_OFFER_CONSUMER__MAX_ACK_PENDING", "-5"}},
     [](const AppConfig& c) {
  // A float given for an integer key is rounded, and a half goes up: 2.5 becomes 3, where rounding
  // to even would give 2.
  EXPECT_EQ(c.add_offer_session_config.ttl_minutes, 3u);
  // 2.6 becomes 3; cutting off the fraction would give 2.
  EXPECT_EQ(c.server_config.port, 3);
  // The largest value that 8 bits hold; the error table shows 256 being refused.
  EXPECT_EQ(c.server_config.request_size_limit, 255);
  // A leading plus sign is accepted in integer text.
  EXPECT_EQ(c.lakera_config.timeout_secs, 30u);
  // This key is signed, so "-5" passes, while the error table refuses -5 for the unsigned
  // ack_wait_secs in the same section.
  EXPECT_EQ(c.nats_config.new_offer_consumer.max_ack_pending, -5);
     }},
    {"port from the environment",
     {},
     {{"VORLAN__SERVER_CONFIG__PORT", "8081"}},
     [](const AppConfig& c) { EXPECT_EQ(c.server_config.port, 8081); }},
    // Behind the proxy that sets the client-IP header every connection has the proxy's address.
    {"no bound on a client's connections by default behind a client-IP header",
     {},
     {},
     [](const AppConfig& c) {
  // The optional itself stays empty. The default is worked out by server::connections_per_client,
  // which needs the header setting as well.
  EXPECT_FALSE(c.server_config.connections_per_client);
  // The base names x-real-ip as the header, and 0 is the result that means no bound.
  EXPECT_EQ(server::connections_per_client(c.server_config, c.client_ip_header_config), 0u);
     }},
    {"an office's connections by default without a client-IP header",
     {{"client_ip_header_config", " ''"}},
     {},
     [](const AppConfig& c) {
  // Without the header the default is a real limit. Only the lower end, 100 * 6 = 600, is fixed,
  // so the default may grow without a change here.
  EXPECT_GE(server::connections_per_client(c.server_config, c.client_ip_header_config), 100u * 6);
     }},
    {"connections per client from the environment, beside a client-IP header",
     {},
     {{"VORLAN__SERVER_CONFIG__CONNECTIONS_PER_CLIENT", "40"}},
     [](const AppConfig& c) {
  // An explicit number takes precedence over the header rule, which alone would give 0.
  EXPECT_EQ(server::connections_per_client(c.server_config, c.client_ip_header_config), 40u);
     }},
    {"scalars become texts",
     {{"ip2loc_db_path", " 127"}, {"client_ip_header_config", " true"}},
     {},
     [](const AppConfig& c) {
  // YAML reads 127 as an integer and true as a boolean, but a text key takes a scalar of either
  // kind as its text. A sequence in the same place is an error.
  EXPECT_EQ(c.ip2loc_db_path, "127");
  EXPECT_EQ(c.client_ip_header_config, "true");
     }},
    {"optional null is absent; password absent",
     {{"openai_config", "\n  api_key: oa\n  timeout_secs: ~"},
      {"database_config", "\n  db_name: d\n  host: h\n  port: 1\n  user: u"}},
     {},
     [](const AppConfig& c) {
  // Null on an optional key counts as absent; on a required key it is a type error.
  EXPECT_FALSE(c.openai_config.timeout_secs);
  // Left out of the replaced section altogether, with the same result as null.
  EXPECT_FALSE(c.openai_config.max_retry_attempts);
  // The password is optional too, so a database section without one loads.
  EXPECT_FALSE(c.database_config.password);
     }},
    {"password null or empty",
     {{"database_config", "\n  db_name: d\n  host: h\n  port: 1\n  user: u\n  password: ~"}},
     {{"VORLAN__CDN_FTP_CONFIG__PASSWORD", ""}},
     [](const AppConfig& c) {
  // Null and a missing key end the same way for the password.
  EXPECT_FALSE(c.database_config.password);
  EXPECT_EQ(c.cdn_ftp_config.password, "");
     }},
    {"sequence forms",
     {{"server_config", " [8080, 127.0.0.1, 10]"},
      {"database_config", " [d, h, 1, u, ~]"},
      {"hobby_validation_config", " [k, the-model, http://hv, ~]"},
      {"together_ai_config", " [k, http://ta, the-model, 5]"}},
     {},
     [](const AppConfig& c) {
  // A section may be a list whose elements are matched to the fields by position, so the order of
  // the fields is part of the format. Three elements are enough here, although the error for two
  // speaks of 4.
  EXPECT_EQ(c.server_config.request_size_limit, 10);
  // The `~` in fifth place holds the password's position and reads as absent.
  EXPECT_FALSE(c.database_config.password);
  // In this section the model comes second and the address third.
  EXPECT_EQ(c.hobby_validation_config.model, "the-model");
  EXPECT_EQ(c.hobby_validation_config.base_url, "http://hv");
  // Here the address comes second and the model third, so a mix-up of the two layouts would put an
  // address into the model.
  EXPECT_EQ(c.together_ai_config.model, "the-model");
  // The fourth element, 5, lands in the optional timeout.
  EXPECT_EQ(c.together_ai_config.timeout_secs, 5u);
     }},
    {"environment kinds",
     {{"environment_config", "\n  Prod: whatever"}},
     {},
     [](const AppConfig& c) { EXPECT_EQ(c.environment_config, server::EnvironmentType::Prod); }},
    {"environment kind from a variable",
     {},
     {{"VORLAN__ENVIRONMENT_CONFIG", "Prod"}},
     [](const AppConfig& c) { EXPECT_EQ(c.environment_config, server::EnvironmentType::Prod); }},
    {"the default model and a temperature text",
     {{"borderline_duplicate_config", "\n  api_key: k\n  base_url: u"}},
     {{"VORLAN__BORDERLINE_DUPLICATE_CONFIG__TEMPERATURE", "0.7"}},
     [](const AppConfig& c) {
  // The replaced section omits the model, which brings in the default. A null model would be
  // refused instead, as the error table shows.
  EXPECT_EQ(c.borderline_duplicate_config.model, "gpt-4o");
  // 0.7 has no exact binary form, and 0.7f differs from the double 0.7, so equality holds only
  // once the value has been narrowed to float.
  EXPECT_EQ(c.borderline_duplicate_config.temperature, 0.7f);
  // Neither the file nor a variable gives a timeout, and no default is put in its place.
  EXPECT_FALSE(c.borderline_duplicate_config.timeout_secs);
     }},
    {"script and library addresses: defaults when left out, else the file's or the variable's",
     {{"admin_area_config",
       "\n  password_hash: \"\"\n  admin_email: a@b\n  session_timeout_minutes: 30\n  cookie_name: adm\n"
       "  library_base_url: http://libs.local/npm"}},
     {},
     [](const AppConfig& c) {
  // The base's clerk section has no such key, so the built-in address is used.
  EXPECT_EQ(c.clerk_config.browser_script_url, server::default_browser_script_url);
  // A value in the file takes the place of the default.
  EXPECT_EQ(c.admin_area_config.library_base_url, "http://libs.local/npm");
     }},
    {"script address from a variable, library base by default",
     {},
     {{"VORLAN__CLERK_CONFIG__BROWSER_SCRIPT_URL", "https://sign-in.example/clerk.browser.js"}},
     [](const AppConfig& c) {
  // The variable adds a key that the file's section does not have; the merge is not limited to
  // keys already there.
  EXPECT_EQ(c.clerk_config.browser_script_url, "https://sign-in.example/clerk.browser.js");
  // With neither a file entry nor a variable, the built-in address applies.
  EXPECT_EQ(c.admin_area_config.library_base_url, "https://unpkg.com");
     }},
    {"thresholds",
     {{"lakera_config",
       "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 3\n  category_thresholds:\n"
       "    a: Unknown\n    b: {no_level: 1}"}},
     {{"VORLAN__LAKERA_CONFIG__CATEGORY_THRESHOLDS__Jailbreak", "l3_likely"}},
     [](const AppConfig& c) {
  const auto& t = c.lakera_config.category_thresholds;
  // Two entries come from the file and one from the variable: a variable can add to a map as well
  // as change it.
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("a"), server::LakeraConfidenceLevel::Unknown);
  // Written as the one-key table {no_level: 1}; the key is the variant and the 1 plays no part.
  EXPECT_EQ(t.at("b"), server::LakeraConfidenceLevel::no_level);
  // The variable spells the key as Jailbreak, and it arrives in lower case, so lookups must use
  // lower case.
  EXPECT_EQ(t.at("jailbreak"), server::LakeraConfidenceLevel::l3_likely);
     }},
    {"empty thresholds",
     {{"lakera_config", "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 3\n  category_thresholds: {}"}},
     {},
     [](const AppConfig& c) { EXPECT_TRUE(c.lakera_config.category_thresholds.empty()); }},
    {"unsigned integers above the signed range are exact",
     {{"lakera_config",
       "\n  api_endpoint: x\n  api_key: k\n  timeout_secs: 18446744073709551615\n  category_thresholds: {}"},
      {"openai_config", "\n  api_key: oa\n  timeout_secs: 9223372036854775809"},
      {"ip2loc_db_path", " 123456789012345678901234567890"}},
     {},
     [](const AppConfig& c) {
  // This is 2^64 - 1. Passing through a signed integer or a double on the way would change it.
  EXPECT_EQ(c.lakera_config.timeout_secs, 18446744073709551615u);
  // This is 2^63 + 1. Doubles of that size lie 2048 apart, so a detour through one would lose the
  // final 1.
  EXPECT_EQ(c.openai_config.timeout_secs, 9223372036854775809u);
  // The number is too large for 64 bits, but the key is a text, so its digits are kept as written.
  EXPECT_EQ(c.ip2loc_db_path, "123456789012345678901234567890");
     }},
    {"the key file replaces the inline key, even an empty one",
     {{"clerk_config", "\n  public_key: \"\"\n  public_key_path: key.pem\n  token_cookie: c\n  publishable_key: p"}},
     {},
     [](const AppConfig& c) { EXPECT_EQ(c.clerk_config.public_key, test_key_pem); }},
    };

INSTANTIATE_TEST_SUITE_P(Loader, ConfigValues, ::testing::ValuesIn(ok_cases));

// Each word is given to two keys at once, one at the top level and one inside a section, so both
// depths are covered.
TEST(ConfigBooleans, AcceptTheBooleanWordsInAnyCase) {
  ConfigDir dir;
  dir.write_config(yaml_with({}));
  for (const char* t : {"yes", "TRUE", "On", "1", "true"}) {
    auto c = server::load_app_config({{"VORLAN__ENABLE_LOCAL_DEV_MODE", t}, {"VORLAN__S3_CONFIG__FORCE_PATH_STYLE", t}});
    ASSERT_TRUE(c) << t;
    // The base has enable_local_dev_mode false, so a true value there comes from the variable.
    EXPECT_TRUE(c->enable_local_dev_mode && c->s3_config.force_path_style) << t;
  }
  for (const char* t : {"no", "False", "OFF", "0"}) {
    auto c = server::load_app_config({{"VORLAN__ENABLE_LOCAL_DEV_MODE", t}, {"VORLAN__FLASH_CONFIG__SECURE", t}});
    // A word outside the accepted set, such as "maybe", ends the load with an error, so a
    // successful load shows that the word was recognised.
    ASSERT_TRUE(c) << t;
    EXPECT_FALSE(c->enable_local_dev_mode || c->flash_config.secure) << t;
  }
}

// No text, an empty map and a lone comment all count as a configuration without keys, not as a
// syntax error. The first required field in declared order is then the one reported.
TEST(ConfigFile, EmptyFileMissesTheFirstKey) {
  ConfigDir dir;
  for (const char* text : {"", "{}\n", "# only a comment\n"}) {
    // Overwrites the text of the previous round in the same folder.
    dir.write_config(text);
    auto c = server::load_app_config({});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text, "missing configuration field \"server_config\"");
  }
}

TEST(ConfigFile, ThatCannotBeReadReportsTheReadError) {
  ConfigDir dir;
  // ConfigDir creates only config/, so the name app.yml is still free and can be taken by a
  // directory. The path exists, and it is reading it that fails.
  fs::create_directories(dir.root() / "config/app.yml");
  auto c = server::load_app_config({});
  ASSERT_FALSE(c);
  // The message ends with the path, unlike the same error for a key file in the table above.
  EXPECT_EQ(c.error().text, "Is a directory (os error 21) in " + dir.config_path());
}

TEST(ConfigFile, IsFoundFromOneDirectoryBelow) {
  ConfigDir dir;
  dir.write_config(yaml_with({}));
  fs::create_directories(dir.root() / "server");
  // This directory has no config/app.yml, so the loader has to look in its parent.
  fs::current_path(dir.root() / "server");
  auto c = server::load_app_config({});
  ASSERT_TRUE(c) << c.error().text;
  // The loader moves the whole process to the parent. canonical() is needed because the temp path
  // may contain symbolic links, which current_path() reports resolved.
  EXPECT_EQ(fs::current_path(), fs::canonical(dir.root()));
  EXPECT_EQ(c->clerk_config.public_key, test_key_pem);  // relative paths resolve against the new directory
}

// Starting in a/b, the loader tries that directory and then a, and gives up without climbing
// further to the root.
TEST(ConfigFile, MissingEverywhereMovesUpOnceAndFails) {
  ConfigDir dir;
  fs::create_directories(dir.root() / "a/b");
  fs::current_path(dir.root() / "a/b");
  auto c = server::load_app_config({});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "configuration file \"config/app.yml\" not found");
  // The move to the parent is not undone when the load fails, so a caller finds itself in a.
  EXPECT_EQ(fs::current_path(), fs::canonical(dir.root() / "a"));
}

// Uses no ConfigDir and so depends on the tests before it having restored the current directory.
TEST(ConfigFile, TheCommittedConfigurationLoads) {
  // Tests run from the repository root.
  ASSERT_TRUE(fs::exists("config/app.yml"));
  // No variables are passed, so the values below are those of the file.
  auto c = server::load_app_config({});
  ASSERT_TRUE(c) << c.error().text;
  // Only the PEM header is compared, so the key can be replaced without touching the test.
  EXPECT_TRUE(c->clerk_config.public_key.starts_with("-----BEGIN PUBLIC KEY-----"));
  // The values from here on mirror the committed file; a deliberate change to it has to be
  // repeated here.
  EXPECT_EQ(c->environment_config, server::EnvironmentType::Dev);
  EXPECT_EQ(c->database_config.port, 55432);
  EXPECT_EQ(c->nats_config.nats_nodes, (std::vector<std::string>{"nats://127.0.0.1:54222"}));
  EXPECT_EQ(c->s3_config.endpoint, "http://127.0.0.1:54569");
  EXPECT_EQ(c->s3_config.unverified_offer_images_bucket, "unverified-offer-images");
  EXPECT_DOUBLE_EQ(c->asset_config.aspect_ratio, 16.0 / 9.0);
  EXPECT_EQ(c->available_languages_config, (std::vector<std::string>{"en", "es", "pt", "ru", "uk"}));
}

}  // namespace
}  // namespace config_test
