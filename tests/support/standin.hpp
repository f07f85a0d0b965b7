#pragma once
// One case of the hosted-service stand-in (tools/standin/server.js): a name of its own under
// which a test programs answers and reads the requests received, apart from tests running beside it.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/httpclient/client.hpp"
#include "lib/runtime/runtime.hpp"

namespace test_support {

class StandInCase {
 public:
  // Empty root when MEETWISP_STANDIN_URL is not set (scripts/services env sets it).
  explicit StandInCase(std::string_view prefix) {
    const char* url = std::getenv("MEETWISP_STANDIN_URL");
    if (url) root_ = url;
    static std::atomic<int> next{0};
    id_ = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  }

  bool available() const { return !root_.empty(); }
  const std::string& id() const { return id_; }
  const std::string& root() const { return root_; }
  // The service's address as this case sees it: {root}/case/{id}/{service}.
  std::string base(std::string_view service) const { return root_ + "/case/" + id_ + "/" + std::string(service); }

  // Adds a rule (see server.js); true when the stand-in took it.
  bool program(const std::string& rule) {
    httpclient::Request r;
    r.method = "POST";
    r.url = control() + "/rules";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = rule;
    auto res = rt_.block_on(http_.send(std::move(r)));
    return res && res->status == 200;
  }
  // The requests received so far, oldest first, as the stand-in's JSON text.
  std::string requests() {
    httpclient::Request r;
    r.url = control() + "/requests";
    auto res = rt_.block_on(http_.send(std::move(r)));
    return res ? res->body : std::string{};
  }
  // Per service, the requests received and the most open at once, as the stand-in's JSON text:
  // {"mapsco": {"calls": 5, "peak_in_flight": 2}}.
  std::string counts() {
    httpclient::Request r;
    r.url = control() + "/counts";
    auto res = rt_.block_on(http_.send(std::move(r)));
    return res ? res->body : std::string{};
  }
  // Forgets the rules and the requests.
  bool reset() {
    httpclient::Request r;
    r.method = "DELETE";
    r.url = control();
    auto res = rt_.block_on(http_.send(std::move(r)));
    return res && res->status == 200;
  }

 private:
  std::string control() const { return root_ + "/__control/cases/" + id_; }

  std::string root_;
  std::string id_;
  runtime::Runtime rt_{1, 1};
  httpclient::Client http_{rt_.executor()};
};

}  // namespace test_support
