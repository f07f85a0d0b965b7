#pragma once
// S3-compatible object-store client: PutObject, GetObject and DeleteObject over the HTTP client, signed with
// SigV4. Safe to share between any number of concurrent requests.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/httpclient/client.hpp"
#include "lib/s3/sigv4.hpp"

namespace s3 {

struct Settings {
  std::string endpoint;  // "http://127.0.0.1:9000"; empty: the public endpoint of the region
  std::string region;
  Credentials credentials;
  bool force_path_style = false;  // bucket in the path instead of the host name
  std::chrono::milliseconds timeout{30'000};
};

// Values from the configuration win; what they leave empty comes from the standard environment
// variables AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN (the token only with
// keys from the environment), AWS_REGION (then AWS_DEFAULT_REGION) and AWS_ENDPOINT_URL_S3 (then
// AWS_ENDPOINT_URL). The lookup is a parameter for the tests.
using Environment = std::function<std::optional<std::string>(const char*)>;
std::optional<std::string> process_environment(const char* name);
Settings resolve_settings(Settings from_config, const Environment& env = process_environment);

struct Error {
  enum class Kind {
    invalid,    // bucket, key or settings cannot make a request
    transport,  // no answer (see http)
    status,     // the store answered with an error
  };
  Kind kind = Kind::transport;
  int status = 0;        // HTTP status of an answer
  std::string code;      // the store's error code ("NoSuchKey"), when it sent one
  std::string message;   // never holds credentials or signatures
  std::optional<httpclient::Error> http;

  std::string text() const;   // "status 404 NoSuchKey: The specified key does not exist."
  std::string debug() const;  // S3Error { kind: Status, status: 404, code: "NoSuchKey", message: "..." }
};

template <class T>
using Result = std::expected<T, Error>;

struct Object {
  std::string content_type;
  std::string data;
};

class Client {
 public:
  Client(std::shared_ptr<const httpclient::Client> http, Settings settings);

  boost::asio::awaitable<Result<void>> put_object(std::string bucket, std::string key, std::string data,
                                                  std::optional<std::string> content_type) const;
  boost::asio::awaitable<Result<Object>> get_object(std::string bucket, std::string key) const;
  // Deleting a key that holds no object is no error (the store answers 204 either way).
  boost::asio::awaitable<Result<void>> delete_object(std::string bucket, std::string key) const;

  // Whether the bucket answers (HeadBucket), within `timeout`: the store's address, the
  // credentials and the bucket all fit.
  boost::asio::awaitable<Result<void>> head_bucket(std::string bucket, std::chrono::milliseconds timeout) const;

  const Settings& settings() const { return settings_; }

  // The signed request, before sending (for the tests). An empty key names the bucket itself
  // (HEAD only).
  Result<httpclient::Request> build(std::string_view method, std::string_view bucket, std::string_view key,
                                    std::string body, std::optional<std::string> content_type,
                                    std::chrono::system_clock::time_point at) const;

 private:
  // The signed request sent; a failure or an answer that is not a success is the error.
  boost::asio::awaitable<Result<httpclient::Response>> exchange(
      std::string_view method, std::string_view bucket, std::string_view key, std::string body,
      std::optional<std::string> content_type, std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

  std::shared_ptr<const httpclient::Client> http_;
  Settings settings_;
};

}  // namespace s3
