#include "tests/support/standin.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/http_client.hpp"

namespace test_support {

StandInCase::StandInCase(std::string_view prefix) {
  const char* url = std::getenv("MEETWISP_STANDIN_URL");
  if (!url || !*url) throw std::runtime_error("MEETWISP_STANDIN_URL is not set: start scripts/services and eval its env");
  url_ = url;
  const auto colon = url_.rfind(':');
  port_ = std::stoi(url_.substr(colon + 1));
  // Separates cases within one process, as the pid does between processes.
  static std::atomic<int> next{0};
  id_ = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

std::string StandInCase::base(std::string_view service) const { return url_ + "/case/" + id_ + "/" + std::string(service); }

bool StandInCase::program(const std::string& rule) const {
  return http_request(port_, "POST", "/__control/cases/" + id_ + "/rules", {{"Content-Type", "application/json"}}, rule)
             .status == 200;
}

std::string StandInCase::requests() const { return http_request(port_, "GET", "/__control/cases/" + id_ + "/requests").body; }

void StandInCase::reset() const { (void)http_request(port_, "DELETE", "/__control/cases/" + id_); }

}  // namespace test_support
