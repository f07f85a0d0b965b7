#pragma once
// Mounts the admin area in the page route table.
#include <memory>

#include "lib/runtime/blocking.hpp"
#include "routes/page_router.hpp"

namespace server::admin {

// Sets the admin home page behind require_admin_session and the admin sign-in page and form. The
// Argon2 check of the sign-in runs on `blocking`; the admin libraries come from the addresses of
// the state's configuration.
void add_admin_routes(PageRoutes& routes, std::shared_ptr<runtime::BlockingPool> blocking);

}  // namespace server::admin
