// Serves the UI pages and the site root's files on a free loopback port, for the browser tests
// and the page benchmark: ui_page_server SITE_ROOT [THREADS]. Prints the port, ends on end of input.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/http/server.hpp"
#include "next/shell.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string_view content_type(const fs::path& path) {
  auto ext = path.extension().string();
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".json" || ext == ".map") return "application/json";
  return "application/octet-stream";
}

// A file under the root at the request path; no segment may leave the root.
std::optional<fs::path> file_under(const fs::path& root, std::string_view path) {
  fs::path relative = fs::path(std::string(path)).relative_path();
  for (const auto& part : relative)
    if (part == ".." || part == ".") return std::nullopt;
  fs::path full = root / relative;
  if (relative.empty() || !fs::is_regular_file(full)) return std::nullopt;
  return full;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ui_page_server SITE_ROOT [THREADS]\n";
    return 2;
  }
  server::next::ShellOptions options;
  options.site_root = argv[1];
  options.development = std::getenv("MEETWISP_UI_PRODUCTION") == nullptr;
  auto shell = server::next::UiShell::load(options);
  if (!shell) {
    std::cerr << shell.error() << "\n";
    return 1;
  }
  unsigned threads = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : 1;

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen();
  std::cout << acceptor.local_endpoint().port() << std::endl;

  auto handler = [&](http::Request& request) -> asio::awaitable<http::Response> {
    if (request.method() == http::Verb::get) {
      if (auto file = file_under(options.site_root, request.path())) {
        std::ifstream in(*file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        co_return http::text_response(http::Status::ok, std::move(text).str(), content_type(*file));
      }
    }
    co_return server::next::ui_page_response(server::next::render_ui_page(*shell, request.header(), "pk_test_local"));
  };
  asio::co_spawn(io, http::serve(acceptor, handler), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned k = 0; k < threads; ++k) pool.emplace_back([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  asio::post(io, [&] { acceptor.close(); });
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
