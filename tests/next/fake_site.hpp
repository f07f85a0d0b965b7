/*
 * Writes a complete small site tree into the temp folder when a Site is created and deletes it
 * when the Site goes. Tests pass options() to the shell loader, often after changing or removing a
 * file under root. The path is made of the pid and the running test's name, so a Site needs a
 * running test, and two alive at once in one test would share a folder.
 */
#pragma once
// A site root of the test's own with every file the UI shell loads: each fragment's body names
// its language and state.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "next/shell.hpp"

namespace ui_test {

inline void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of this statement, so a loader called next sees the
  // full text.
  std::ofstream(path, std::ios::binary) << text;
}

struct Site {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("meetwisp-shell-" + std::to_string(::getpid()) + "-" +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  Site() {
    std::filesystem::remove_all(root);
    write(root / "pkg/vorlan.dev.js", "");
    write(root / "pkg/vorlan.js", "");
    write(root / "pkg/vorlan.css", "");
    write(root / "pkg/hydration-script.html", "<script>HY</script>");
    // The shell tests pin the SHA-256 of these two texts, so changing them breaks the expected
    // integrity values.
    write(root / "leaflet@1.9.4/dist/leaflet.css", "css");
    write(root / "leaflet@1.9.4/dist/leaflet.js", "js");
    write(root / "stub/npm/@clerk/clerk-js@5.128.0/dist/clerk.browser.js", "");
    std::string preload;
    for (const auto& l : server::next::SUPPORTED_LANGUAGES) {
      for (auto state : server::next::UI_STATES) {
        auto base = root / "pkg/fragments" / l.code / std::string(state);
        write(base.string() + ".head.html", "<title>" + std::string(state) + "</title>");
        write(base.string() + ".body.html", "<p>" + std::string(l.code) + " " + std::string(state) + "</p>");
        // One line per script, language and state, for example "vorlan.dev.js es post-2
        // lang-es.dev.js post.js step-2.js".
        for (std::string script : {"vorlan.js", "vorlan.dev.js"})
          preload += script + " " + std::string(l.code) + " " + std::string(state) + " lang-" + std::string(l.code) +
                     (script == "vorlan.js" ? ".js" : ".dev.js") + (state == "post-2" ? " post.js step-2.js" : "") +
                     "\n";
      }
    }
    write(root / "pkg/preload.txt", preload);
  }
  ~Site() { std::filesystem::remove_all(root); }
  server::next::ShellOptions options() const {
    server::next::ShellOptions o;
    o.site_root = root;
    return o;
  }
};

}  // namespace ui_test
