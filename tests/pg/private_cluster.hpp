#pragma once
// A PostgreSQL cluster of one test's own, on a free port, that the test can stop and start
// again, so that tests running beside it keep their server.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <stdexcept>
#include <string>

#include "lib/pg/connection.hpp"
#include "tests/support/ports.hpp"

namespace pgtest {

inline constexpr const char* pgbin = "/usr/lib/postgresql/15/bin";


class PrivateCluster {
 public:
  PrivateCluster() {
    char tmpl[] = "/tmp/mw-pgrel-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = test_support::free_port();
    if (::getuid() == 0) sh(fmt::format("chown postgres:postgres {}", dir_));
    as_pg(fmt::format("{}/initdb -D {}/data -U postgres -A trust --no-sync -E UTF8 --locale=C.UTF-8 >{}/initdb.log 2>&1",
                      pgbin, dir_, dir_));
    start();
  }
  ~PrivateCluster() {
    stop("fast");
    std::filesystem::remove_all(dir_);
  }
  void start() {
    as_pg(fmt::format("{}/pg_ctl -D {}/data -l {}/pg.log -w -t 30 -o \"-p {} -k {} -c listen_addresses=127.0.0.1 "
                      "-c fsync=off\" start >/dev/null",
                      pgbin, dir_, dir_, port_, dir_));
  }
  // "immediate" ends every server process at once, as a crash would.
  void stop(const char* mode = "immediate") {
    as_pg(fmt::format("{}/pg_ctl -D {}/data -m {} -w stop >/dev/null 2>&1 || true", pgbin, dir_, mode));
  }
  pg::ConnectOptions options(std::string db) const {
    pg::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = static_cast<std::uint16_t>(port_);
    o.user = "postgres";
    o.dbname = std::move(db);
    o.tls = false;
    o.connect_timeout = std::chrono::seconds(5);
    return o;
  }

 private:
  static void sh(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  static void as_pg(const std::string& cmd) {
    sh(::getuid() == 0 ? "runuser -u postgres -- sh -c '" + cmd + "'" : cmd);
  }
  std::string dir_;
  int port_;
};

}  // namespace pgtest
