#pragma once
// Mounts the sign-in pages, the user layers and the admin area in the page route table.
#include <memory>
#include <string>

#include "lib/runtime/blocking.hpp"
#include "routes/page_router.hpp"

namespace server {

// Where the admin layout's pinned browser libraries are served from ("{base}/{package}@{version}/{file}").
inline constexpr std::string_view default_library_base = "https://unpkg.com";

// Sets the handlers and layers of the sign-in-aware, signed-in and admin groups. The Argon2 check
// of the admin sign-in runs on `blocking`.
void add_auth_routes(PageRoutes& routes, std::shared_ptr<runtime::BlockingPool> blocking,
                     std::string library_base = std::string(default_library_base));

}  // namespace server
