/*
 * Declares the session delete, returned bound but not yet run.
 */
#pragma once
#include <string_view>

#include "queries/bound.hpp"

namespace queries {

BoundExecute delete_graph_flow_session(pg::Client& client, std::string_view id);

}  // namespace queries
