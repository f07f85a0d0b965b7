#pragma once
// The UI page routes of the UI listener, drawn by the document shell.
#include <memory>

#include "next/shell.hpp"
#include "next/ui_listener.hpp"

namespace server::next {

// Every path of the UI's route tree, each rendered from its prerendered starting state; the
// listener's fallback renders the not-found page through the same function.
UiPages ui_pages(std::shared_ptr<const UiShell> shell);

// The shell options of the UI options (and MEETWISP_CDN_BASE, MEETWISP_CLERK_FRONTEND).
std::expected<ShellOptions, std::string> shell_options(const UiOptions& options, const GetEnv& env = {});

}  // namespace server::next
