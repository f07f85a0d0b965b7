#pragma once
// What a graph session is made of, as its storage keeps it.
#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace taskgraph {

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
struct ContextSnapshot {
  boost::json::object data;
  ChatHistory chat_history;
};

struct Session {
  std::string id;
  std::string graph_id;
  std::string current_task_id;
  std::optional<std::string> status_message;
  ContextSnapshot context;
};

}  // namespace taskgraph
