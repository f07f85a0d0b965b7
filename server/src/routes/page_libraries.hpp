#pragma once
// The browser libraries of the htmx pages, each pinned to the exact file its digest was taken
// from, and their script and stylesheet elements.
#include <string>
#include <string_view>

namespace server {

// A browser library pinned to the exact file its digest was taken from, served under a base address.
struct PinnedLibrary {
  std::string_view path;  // "/{package}@{version}/{file}"
  std::string_view integrity;
};

// The libraries of the htmx pages; scripts/setup installs the same files from npm.
namespace page_libraries {
inline constexpr PinnedLibrary htmx{"/htmx.org@2.0.4/dist/htmx.min.js",
                                    "sha384-HGfztofotfshcF7+8n44JQL2oJmowVChPTg48S+jvZoztPfvwD79OC/LTtG6dMp+"};
inline constexpr PinnedLibrary htmx_response_targets{
    "/htmx-ext-response-targets@2.0.2/response-targets.js",
    "sha384-NtTh9TBZ2X/pFpfsVvQOjSsYWmjmqG6h5ioQWVAe2/j3AuTHRmfqvoqp+iOed+I0"};
inline constexpr PinnedLibrary alpine_collapse{"/@alpinejs/collapse@3.17.5/dist/cdn.min.js",
                                               "sha384-NArNwzWsUSF+kY2lgW4YriEkjLqi+J+za6HrENUn/3nZqkBnWbxV22kCJEK5Uu6n"};
inline constexpr PinnedLibrary alpine{"/alpinejs@3.17.6/dist/cdn.min.js",
                                      "sha384-xIMl+lkjsDN8G/RIDBscY4bn6EwDgUiYfxXAt02gtaARqjJCvekwd9j1fMnY6n5x"};
inline constexpr PinnedLibrary leaflet_css{"/leaflet@1.7.1/dist/leaflet.css",
                                           "sha384-VzLXTJGPSyTLX6d96AxgkKvE/LRb7ECGyTxuwtpjHnVWVZs2gp5RDjeM/tgBnVdM"};
inline constexpr PinnedLibrary leaflet_js{"/leaflet@1.7.1/dist/leaflet.js",
                                          "sha384-RFZC58YeKApoNsIbBxf4z6JJXmh+geBSgkCQXFyh+4tiFSJmJBt+2FbjxW7Ar16M"};
inline constexpr PinnedLibrary cropper_css{"/cropperjs@1.6.2/dist/cropper.min.css",
                                           "sha384-6LFfkTKLRlzFtgx8xsWyBdKGpcMMQTkv+dB7rAbugeJAu1Ym2q1Aji1cjHBG12Xh"};
inline constexpr PinnedLibrary cropper_js{"/cropperjs@1.6.2/dist/cropper.min.js",
                                          "sha384-jrOgQzBlDeUNdmQn3rUt/PZD+pdcRBdWd/HWRqRo+n2OR2QtGyjSaJC0GiCeH+ir"};
}  // namespace page_libraries

// <script [defer="true" ]src=".." integrity=".." crossorigin="anonymous"></script>
void pinned_script(std::string& out, std::string_view base, const PinnedLibrary& library, bool defer);
// <link rel="stylesheet" href=".." integrity=".." crossorigin="anonymous">
void pinned_stylesheet(std::string& out, std::string_view base, const PinnedLibrary& library);

}  // namespace server
