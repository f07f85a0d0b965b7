#pragma once
// Requests to the hosted-service stand-in's control endpoint for one test case.
#include <string>

#include "lib/httpclient/client.hpp"

namespace test_support {

// Adds a rule (JSON: answer, status, delay, cut...) to the case's next requests.
inline httpclient::Request standin_rule(const std::string& standin, const std::string& case_id, std::string rule) {
  httpclient::Request r;
  r.method = "POST";
  r.url = standin + "/__control/cases/" + case_id + "/rules";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(rule);
  return r;
}

}  // namespace test_support
