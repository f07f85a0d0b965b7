#pragma once
// A blocking HTTP/1.1 client for tests that talk to a real listener.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct HttpReply {
  int status = 0;                             // 0: no answer (connection failed or closed)
  std::map<std::string, std::string> headers;  // names in lower case; the last of repeated names
  std::vector<std::string> set_cookies;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A row of a table of requests: what is sent and the status and body it must be answered with.
struct Exchange {
  const char* method;
  std::string target;
  int status;
  std::string body;
};

// One request on a connection of its own; the answer, or status 0.
HttpReply http_request(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
                       std::optional<std::string> body = std::nullopt, int timeout_ms = 10000);

// The request of a table row; methods other than GET and HEAD send an empty body.
HttpReply http_request(int port, const Exchange& row, const HeaderList& headers = {});

// Writes raw bytes on a new connection, then reads until the server closes it or the time runs out.
// Gives what was read.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms = 5000, bool half_close = false);

}  // namespace test_support
