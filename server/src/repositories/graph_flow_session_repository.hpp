#pragma once
// Task-graph sessions kept as rows of graph_flow_sessions, so that an interrupted job resumes at
// the task where it stopped.
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pg/pool.hpp"

namespace server {

enum class ChatRole { User, Assistant, System };

struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
  std::chrono::sys_time<std::chrono::nanoseconds> timestamp;
  bool operator==(const ChatMessage&) const = default;
};

struct ChatHistory {
  std::vector<ChatMessage> messages;        // oldest first
  std::optional<std::size_t> max_messages;  // unlimited when absent
  bool operator==(const ChatHistory&) const = default;
};

// A copy of a graph context: its key-value map and its chat history.
struct GraphContextSnapshot {
  boost::json::object data;
  ChatHistory chat_history;
};

struct GraphSession {
  std::string id;
  std::string graph_id;
  std::string current_task_id;
  std::optional<std::string> status_message;
  GraphContextSnapshot context;
};

struct GraphStorageError {
  std::string message;
};

// The stored document: {"chat_history":{"max_messages":..,"messages":[..]},"data":{..}}, every
// object's members in ascending byte order of their names.
std::expected<boost::json::value, std::string> context_to_json(const GraphContextSnapshot& context);
std::expected<GraphContextSnapshot, std::string> context_from_json(const boost::json::value& document);

// UTC, RFC 3339 with "Z"; a fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

class GraphFlowSessionRepository {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  explicit GraphFlowSessionRepository(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  awaitable<std::expected<void, GraphStorageError>> graph_flow_session_save(GraphSession session) const;
  awaitable<std::expected<std::optional<GraphSession>, GraphStorageError>> graph_flow_session_get(
      std::string_view id) const;
  // Deleting an id that is not stored is no error.
  awaitable<std::expected<void, GraphStorageError>> graph_flow_session_delete(std::string_view id) const;

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace server
