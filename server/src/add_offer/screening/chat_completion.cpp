/*
 * Asks a chat-completions endpoint a question and returns the JSON value the model wrote. The
 * request body is assembled as text, with write_json quoting each caller-supplied string, and sent
 * once by complete. The answer is then parsed twice: first the service's envelope, then the text
 * content of the first choice, which is itself JSON. Each stage fails with its own Kind, so a
 * caller can tell a connection problem from a bad envelope or from unusable model output.
 */
#include "add_offer/screening/chat_completion.hpp"

#include <fmt/format.h>

#include <cmath>

#include "add_offer/screening/outside_service.hpp"
#include "common/json.hpp"
#include "lib/http/status_text.hpp"

namespace server {
namespace {
// Calls itself for the anyOf alternatives, so these may nest. The type is written even when anyOf
// follows. An array of strings comes out as {"type":"array","items":{"type":"string"}}.
void write_property(std::string& out, const PropertyType& p) {
  out += R"({"type":)";
  common::write_json(out, p.type);
  if (p.items) {
    out += R"(,"items":{"type":)";
    common::write_json(out, *p.items);
    out += "}";
  }
  if (p.any_of) {
    out += R"(,"anyOf":[)";
    for (std::size_t i = 0; i < p.any_of->size(); ++i) {
      if (i) out += ",";
      write_property(out, (*p.any_of)[i]);
    }
    out += "]";
  }
  out += "}";
}

ChatCompletionFailure failure(ChatCompletionFailure::Kind kind, std::string message) { return {kind, std::move(message)}; }
}  // namespace

std::string chat_completion_request_body(const ChatCompletionRequest& r) {
  std::string out = R"({"model":)";
  common::write_json(out, r.model);
  out += R"(,"messages":[)";
  for (std::size_t i = 0; i < r.messages.size(); ++i) {
    out += i ? R"(,{"role":)" : R"({"role":)";
    common::write_json(out, r.messages[i].role);
    out += R"(,"content":)";
    common::write_json(out, r.messages[i].content);
    out += "}";
  }
  out += R"(],"response_format":{"type":"json_schema","json_schema":{"name":)";
  common::write_json(out, r.schema.name);
  out += R"(,"strict":true,"schema":{"type":"object","properties":{)";
  // Properties are a vector of pairs, not a map, so they reach the model in the order the caller
  // chose.
  for (std::size_t i = 0; i < r.schema.properties.size(); ++i) {
    if (i) out += ",";
    common::write_json(out, r.schema.properties[i].first);
    out += ":";
    write_property(out, r.schema.properties[i].second);
  }
  // The list is written as given and is not compared with the properties, so the caller must keep
  // the two in step.
  out += R"(},"required":)";
  common::write_json(out, r.schema.required);
  out += R"(,"additionalProperties":false}}})";
  if (r.temperature) {
    out += R"(,"temperature":)";
    // The shortest text that reads back as the same float: 0.1, not 0.100000001490116.
    out += std::isfinite(*r.temperature) ? fmt::format("{}", *r.temperature) : "null";
  }
  return out + "}";
}

// Unwraps choices, message and content step by step, and the first member that is missing or has
// the wrong type ends the reading with Kind answer.
std::expected<boost::json::value, ChatCompletionFailure> read_chat_completion_answer(std::string_view body) {
  using namespace screening;
  using K = ChatCompletionFailure::Kind;
  auto answer_error = [](std::string m) { return std::unexpected(failure(K::answer, std::move(m))); };
  auto doc = read_answer(body);
  if (!doc) return answer_error(doc.error());
  auto top = as_object(*doc, "answer");
  if (!top) return answer_error(top.error());
  auto choices_member = required(**top, "choices");
  if (!choices_member) return answer_error(choices_member.error());
  auto choices = as_array(**choices_member, "choices");
  if (!choices) return answer_error(choices.error());
  std::optional<std::string> first;
  // Every choice is checked, not just the one used: a malformed second choice fails the whole
  // answer even when the first is good.
  for (const auto& choice : **choices) {
    auto c = as_object(choice, "choices[]");
    if (!c) return answer_error(c.error());
    auto message = required(**c, "message");
    if (!message) return answer_error(message.error());
    auto m = as_object(**message, "message");
    if (!m) return answer_error(m.error());
    auto content = required(**m, "content");
    if (!content) return answer_error(content.error());
    auto text = as_string(**content, "content");
    if (!text) return answer_error(text.error());
    if (!first) first = std::move(*text);
  }
  // Reached with an empty choices array, which is well formed and so gets its own Kind.
  if (!first) return std::unexpected(failure(K::no_choices, "no choices in the answer"));
  // From here on a failure is about what the model wrote, not about the service's envelope, hence
  // Kind content.
  auto structured = read_answer(*first);
  if (!structured) return std::unexpected(failure(K::content, structured.error()));
  // A bare string, number, boolean or null is valid JSON but cannot carry the schema's fields. An
  // array passes and is left for the caller to interpret.
  if (!structured->is_object() && !structured->is_array())
    return std::unexpected(failure(K::content, "the content is not a JSON object"));
  return std::move(*structured);
}

ChatCompletionClient::ChatCompletionClient(std::shared_ptr<const httpclient::Client> http, std::string base_url,
                                           std::string api_key, std::string model, std::chrono::milliseconds timeout)
    : http_(std::move(http)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      model_(std::move(model)),
      timeout_(timeout) {}

std::string ChatCompletionClient::endpoint() const {
  // Trailing slashes are cut first, so a base URL ending in "/" does not produce "//v1".
  return screening::without_trailing_slashes(base_url_) + "/v1/chat/completions";
}

boost::asio::awaitable<std::expected<boost::json::value, ChatCompletionFailure>> ChatCompletionClient::complete(
    const ChatCompletionRequest& request) const {
  using K = ChatCompletionFailure::Kind;
  httpclient::Request r;
  r.method = "POST";
  r.url = endpoint();
  r.headers = {{"Authorization", "Bearer " + api_key_}, {"Content-Type", "application/json"}};
  r.body = chat_completion_request_body(request);
  r.timeout = timeout_;
  auto answer = co_await http_->send(std::move(r));
  // The order of these checks sorts the failures. A refused status comes first and keeps the
  // service's body in the message. A body that failed to arrive counts as a bad answer and must be
  // tested before the general case, or it would be reported as a transport failure.
  if (auto failed = httpclient::status_failure(answer))
    co_return std::unexpected(failure(K::status, fmt::format("OpenAI API error: status={} body={}",
                                                             http::status_text(failed->status), failed->body_or(""))));
  if (!answer && httpclient::body_failed(answer.error()))
    co_return std::unexpected(failure(K::answer, answer.error().text()));
  if (!answer) co_return std::unexpected(failure(K::transport, answer.error().text()));
  co_return read_chat_completion_answer(answer->body);
}

}  // namespace server
