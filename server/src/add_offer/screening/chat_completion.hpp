#pragma once
// Questions to a chat-completions endpoint whose answer must follow a strict JSON schema. The
// checks that use it bring their messages, schema and the reading of the structured answer.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/httpclient/client.hpp"

namespace server {

struct OpenAIMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

struct PropertyType {
  std::string type;  // "boolean", "string", "number" or "null"
  std::optional<std::string> items = std::nullopt;  // the element type name
  std::optional<std::vector<PropertyType>> any_of = std::nullopt;
};

struct JsonSchemaRequest {
  std::string name;
  std::vector<std::pair<std::string, PropertyType>> properties;  // in the order the answer lists them
  std::vector<std::string> required;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<OpenAIMessage> messages;
  JsonSchemaRequest schema;
  std::optional<float> temperature;  // the key is left out when absent
};

std::string chat_completion_request_body(const ChatCompletionRequest& request);

struct ChatCompletionFailure {
  enum class Kind { transport, status, answer, no_choices, content };
  Kind kind = Kind::transport;
  std::string message;
};

// The first choice's content of a 2xx answer body, read as one JSON object (or the array of its
// field values), white space around it allowed.
std::expected<boost::json::value, ChatCompletionFailure> read_chat_completion_answer(std::string_view body);

class ChatCompletionClient {
 public:
  ChatCompletionClient(std::shared_ptr<const httpclient::Client> http, std::string base_url, std::string api_key,
                       std::string model, std::chrono::milliseconds timeout);

  const std::string& model() const { return model_; }
  // "{base_url without trailing slashes}/v1/chat/completions"
  std::string endpoint() const;
  // One request, never repeated.
  boost::asio::awaitable<std::expected<boost::json::value, ChatCompletionFailure>> complete(
      const ChatCompletionRequest& request) const;

 private:
  std::shared_ptr<const httpclient::Client> http_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::chrono::milliseconds timeout_;
};

}  // namespace server
