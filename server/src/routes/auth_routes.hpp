#pragma once
// Mounts the sign-in pages, the user layers and the admin area in the page route table.
#include <memory>
#include <string>

#include "lib/runtime/blocking.hpp"
#include "routes/page_router.hpp"

namespace server {

// Sets the handlers and layers of the sign-in-aware, signed-in and admin groups. The Argon2 check
// of the admin sign-in runs on `blocking`. The provider's script and the admin libraries come from
// the addresses of the state's configuration.
void add_auth_routes(PageRoutes& routes, std::shared_ptr<runtime::BlockingPool> blocking);

}  // namespace server
