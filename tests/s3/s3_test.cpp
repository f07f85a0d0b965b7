// The SigV4 signer against the published test vectors and against curl's own signer, and the
// object-store client against the local S3-compatible server.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "lib/runtime/runtime.hpp"
#include "lib/s3/client.hpp"
#include "tests/support/ports.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Returns the whole vector file parsed afresh for each caller. If the file can't be opened, the
// text stays empty and json::parse throws, so a wrong source root fails the test instead of
// passing with no data.
json::value fixture() {
  std::ifstream in(MEETWISP_SOURCE_ROOT "tests/s3/sigv4_vectors.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string str(const json::value& v) { return std::string(v.as_string()); }

// Headers come as an array of [name, value] pairs and not as an object, so their order and any
// repeated names reach the signer unchanged.
std::vector<httpclient::Header> headers_of(const json::value& list) {
  std::vector<httpclient::Header> out;
  for (const auto& h : list.as_array()) out.push_back({str(h.as_array()[0]), str(h.as_array()[1])});
  return out;
}

TEST(SigV4, PublishedSuite) {
  const auto doc = fixture();
  const auto& suite = doc.at("suite");
  const s3::SigningScope scope{str(suite.at("region")), str(suite.at("service"))};
  const s3::Credentials credentials{str(suite.at("access_key_id")), str(suite.at("secret_access_key")), std::nullopt};
  int cases = 0;
  for (const auto& c : suite.at("cases").as_array()) {
    s3::SignedRequest r;
    r.method = str(c.at("method"));
    r.path = str(c.at("path"));
    for (const auto& q : c.at("query").as_array()) r.query.emplace_back(str(q.as_array()[0]), str(q.as_array()[1]));
    r.headers = headers_of(c.at("headers"));
    // The hash is computed here from the case's body, so this test covers sha256_hex as well as
    // the signer. S3GetObjectExample takes its hash ready-made from the fixture instead.
    r.payload_hash = s3::sha256_hex(str(c.at("body")));
    // On a mismatch the canonical request is printed too, since the signature alone doesn't show
    // which part of the input was put together differently.
    EXPECT_EQ(s3::authorization(r, scope, credentials, str(suite.at("date"))), str(c.at("authorization")))
        << str(c.at("name")) << "\n"
        << s3::canonical_request(r);
    ++cases;
  }
  // Without this check an empty case list would run no comparison and still pass.
  EXPECT_GT(cases, 0);
}

TEST(SigV4, S3GetObjectExample) {
  const auto doc = fixture();
  const auto& e = doc.at("s3_example");
  s3::SignedRequest r;
  r.method = str(e.at("method"));
  r.path = str(e.at("path"));
  r.headers = headers_of(e.at("headers"));
  r.payload_hash = str(e.at("payload_hash"));
  const s3::SigningScope scope{str(e.at("region")), str(e.at("service"))};
  // The string to sign is compared before the header, so a failure here points to canonicalization
  // or scope, while a failure only below points to key derivation or header layout.
  EXPECT_EQ(s3::string_to_sign(r, scope, str(e.at("date"))), str(e.at("string_to_sign")));
  const std::string auth =
      s3::authorization(r, scope, {str(e.at("access_key_id")), str(e.at("secret_access_key")), {}}, str(e.at("date")));
  // Only the end of the header is compared: the signed names in lower case, sorted and joined by
  // semicolons, then the signature.
  EXPECT_TRUE(auth.ends_with("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, Signature=" +
                             str(e.at("signature"))))
      << auth;
}

// Gives an empty string when the variable is unset or empty, so callers need one test only. The
// null check must come first, because a std::string can't be built from a null pointer.
std::string standin() {
  const char* url = std::getenv("MEETWISP_STANDIN_URL");
  return url && *url ? url : "";
}

// The process id keeps test processes running side by side apart, and the shared counter keeps
// calls within one process apart, as in sigv4-4711-0 and then missing-4711-1.
std::string unique(std::string_view prefix) {
  static std::atomic<int> next{0};
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

// curl signs a request it sends to the stand-in, which records it; ours signs the same request.
TEST(SigV4, AgreesWithCurl) {
  const std::string base = standin();
  ASSERT_FALSE(base.empty()) << "MEETWISP_STANDIN_URL is not set: start scripts/services and eval its env";
  const std::string id = unique("sigv4");
  // The space after \x01 ends the hex escape. Written together with the next word, the "b" would
  // be read as another hex digit and the body would change.
  const std::string body = "hello \x01 bytes";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(std::string("/tmp/") + id) << body;
  // The date is passed as a header so that both signers use the same time. The quotes keep the
  // shell away from the secret, and --data-binary sends the body's bytes unaltered.
  const std::string command = "curl -s -o /dev/null --aws-sigv4 aws:amz:eu-central-1:s3 --user 'AKIDLOCAL:local/secret+key' "
                              "-H 'x-amz-date: 20240102T030405Z' -H 'Content-Type: image/webp' -X PUT --data-binary @/tmp/" +
                              id + " '" + base + "/case/" + id + "/s3/bucket/dir/k%C3%B6y%20x.webp'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::remove((std::string("/tmp/") + id).c_str());

  runtime::Runtime rt(1, 1);
  httpclient::Client http(rt.executor());
  httpclient::Request get;
  get.url = base + "/__control/cases/" + id + "/requests";
  auto seen = rt.block_on(http.send(get));
  ASSERT_TRUE(seen);
  const auto recorded = json::parse(seen->body).as_array().at(0);
  const std::string curl_auth = str(recorded.at("headers").at("authorization"));

  s3::SignedRequest r;
  r.method = "PUT";
  // The path is given unencoded, while curl's URL already holds %C3%B6 and %20. The two signatures
  // can match only if our signer does that encoding itself.
  r.path = "/case/" + id + "/s3/bucket/dir/köy x.webp";
  r.headers = {{"Content-Type", "image/webp"},
               {"Host", str(recorded.at("headers").at("host"))},
               {"x-amz-date", "20240102T030405Z"}};
  r.payload_hash = s3::sha256_hex(body);
  EXPECT_EQ(s3::authorization(r, {"eu-central-1", "s3"}, {"AKIDLOCAL", "local/secret+key", {}}, "20240102T030405Z"),
            curl_auth);
}

TEST(S3Settings, ConfigurationFirstThenEnvironment) {
  std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", "env-id"},
                                            {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                                            {"AWS_SESSION_TOKEN", "env-token"},
                                            {"AWS_DEFAULT_REGION", "eu-west-1"},
                                            {"AWS_ENDPOINT_URL", "http://env:9000"}};
  // Looks in the map by reference, so the variables added further down are seen by the last
  // resolve_settings call without touching the process environment.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  s3::Settings configured{"http://cfg:1", "us-east-1", {"cfg-id", "cfg-secret", {}}, true};
  auto a = s3::resolve_settings(configured, lookup);
  EXPECT_EQ(a.credentials.access_key_id, "cfg-id");
  EXPECT_EQ(a.credentials.session_token, std::nullopt);  // never paired with configured keys
  EXPECT_EQ(a.region, "us-east-1");
  EXPECT_EQ(a.endpoint, "http://cfg:1");

  auto b = s3::resolve_settings(s3::Settings{}, lookup);
  EXPECT_EQ(b.credentials.access_key_id, "env-id");
  EXPECT_EQ(b.credentials.secret_access_key, "env-secret");
  EXPECT_EQ(b.credentials.session_token, "env-token");
  EXPECT_EQ(b.region, "eu-west-1");
  EXPECT_EQ(b.endpoint, "http://env:9000");
  // The older variables stay set, so the last call shows precedence: AWS_REGION wins over
  // AWS_DEFAULT_REGION, and the S3-specific endpoint over the general one.
  env["AWS_REGION"] = "ap-south-1";
  env["AWS_ENDPOINT_URL_S3"] = "http://s3-only:9000";
  auto c = s3::resolve_settings(s3::Settings{}, lookup);
  EXPECT_EQ(c.region, "ap-south-1");
  EXPECT_EQ(c.endpoint, "http://s3-only:9000");
}

TEST(S3Request, PathAndVirtualHostStyle) {
  s3::Settings settings{"http://127.0.0.1:4569", "us-east-1", {"id", "secret", "token"}, true};
  // No HTTP client is needed here, as build only makes the signed request and sends nothing.
  s3::Client path_style(nullptr, settings);
  // A fixed time makes the result repeatable: 2 January 2024, 03:04:05 UTC must come out as
  // 20240102T030405Z.
  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + 3h + 4min + 5s;
  auto r = path_style.build("PUT", "images", "42_abc123.webp", "data", "image/webp", at);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "http://127.0.0.1:4569/images/42_abc123.webp");
  // Names are compared with their exact case. A missing header gives an empty string, which then
  // fails the comparisons below.
  auto header = [&](std::string_view name) {
    for (const auto& h : r->headers)
      if (h.name == name) return h.value;
    return std::string{};
  };
  EXPECT_EQ(header("Host"), "127.0.0.1:4569");
  EXPECT_EQ(header("x-amz-date"), "20240102T030405Z");
  EXPECT_EQ(header("x-amz-content-sha256"), s3::sha256_hex("data"));
  EXPECT_EQ(header("x-amz-security-token"), "token");
  EXPECT_NE(header("Authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;x-amz-security-token"),
            std::string::npos);

  // With no endpoint and no path style, the bucket moves into the host name. In the key the slash
  // stays a separator, the space becomes %20 and ü becomes its two UTF-8 bytes, %C3%BC.
  settings.force_path_style = false;
  settings.endpoint.clear();
  auto v = s3::Client(nullptr, settings).build("GET", "images", "a b/ü.webp", "", std::nullopt, at);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->url, "https://images.s3.us-east-1.amazonaws.com/a%20b/%C3%BC.webp");

  // An empty bucket, an empty key and empty credentials are each refused before there is a request
  // to send.
  EXPECT_FALSE(path_style.build("GET", "", "k", "", std::nullopt, at));
  EXPECT_FALSE(path_style.build("GET", "b", "", "", std::nullopt, at));
  EXPECT_FALSE(s3::Client(nullptr, s3::Settings{"http://x", "r", {}, true}).build("GET", "b", "k", "", std::nullopt, at));
}

class S3Store : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("MEETWISP_S3_ENDPOINT");
    ASSERT_TRUE(endpoint && *endpoint) << "MEETWISP_S3_ENDPOINT is not set: start scripts/services and eval its env";
    settings_ = s3::resolve_settings(s3::Settings{endpoint, "us-east-1",
                                                  {std::getenv("MEETWISP_S3_ACCESS_KEY_ID"),
                                                   std::getenv("MEETWISP_S3_SECRET_ACCESS_KEY"), std::nullopt},
                                                  true});
    http_ = std::make_shared<httpclient::Client>(rt_.executor());
  }

  // Declared first so that it is destroyed last: http_ is built on this runtime's executor and
  // must not outlive it.
  runtime::Runtime rt_{2, 1};
  s3::Settings settings_;
  std::shared_ptr<httpclient::Client> http_;
};

