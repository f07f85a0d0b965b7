#pragma once
// The addresses of the hosted pieces the htmx pages load, built at start-up with the rest of the
// state (ServerAppState::shell_assets) and read by the page shell.
#include <string>

#include "config/app_config.hpp"

namespace server {

struct ShellAssets {
  std::string sign_in_widget = std::string(default_browser_script_url);  // clerk_config.browser_script_url
  std::string logo = "https://placehold.co/100x50/19330a/fff.png";
};

inline ShellAssets shell_assets_from(const AppConfig& config) {
  ShellAssets assets;
  assets.sign_in_widget = config.clerk_config.browser_script_url;
  return assets;
}

}  // namespace server
