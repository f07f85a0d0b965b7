#pragma once
// The UI listener: the health check, the nine server functions with their per-call context, the
// UI page routes and a fallback that serves the files under the site root. None of the page
// listener's layers run here.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/contracts/app_state.hpp"
#include "common/contracts/context.hpp"
#include "lib/http/router.hpp"
#include "lib/pg/pool.hpp"
#include "state/object_store_check.hpp"

#include <nats/nats.h>

namespace server::next {

using server::ObjectStoreCheck;

// The site options, read from the environment (MEETWISP_UI_*), each with its default.
struct UiOptions {
  static constexpr std::string_view context_type_name = "server::next::UiOptions";
  enum class Environment { development, production };

  std::string output_name = "vorlan";       // MEETWISP_UI_OUTPUT_NAME; not empty
  std::string site_root = "target/site";    // MEETWISP_UI_SITE_ROOT
  std::string site_pkg_dir = "pkg";         // MEETWISP_UI_SITE_PKG_DIR
  Environment env = Environment::development;  // MEETWISP_UI_ENV: dev, development, prod, production
  boost::asio::ip::tcp::endpoint site_addr{boost::asio::ip::make_address("127.0.0.1"), 3000};  // MEETWISP_UI_SITE_ADDR
  std::uint32_t reload_port = 3001;         // MEETWISP_UI_RELOAD_PORT
  std::optional<std::uint32_t> reload_external_port;  // MEETWISP_UI_RELOAD_EXTERNAL_PORT
  std::string reload_ws_protocol = "ws";    // MEETWISP_UI_RELOAD_WS_PROTOCOL: ws or wss
  std::string not_found_path = "/404";      // MEETWISP_UI_NOT_FOUND_PATH
  std::string hash_file_name = "hash.txt";  // MEETWISP_UI_HASH_FILE_NAME
  bool hash_files = false;                  // MEETWISP_UI_HASH_FILES: true or false
};

// Reads the options through `lookup` (the process environment when not given); the first value
// that cannot be read fails with its variable and the reason.
std::expected<UiOptions, std::string> read_ui_options(
    const std::function<std::optional<std::string>(std::string_view)>& lookup = {});

// The state of the UI router, copied into the context of every request.
struct UiRouterState {
  static constexpr std::string_view context_type_name = "server::next::UiRouterState";
  common::contracts::app_state::AppState app_state;
  std::shared_ptr<const UiOptions> options;
  // The page listener's client-IP header: a call's client is counted by it here too.
  std::string client_ip_header;
};

// The UI's page routes (GET), set by the UI shell: `render` draws the page of a request's path, or
// the not-found view when no route takes it. Without it an unmatched path answers a plain 404.
struct UiPages {
  using Render = std::function<boost::asio::awaitable<http::Response>(http::Request&, common::contracts::Context&)>;
  std::vector<std::string> paths;
  Render render;
};

// GET "/health": 200 with no body when the NATS connection is not known to be down, "SELECT 1"
// on a pooled connection finishes within 1 second and the object store's buckets answer (within
// the same second, the answer reused for a few seconds); else 503 with a plain-text body that
// names what is down ("down: nats", "down: postgres", "down: object store", "down: nats, postgres,
// object store"). Nothing logged. What is not given is not asked.
boost::asio::awaitable<http::Response> health_check(const std::shared_ptr<pg::Pool>& pool,
                                                    const std::shared_ptr<natsConnection>& nats = {},
                                                    const std::shared_ptr<ObjectStoreCheck>& store = {});

// "/health", every registered server function, the UI page renderer (when set) and the fallback.
http::Router build_ui_router(UiRouterState state, std::shared_ptr<pg::Pool> pool, UiPages pages = {},
                             std::shared_ptr<natsConnection> nats = {}, std::shared_ptr<ObjectStoreCheck> store = {});

}  // namespace server::next
