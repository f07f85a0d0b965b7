#pragma once
// Mounts the sign-in pages and the user layers in the page route table.
#include "routes/page_router.hpp"

namespace server {

// Sets the handlers and layers of the sign-in-aware and signed-in groups. The provider's script
// comes from the address of the state's configuration.
void add_auth_routes(PageRoutes& routes);

}  // namespace server
