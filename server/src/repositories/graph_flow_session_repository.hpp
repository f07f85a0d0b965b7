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
#include "lib/taskgraph/taskgraph.hpp"

namespace server {

// The runner's session record; this repository is its storage.
using ChatRole = taskgraph::ChatRole;
using ChatMessage = taskgraph::ChatMessage;
using ChatHistory = taskgraph::ChatHistory;
using GraphContextSnapshot = taskgraph::ContextSnapshot;
using GraphSession = taskgraph::Session;
using GraphStorageError = taskgraph::StorageError;

// The stored document: {"chat_history":{"max_messages":..,"messages":[..]},"data":{..}}, every
// object's members in ascending byte order of their names.
std::expected<boost::json::value, std::string> context_to_json(const GraphContextSnapshot& context);
std::expected<GraphContextSnapshot, std::string> context_from_json(const boost::json::value& document);

// UTC, RFC 3339 with "Z"; a fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> parse_rfc3339(std::string_view text);

class GraphFlowSessionRepository final : public taskgraph::SessionStorage {
 public:
  template <class T>
  using awaitable = boost::asio::awaitable<T>;

  explicit GraphFlowSessionRepository(std::shared_ptr<pg::Pool> pool);

  awaitable<std::expected<void, GraphStorageError>> graph_flow_session_save(GraphSession session) const;
  awaitable<std::expected<std::optional<GraphSession>, GraphStorageError>> graph_flow_session_get(
      std::string_view id) const;
  // Deleting an id that is not stored is no error.
  awaitable<std::expected<void, GraphStorageError>> graph_flow_session_delete(std::string_view id) const;

  awaitable<std::expected<void, GraphStorageError>> save(GraphSession session) const override {
    return graph_flow_session_save(std::move(session));
  }
  awaitable<std::expected<std::optional<GraphSession>, GraphStorageError>> get(std::string_view id) const override {
    return graph_flow_session_get(id);
  }
  awaitable<std::expected<void, GraphStorageError>> remove(std::string_view id) const override {
    return graph_flow_session_delete(id);
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace server