TEST_F(S3Store, PutThenGetKeepsBytesAndType) {
  s3::Client client(http_, settings_);
  std::string data(300'000, '\0');
  // The pattern runs through all values from 0 to 250 (i = 8 gives 248, i = 9 gives 279 % 251 =
  // 28) and repeats every 251 bytes. It includes NUL and bytes above 127, and a block lost or
  // moved at a power-of-two boundary would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  const std::string key = unique("7") + "_aB3xY9.webp";
  auto put = rt_.block_on(client.put_object("unverified-offer-images", key, data, "image/webp"));
  ASSERT_TRUE(put) << put.error().debug();
  auto got = rt_.block_on(client.get_object("unverified-offer-images", key));
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->content_type, "image/webp");
  EXPECT_TRUE(got->data == data);

  // A key with characters that need encoding.
  const std::string odd = "dir/" + unique("ä b+c");
  ASSERT_TRUE(rt_.block_on(client.put_object("unverified-offer-images", odd, "x", std::nullopt)));
  auto odd_got = rt_.block_on(client.get_object("unverified-offer-images", odd));
  ASSERT_TRUE(odd_got) << odd_got.error().debug();
  EXPECT_EQ(odd_got->data, "x");

  // Deleted, the object is gone; deleting it again is no error.
  ASSERT_TRUE(rt_.block_on(client.delete_object("unverified-offer-images", key)));
  auto gone = rt_.block_on(client.get_object("unverified-offer-images", key));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "NoSuchKey");
  auto again = rt_.block_on(client.delete_object("unverified-offer-images", key));
  EXPECT_TRUE(again) << again.error().debug();
}

