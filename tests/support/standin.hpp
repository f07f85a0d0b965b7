#pragma once
// One test's own case of the hosted-service stand-in (tools/standin/server.js): the base address
// of a service within the case, programmed answers, and the requests the case received.
#include <string>
#include <string_view>

namespace test_support {

class StandInCase {
 public:
  // Names the case "{prefix}-{pid}-{n}"; throws when MEETWISP_STANDIN_URL is not set.
  explicit StandInCase(std::string_view prefix);

  // "{stand-in}/case/{id}/{service}"
  std::string base(std::string_view service) const;
  // Adds a rule (the JSON of the control endpoint); false when the stand-in refused it.
  bool program(const std::string& rule) const;
  // The JSON list of the requests received so far, oldest first.
  std::string requests() const;
  // Forgets the case's rules and requests.
  void reset() const;

 private:
  std::string url_;
  int port_ = 0;
  std::string id_;
};

}  // namespace test_support
