/*
 * Binds the session id to the delete statement; nothing runs until execute() is awaited.
 */
#include "queries/deletes.hpp"

#include "queries/statements.hpp"

namespace queries {

BoundExecute delete_graph_flow_session(pg::Client& client, std::string_view id) {
  return BoundExecute(client, text::delete_graph_flow_session, {id});
}

}  // namespace queries
