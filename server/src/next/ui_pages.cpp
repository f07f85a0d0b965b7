#include "next/ui_pages.hpp"

#include <cstdlib>

#include "common/contracts/app_state.hpp"

namespace server::next {

UiPages ui_pages(std::shared_ptr<const UiShell> shell) {
  UiPages pages;
  for (std::string_view route : UI_ROUTES) {
    std::string path(route);
    if (auto at = path.find(":lang"); at != std::string::npos) path.replace(at, 5, "{lang}");
    pages.paths.push_back(std::move(path));
  }
  pages.render = [shell](http::Request& request,
                         common::contracts::Context& context) -> boost::asio::awaitable<http::Response> {
    const auto& app = context.expect<common::contracts::app_state::AppState>();
    co_return ui_page_response(render_ui_page(*shell, request.header(), app.publishable_key));
  };
  return pages;
}

std::expected<ShellOptions, std::string> shell_options(const UiOptions& options, const GetEnv& env) {
  GetEnv lookup = env ? env : GetEnv([](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  });
  return shell_options_from_env(lookup, options.env == UiOptions::Environment::development, options.site_root,
                                options.site_pkg_dir);
}

}  // namespace server::next
