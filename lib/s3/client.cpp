/*
 * Turns object-store operations into signed HTTP requests and their answers into values or errors.
 * Each operation goes through exchange, which has build check the input and sign, sends the
 * result, and sorts failures into three kinds: refused before sending, no usable answer, or an
 * error status. Settings are fixed at construction, so environment values must be resolved before
 * the client is made.
 */
#include "lib/s3/client.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace s3 {
namespace {

std::string_view kind_name(Error::Kind k) {
  switch (k) {
    case Error::Kind::invalid: return "Invalid";
    case Error::Kind::transport: return "Transport";
    case Error::Kind::status: return "Status";
  }
  return "Transport";
}

// Escapes quotes and backslashes, so a"b becomes "a\"b"; other characters, line breaks included,
// pass unchanged.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The text between <Tag> and </Tag> of an XML error document; empty when absent.
std::string xml_element(std::string_view xml, std::string_view tag) {
  // A plain text search for the first match: tags with attributes are not found and entities stay
  // encoded. In <Code>NoSuchKey</Code> the text starts at 6 and the closing tag at 15, giving 9
  // characters.
  const std::string open = fmt::format("<{}>", tag), close = fmt::format("</{}>", tag);
  auto a = xml.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  auto b = xml.find(close, a);
  if (b == std::string_view::npos) return {};
  return std::string(xml.substr(a, b - a));
}

Error status_error(const httpclient::Response& r) {
  Error e;
  e.kind = Error::Kind::status;
  e.status = r.status;
  e.code = xml_element(r.body, "Code");
  e.message = xml_element(r.body, "Message");
  // Answers to HEAD carry no body, so their message comes from the status alone.
  if (e.message.empty()) e.message = fmt::format("answer status {}", r.status);
  return e;
}

Error invalid(std::string message) {
  Error e;
  e.kind = Error::Kind::invalid;
  e.message = std::move(message);
  return e;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as unset, which lets resolve_settings go on to the next name.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Settings resolve_settings(Settings s, const Environment& env) {
  // The keys are taken as a pair: if the configuration gives just one, the environment is not
  // asked and build later refuses the request. The token is replaced together with the keys, even
  // by none, because a session token is valid only with the keys it was issued for.
  if (s.credentials.access_key_id.empty() && s.credentials.secret_access_key.empty()) {
    s.credentials.access_key_id = env("AWS_ACCESS_KEY_ID").value_or("");
    s.credentials.secret_access_key = env("AWS_SECRET_ACCESS_KEY").value_or("");
    s.credentials.session_token = env("AWS_SESSION_TOKEN");
  }
  if (s.region.empty()) s.region = env("AWS_REGION").value_or(env("AWS_DEFAULT_REGION").value_or(""));
  if (s.endpoint.empty()) s.endpoint = env("AWS_ENDPOINT_URL_S3").value_or(env("AWS_ENDPOINT_URL").value_or(""));
  return s;
}

std::string Error::text() const {
  switch (kind) {
    case Kind::status:
      return code.empty() ? fmt::format("status {}: {}", status, message)
                          : fmt::format("status {} {}: {}", status, code, message);
    // The HTTP client's own error says more than the copied message, so it is preferred when
    // present.
    case Kind::transport: return http ? http->text() : message;
    case Kind::invalid: return message;
  }
  return message;
}

std::string Error::debug() const {
  return fmt::format("S3Error {{ kind: {}, status: {}, code: {}, message: {} }}", kind_name(kind), status, quoted(code),
                     quoted(kind == Kind::transport && http ? http->text() : message));
}

Client::Client(std::shared_ptr<const httpclient::Client> http, Settings settings)
    : http_(std::move(http)), settings_(std::move(settings)) {}

// Sends nothing and reads no clock: the caller passes the time, so a test can fix it. Bad input
// comes back as an invalid error, in the order of the checks below.
Result<httpclient::Request> Client::build(std::string_view method, std::string_view bucket, std::string_view key,
                                          std::string body, std::optional<std::string> content_type,
                                          std::chrono::system_clock::time_point at) const {
  // With the bucket in the path, a slash in its name would move part of the name into the key.
  if (bucket.empty() || bucket.find('/') != std::string_view::npos) return std::unexpected(invalid("invalid bucket name"));
  // Without a key the path names the bucket itself, so a DELETE with an empty key would be aimed
  // at the whole bucket.
  if (key.empty() && method != "HEAD") return std::unexpected(invalid("empty object key"));
  if (settings_.region.empty()) return std::unexpected(invalid("no region configured"));
  if (settings_.credentials.access_key_id.empty() || settings_.credentials.secret_access_key.empty())
    return std::unexpected(invalid("no credentials configured"));

  const std::string endpoint =
      settings_.endpoint.empty() ? fmt::format("https://s3.{}.amazonaws.com", settings_.region) : settings_.endpoint;
  auto url = boost::urls::parse_uri(endpoint);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->encoded_host().empty())
    return std::unexpected(invalid("invalid endpoint URL"));
  std::string host(url->encoded_host());
  // Bucket "photos" on host "s3.eu-west-1.amazonaws.com" becomes
  // "photos.s3.eu-west-1.amazonaws.com"; with path style the host stays as it is.
  if (!settings_.force_path_style) host = std::string(bucket) + "." + host;
  // Used for both the signed Host header and the URL, since a signature over a different host or
  // port would not match. An endpoint on port 9000 keeps ":9000" in both.
  const std::string host_header = url->has_port() ? host + ":" + std::string(url->port()) : host;
  // Trailing slashes are cut because the path formats below add their own: "/store/" becomes
  // "/store" and "/" becomes empty.
  std::string prefix(url->encoded_path());
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  SignedRequest signed_request;
  signed_request.method = std::string(method);
  // For bucket "photos", key "a b.txt" and no prefix, path style gives "/photos/a b.txt" and host
  // style "/a b.txt". Without a key they give "/photos" and "/". The key is still unencoded here;
  // the URL below gets the encoded form.
  signed_request.path = key.empty() ? (settings_.force_path_style ? fmt::format("{}/{}", prefix, bucket) : prefix + "/")
                        : settings_.force_path_style ? fmt::format("{}/{}/{}", prefix, bucket, key)
                                                     : fmt::format("{}/{}", prefix, key);
  // One timestamp serves both the x-amz-date header and the signature, which have to agree.
  const std::string date = amz_date(at);
  // Must come before the body is moved into the request.
  signed_request.payload_hash = sha256_hex(body);
  signed_request.headers = {{"Host", host_header},
                            {"x-amz-content-sha256", signed_request.payload_hash},
                            {"x-amz-date", date}};
  // Optional headers are added before authorization is computed, so that it receives the same set
  // that is sent.
  if (content_type) signed_request.headers.push_back({"Content-Type", *content_type});
  if (settings_.credentials.session_token)
    signed_request.headers.push_back({"x-amz-security-token", *settings_.credentials.session_token});

  httpclient::Request request;
  request.method = signed_request.method;
  request.url = fmt::format("{}://{}{}", url->scheme(), host_header, uri_encode(signed_request.path, true));
  request.headers = signed_request.headers;
  // Authorization joins the request's copy alone, as it is computed from the other headers.
  request.headers.push_back(
      {"Authorization", authorization(signed_request, {settings_.region, "s3"}, settings_.credentials, date)});
  request.body = std::move(body);
  request.timeout = settings_.timeout;
  return request;
}

// The views must stay valid until this coroutine ends. The operations below pass literals or
// strings held in their own frames, which live on while they await it.
boost::asio::awaitable<Result<httpclient::Response>> Client::exchange(
    std::string_view method, std::string_view bucket, std::string_view key, std::string body,
    std::optional<std::string> content_type, std::optional<std::chrono::milliseconds> timeout) const {
  auto request = build(method, bucket, key, std::move(body), std::move(content_type), std::chrono::system_clock::now());
  if (!request) co_return std::unexpected(request.error());
  // Replaces the configured timeout for this call alone.
  if (timeout) request->timeout = *timeout;
  auto answer = co_await http_->send(std::move(*request));
  // Keeps the whole HTTP error beside its status and message, so that text and debug can print it.
  if (!answer) co_return std::unexpected(Error{Error::Kind::transport, answer.error().status, {}, answer.error().message, answer.error()});
  if (!answer->success()) co_return std::unexpected(status_error(*answer));
  co_return std::move(*answer);
}

// The strings are taken by value because the coroutine runs on after the caller's arguments may be
// gone.
boost::asio::awaitable<Result<void>> Client::put_object(std::string bucket, std::string key, std::string data,
                                                        std::optional<std::string> content_type) const {
  auto answer = co_await exchange("PUT", bucket, key, std::move(data), std::move(content_type));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Client::head_bucket(std::string bucket, std::chrono::milliseconds timeout) const {
  // The empty key makes this a request for the bucket itself, which build allows for HEAD.
  auto answer = co_await exchange("HEAD", bucket, {}, {}, std::nullopt, timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> Client::delete_object(std::string bucket, std::string key) const {
  auto answer = co_await exchange("DELETE", bucket, key, {}, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<Object>> Client::get_object(std::string bucket, std::string key) const {
  auto answer = co_await exchange("GET", bucket, key, {}, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  Object object;
  // An answer without the header leaves content_type empty and is not an error.
  if (const std::string* type = answer->header("Content-Type")) object.content_type = *type;
  // Moves the body out rather than copying it, as objects may be large.
  object.data = std::move(answer->body);
  co_return object;
}

}  // namespace s3
