#pragma once
// The UI page routes of the UI listener, drawn by the document shell.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/records.hpp"

#include "next/shell.hpp"
#include "next/ui_listener.hpp"

namespace server::next {

// Where the client of a request is (the page listener's IP-location rule); none when not known.
using LocateClient = std::function<boost::asio::awaitable<std::optional<common::GeoPoint>>(const http::Request&)>;

// Every path of the UI's route tree, each rendered from its prerendered starting state; the
// listener's fallback renders the not-found page through the same function. The post-creation
// page asks `locate` for the client's place, where its map opens without a chosen point.
UiPages ui_pages(std::shared_ptr<const UiShell> shell, LocateClient locate = {});

// The stored draft of the request's add-offer session, with its hobby named in `lang` and its
// point as a location without address; none without a draft or when the draft cannot be read.
boost::asio::awaitable<common::PostPageData> load_post_creation_data(common::contracts::Context& context, std::string lang);

// The post-creation page's values as JSON: the loaded draft, the location resolver's value and the
// client's place.
boost::asio::awaitable<std::string> post_creation_resources(common::contracts::Context& context, std::string lang,
                                                            std::optional<common::GeoPoint> client_place = std::nullopt);

// The shell options of the UI options (and MEETWISP_CDN_BASE, MEETWISP_CLERK_FRONTEND).
std::expected<ShellOptions, std::string> shell_options(const UiOptions& options, const GetEnv& env = {});

}  // namespace server::next