TEST_F(S3Store, StoreErrorsCarryTheirCode) {
  s3::Client client(http_, settings_);
  auto missing = rt_.block_on(client.get_object("unverified-offer-images", unique("missing")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, s3::Error::Kind::status);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "NoSuchKey");

  auto no_bucket = rt_.block_on(client.put_object(unique("no-such-bucket"), "k", "x", "image/webp"));
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().code, "NoSuchBucket");
  // The text searched for is the secret with a closing quote, as it would stand at the end of a
  // quoted field in the debug output.
  EXPECT_EQ(no_bucket.error().debug().find(settings_.credentials.secret_access_key + "\""), std::string::npos);
}

TEST_F(S3Store, StoreDownIsATransportError) {
  auto settings = settings_;
  // A port that was just found free has no listener, so the connection is refused at once and no
  // time-out is involved.
  settings.endpoint = "http://127.0.0.1:" + std::to_string(test_support::free_port());
  s3::Client client(http_, settings);
  auto r = rt_.block_on(client.put_object("unverified-offer-images", "k", "x", "image/webp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, s3::Error::Kind::transport);
  // Must be an ASSERT, because the next line dereferences the nested HTTP error that tells a
  // refusal from other transport failures.
  ASSERT_TRUE(r.error().http);
  EXPECT_EQ(r.error().http->kind, httpclient::Error::Kind::refused);
}

}  // namespace
