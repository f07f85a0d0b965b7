/*
 * Builds HTTP/1.1 requests by hand, sends them over a new loopback connection and turns the bytes
 * that come back into an HttpReply. http_request reads until parse finds a complete response or
 * the time runs out, then parses the same bytes once more into the result. raw_exchange sends its
 * bytes untouched and returns what it read unparsed. Each call opens and closes its own socket, so
 * calls share no state.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cctype>

namespace test_support {
namespace {

// Gives a connected socket that the caller must close, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would kill the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the close or the deadline; stops early once `done` says the data is complete.
template <class Done>
std::string read_until(int fd, int timeout_ms, Done done) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[16384];
  for (;;) {
    if (done(out)) break;
    // Worked out again each round, so the timeout bounds the whole read and not each wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Parses one response with a Content-Length (or none, for 1xx/204/304/HEAD-less use here).
bool parse(const std::string& data, HttpReply& reply, bool head) {
  const auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::size_t line_end = data.find("\r\n");
  const std::string status_line = data.substr(0, line_end);
  // "HTTP/1.1 " is 9 characters and the status 3 more, so a shorter line holds no full code.
  if (status_line.size() < 12) return false;
  reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end + 2;
  reply.headers.clear();
  reply.set_cookies.clear();
  while (pos < end) {
    std::size_t e = data.find("\r\n", pos);
    std::string line = data.substr(pos, e - pos);
    pos = e + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // The map keeps only the last of repeated names, so cookies are also collected in a list.
    if (name == "set-cookie") reply.set_cookies.push_back(value);
    reply.headers[name] = value;
  }
  std::size_t length = 0;
  // An answer to HEAD may state a length but carries no body; waiting for one would use up the
  // timeout.
  if (auto it = reply.headers.find("content-length"); it != reply.headers.end() && !head) length = std::stoul(it->second);
  if (data.size() < end + 4 + length) return false;
  reply.body = data.substr(end + 4, length);
  return true;
}

}  // namespace

HttpReply http_request(int port, const std::string& method, const std::string& target, const HeaderList& headers,
                       std::optional<std::string> body, int timeout_ms) {
  HttpReply reply;
  int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    // A length given by the caller is sent as it is, even if it does not match the body.
    if (lower(k) == "content-length") has_length = true;
  }
  if (body && !has_length) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "\r\n";
  if (body) req += *body;
  if (!write_all(fd, req)) {
    ::close(fd);
    return reply;
  }
  const bool head = method == "HEAD";
  std::string data = read_until(fd, timeout_ms, [&](const std::string& d) {
    HttpReply probe;
    return parse(d, probe, head);
  });
  ::close(fd);
  // parse may have filled in the status before finding the body short, so an incomplete answer is
  // reset to status 0.
  if (!parse(data, reply, head)) reply = HttpReply{};
  return reply;
}

HttpReply http_request(int port, const Exchange& row, const HeaderList& headers) {
  const std::string method = row.method;
  std::optional<std::string> body;
  // An empty body, unlike none, makes the request carry "Content-Length: 0".
  if (method != "GET" && method != "HEAD") body = "";
  return http_request(port, method, row.target, headers, body);
}

std::string raw_exchange(int port, const std::string& bytes, int timeout_ms, bool half_close) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  // Even if the write fails, whatever the server has answered is still read.
  write_all(fd, bytes);
  // Ends the sending side only, so the server sees the end of input and can still answer.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out = read_until(fd, timeout_ms, [](const std::string&) { return false; });
  ::close(fd);
  return out;
}

}  // namespace test_support
