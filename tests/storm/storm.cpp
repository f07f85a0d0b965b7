/*
 * Builds malformed HTTP requests from a seed and sends them over loopback, one new connection for
 * each, then tallies the answers and lists the faults. The probes are all made first, on one
 * thread with one random generator, so a seed gives the same bytes again in the same build,
 * however the worker threads later interleave. The workers then share that finished list
 * read-only: each takes the next index, exchanges bytes until a final answer's header is complete
 * or time runs out, and records the result under a lock. Whether silence counts as a fault is
 * decided at generation, by the flag each probe carries.
 */
#include "tests/storm/storm.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace storm {
namespace {

// One engine stands behind every draw, so helpers take this by reference: a copy would repeat the
// same draws. It has no lock and must stay on one thread.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Yields 0 to n - 1, so below(7) gives 0 to 6. Zero is answered with 0, as the remainder by zero
  // is undefined.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  // chance(20) holds for draws 0 to 19 out of 0 to 99; chance(0) never holds.
  bool chance(unsigned percent) { return below(100) < percent; }
  // The list must not be empty: below(0) gives 0, and items[0] would then read past the end.
  template <class T>
  const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }
  // The view points at the characters of the chosen item. Literals outlive the call, but a
  // temporary string in the list dies with the full expression, so its result must be copied
  // within that expression.
  std::string_view pick(std::initializer_list<std::string_view> items) { return items.begin()[below(items.size())]; }
  // Both ends are included: 33 to 126 draws from 94 values. The range 'A' to 'z' also takes in the
  // six punctuation characters between 'Z' and 'a'.
  std::string bytes(std::size_t n, int lo = 0, int hi = 255) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1))));
    return out;
  }
  // A short text of troublesome pieces: bad escapes, ill-formed UTF-8, brackets, separators.
  std::string nasty(std::size_t pieces) {
    std::string out;
    // Pieces are joined without a separator, so neighbours form further cases: "[" then "]" reads
    // as "[]". No piece holds a space, CR or LF, so the result can stand in a header without
    // ending its line.
    for (std::size_t i = 0; i < pieces; ++i) {
      out += pick({"%", "%z", "%zz", "%ff", "%FE%FF", "%c0%80", "%ed%a0%80", "%f4%90%80%80", "%e2%82", "%00", "+",
                   "%2B", "&", "=", "==", "&&", "[", "]", "[]", "[[", "]]", "a[b]", "a[][]", "\xff", "\xc3\x28",
                   "\xe2\x82", "\xf0\x9f\x98", "\xed\xa0\x80", "..", "/", "//", "\\", "%2e%2e%2f", ";", ",", "\"",
                   "'", "<script>", "${x}", "{{", "\t", "~", "*", "?", "#", "\x7f", "\xc2\xa0", "\xef\xbb\xbf",
                   "\u00e9", "\U0001F600", "x", "lang", "query", "command", "id", "0", "-1", "1e999", "nan"});
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// Headers are written as given, so a caller can pass a line without a colon or one with its own
// line break. With `length` false the body is still appended but not declared, which leaves the
// framing to the caller's own headers.
std::string request(std::string_view method, std::string_view target, std::string_view host,
                    const std::vector<std::string>& headers, std::string_view body, bool length = true) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  for (const auto& h : headers) out.append(h).append("\r\n");
  if (length) out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

std::string form_body(Gen& g) {
  switch (g.below(7)) {
    case 0: return g.nasty(1 + g.below(12));
    case 1: return g.bytes(g.below(200));
    case 2: {  // deep or broken bracket names
      std::string name = "command";
      // The piece count is drawn once, in the loop's initializer; drawn in the condition it would
      // change on each pass. Up to 39 pieces follow the name.
      for (std::size_t i = 0, n = g.below(40); i < n; ++i) name += g.pick({"[a]", "[", "]", "[]", "[Location]", "[0]"});
      return name + "=" + g.nasty(2);
    }
    case 3: {  // many pairs, repeated names
      std::string out;
      // Up to 2000 pairs share just five names, a0 to a4, so any longer body must repeat names.
      for (std::size_t i = 0, n = 1 + g.below(2000); i < n; ++i) out += "a" + std::to_string(g.below(5)) + "=" + g.nasty(1) + "&";
      return out;
    }
    case 4:
      return std::string(g.pick({"command[Location][latitude]=", "command[Hobby][HobbyId]=", "lang=", "query=",
                                 "lat=", "id=", "command[Describe][title]="})) +
             g.nasty(1 + g.below(4)) + "&" + std::string(g.pick({"lng=", "query=", "command[Describe][offer]=", "x="})) +
             g.nasty(g.below(4));
    case 5: return std::string(g.pick({"{\"lang\":\"en\"}", "null", "[]", "<xml/>", "lang=en", "lang=en&lang=es"}));
    default: return std::string(1 + g.below(3000), g.pick({"a", "%", "[", "&", "="})[0]);
  }
}

// Without a preamble, a part or a closing line the result is empty, which is a case of its own.
// The boundary is the one named in the header, so the faults lie in the structure around it.
std::string multipart_body(Gen& g, std::string_view boundary) {
  std::string out = g.chance(20) ? g.nasty(3) + "\r\n" : "";
  for (std::size_t i = 0, n = g.below(4); i < n; ++i) {
    // The "--\r\n" ending turns this delimiter into the closing one, so whatever is appended later
    // comes after the declared end.
    out.append("--").append(boundary).append(g.pick({"\r\n", "  \r\n", "junk\r\n", "\n", "--\r\n"}));
    switch (g.below(5)) {
      case 0: out += "Content-Disposition: form-data; name=\"image\"\r\nContent-Type: image/webp\r\n\r\n"; break;
      case 1: out += "Content-Disposition: form-data; name=\"image\"; filename=\"" + g.nasty(2) + "\"\r\n\r\n"; break;
      case 2: out += "X-Big: " + std::string(17000 + g.below(4000), 'h') + "\r\n\r\n"; break;
      case 3: out += "no colon\r\n\r\n"; break;
      default: out += "Content-Disposition: " + g.nasty(3) + "\r\nContent-Type: " + g.nasty(2) + "\r\n\r\n"; break;
    }
    out += g.bytes(g.below(300));
    // Left out, the next delimiter no longer starts a line and runs on from the part's random
    // content.
    if (g.chance(70)) out.append("\r\n");
  }
  if (g.chance(50)) out.append("--").append(boundary).append("--\r\n");
  return out;
}

// Ten kinds are drawn with equal odds. The second value of each probe says whether an answer is
// owed: it is false where the server may fairly keep waiting for more bytes, and fire() then
// accepts silence.
Probe one(Gen& g, const Targets& t) {
  const std::string get_path = t.get_paths.empty() ? "/" : g.pick(t.get_paths);
  const std::string post_path = t.post_paths.empty() ? "/" : g.pick(t.post_paths);
  const std::string form_type = "Content-Type: application/x-www-form-urlencoded";
  switch (g.below(10)) {
    case 0: {  // broken request lines
      std::string line;
      switch (g.below(8)) {
        // Zero bytes are left out, but CR and LF can occur and split the line in two.
        case 0: line = g.bytes(1 + g.below(60), 1, 255); break;
        case 1: line = std::string(g.pick({"GET", "get", "G@T", "POST", "PRI", "\x16\x03\x01"})) + " " + get_path; break;
        case 2: line = "GET " + get_path + " " + std::string(g.pick({"HTTP/2.0", "HTTP/1.1 x", "HTTX/1.1", "HTTP/1", "http/1.1", "HTTP/1.10"})); break;
        case 3: line = "GET " + get_path + g.nasty(2) + " x " + g.nasty(2) + " HTTP/1.1"; break;
        case 4: line = "GET /" + std::string(9000 + g.below(4000), 'a') + " HTTP/1.1"; break;
        case 5: line = "GET\t" + get_path + "\tHTTP/1.1"; break;
        case 6: line = std::string(g.pick({"", " ", "\r\n", "GET  / HTTP/1.1", "GET / HTTP/1.1\x00"})); break;
        default: line = std::string(g.pick({"FOO", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH"})) + " " +
                        (g.chance(50) ? get_path : post_path) + " HTTP/1.1";
      }
      return {line + "\r\nHost: " + t.host + "\r\n\r\n", true, "request line"};
    }
    case 1: {  // broken headers
      std::vector<std::string> h;
      switch (g.below(8)) {
        case 0: h.push_back("no colon here"); break;
        case 1: h.push_back("Name : space before colon"); break;
        case 2: h.push_back(": empty name"); break;
        // The line break inside the value makes a continuation line, the old folded header form.
        case 3: h.push_back("X-Fold: a\r\n continued"); break;
        case 4: h.push_back("X-" + g.bytes(8, 1, 255) + ": " + g.bytes(20, 1, 255)); break;
        case 5: h.push_back("X-Big: " + std::string(9000 + g.below(3000), 'b')); break;
        // This strains the number of headers, where the case above strains the size of one.
        case 6: for (int i = 0; i < 300; ++i) h.push_back("X-" + std::to_string(i) + ": v"); break;
        default: h.push_back("Accept-Language: " + g.nasty(4)); h.push_back("X-Forwarded-For: " + g.nasty(3)); break;
      }
      return {request("GET", get_path, t.host, h, "", false), true, "headers"};
    }
    case 2: {  // invalid UTF-8 and escapes in paths and queries
      std::string target = g.chance(50) ? get_path : "/" + g.nasty(1 + g.below(4));
      target += g.pick({"", "?", "?lang=", "?location=", "?q=", "?page=", "?a[b]="});
      target += g.nasty(g.below(8));
      // Whitespace would split the request line and '#' would start a fragment, so each becomes
      // '+', one for one. The fault then stays in the path or query: "?q=" with a tab after it is
      // sent as "?q=+".
      std::string clean;
      for (char c : target) clean += (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#') ? '+' : c;
      return {request("GET", clean, t.host, {}, "", false), true, "path and query"};
    }
    case 3: {  // page forms and server functions with wrong bodies
      std::vector<std::string> h;
      h.push_back(g.chance(80) ? form_type
                               : "Content-Type: " + std::string(g.pick({"text/plain", "application/json", "multipart/form-data",
                                                                        "application/x-www-form-urlencoded; charset=\xff",
                                                                        "APPLICATION/X-WWW-FORM-URLENCODED", ""})));
      if (g.chance(30)) h.push_back("Accept: text/html");
      if (g.chance(30)) h.push_back("Referer: " + std::string(g.pick({"http://site.test/p?tags=a|b", "http://site.test",
                                                                       "javascript:alert(1)", "//x", "not a url", "http://[::1",
                                                                       "http://site.test/p?__path=x&__err=y"})) + g.nasty(2));
      return {request("POST", post_path, t.host, h, form_body(g)), true, "form body"};
    }
    case 4: {  // multipart: truncated, oversized, broken
      // The lengths 70 and 71 lie on either side of the 70 characters the multipart standard
      // allows.
      std::string boundary = std::string(g.pick({"XyZ", "a", "----b0und", std::string(70, 'q'), std::string(71, 'q')}));
      std::vector<std::string> h{"Content-Type: multipart/form-data; boundary=" + boundary};
      // The body still uses the boundary, but the header no longer names it.
      if (g.chance(10)) h[0] = "Content-Type: multipart/form-data";
      std::string body = multipart_body(g, boundary);
      if (g.chance(5)) {  // a declared size over the body limit, most of it never sent
        h.push_back("Content-Length: 50000000");
        // `length` is false so that the false size is the only one declared. The probe is owed, so
        // the server has to answer without the missing bytes.
        return {request("POST", post_path, t.host, h, "", false) + body, true, "multipart over the limit"};
      }
      return {request("POST", post_path, t.host, h, body), true, "multipart"};
    }
    case 5: {  // odd cookies
      std::string cookie = "Cookie: ";
      switch (g.below(6)) {
        case 0: cookie += "__session=" + g.bytes(10 + g.below(100), 33, 126); break;
        // Three parts joined by dots have the shape of a signed token, but the range lets in
        // characters that no base64 text has.
        case 1: cookie += "__session=eyJ" + g.bytes(30, 'A', 'z') + "." + g.bytes(40, 'A', 'z') + "." + g.bytes(20, 'A', 'z'); break;
        case 2: cookie += "=;=;;==; ;__session;__session=a;__session=b"; break;
        case 3: cookie += "__session=\"" + g.nasty(4) + "\"; adm_session=" + g.nasty(3); break;
        case 4: for (int i = 0; i < 200; ++i) cookie += "c" + std::to_string(i) + "=v; "; break;
        default: cookie += "__session=" + std::string(7000, 'x'); break;
      }
      return {request(g.chance(80) ? "GET" : "POST", g.chance(80) ? get_path : post_path, t.host, {cookie}, "", g.chance(20)),
              true, "cookies"};
    }
    case 6: {  // framing: lying lengths, broken chunking
      switch (g.below(8)) {
        case 0: {  // more declared than sent
          std::string r = request("POST", post_path, t.host, {form_type}, "", false);
          // The request ends in two line breaks, so an insert two bytes before the end lands after
          // the last header and before the blank line. At least 20 bytes are declared and 7 are
          // sent, so the body is always short.
          r.insert(r.size() - 2, "Content-Length: " + std::to_string(20 + g.below(5000)) + "\r\n");
          return {r + "lang=en", false, "lying length"};
        }
        case 1: {  // less declared than sent: the rest is read as the next request
          std::string body = form_body(g);
          std::string r = request("POST", post_path, t.host, {form_type}, "", false);
          // A body of 10 bytes is declared as 5. The first request is therefore complete and owed
          // an answer, whatever becomes of the rest.
          r.insert(r.size() - 2, "Content-Length: " + std::to_string(body.size() / 2) + "\r\n");
          return {r + body, true, "short length"};
        }
        case 2: {
          std::string r = request("POST", post_path, t.host, {form_type, "Content-Length: 3", "Content-Length: 5"}, "abcde", false);
          return {r, true, "two lengths"};
        }
        case 3:
          return {request("POST", post_path, t.host, {std::string("Content-Length: ") + std::string(g.pick({"-1", "abc", "1, 2", "99999999999999999999999", "0x10", " "}))}, "", false),
                  true, "bad length"};
        case 4:
          return {request("POST", post_path, t.host, {form_type, "Transfer-Encoding: chunked"}, "", false) +
                      std::string(g.pick({"zz\r\nab\r\n0\r\n\r\n", "-1\r\n\r\n", "ffffffffffffffffff\r\n", "3;ext=\"\r\nabc\r\n0\r\n\r\n"})),
                  false, "bad chunks"};
        case 5:
          // The two framings disagree on the body: by length it is "4\r\na", by chunks it is
          // "abcd".
          return {request("POST", post_path, t.host, {form_type, "Transfer-Encoding: chunked", "Content-Length: 4"}, "", false) + "4\r\nabcd\r\n0\r\n\r\n",
                  false, "chunked and length"};
        case 6:  // a header that never ends
          return {"GET " + get_path + " HTTP/1.1\r\nHost: " + t.host + "\r\nX-Cut: " + g.nasty(2), false, "cut header"};
        default:  // waits for 100 Continue, never sends
          // An interim 100 alone does not count as an answer, as parse_answer() skips it, so this
          // probe may end with none and is not owed one.
          return {request("POST", post_path, t.host, {form_type, "Expect: 100-continue", "Content-Length: 50"}, "", false), false,
                  "expect continue"};
      }
    }
    case 7: {  // every server function path with the wrong method or no body
      // With no POST paths the GET paths serve instead, so at least one of the two lists must have
      // an entry.
      const std::string& path = g.pick(t.post_paths.empty() ? t.get_paths : t.post_paths);
      std::string method(g.pick({"GET", "PUT", "DELETE", "HEAD", "OPTIONS", "POST"}));
      return {request(method, path + (g.chance(30) ? "?" + g.nasty(2) : ""), t.host, {}, "", method == "POST" && g.chance(50)),
              true, "method"};
    }
    case 8: {  // request-line and header bytes flipped at random in a plain request
      std::string r = request("GET", get_path, t.host, {"Accept: text/html", "Cookie: a=b"}, "", false);
      // Index of the final blank line's four bytes; the flips are drawn below it.
      const std::size_t head = r.size() - 4;
      for (std::size_t i = 0, n = 1 + g.below(4); i < n; ++i) r[g.below(head)] = static_cast<char>(g.below(256));
      // A flip inside the final blank line would leave the header unfinished.
      r.replace(head, 4, "\r\n\r\n");
      // An answer is owed only while the header still ends where it was built to end and no text
      // resembles Content-Length, Transfer-Encoding or Expect. The first letters are left out of
      // the search so that their case does not matter.
      const bool framed = r.find("\r\n\r\n") == head && r.find("ength") == std::string::npos &&
                          r.find("ncoding") == std::string::npos && r.find("xpect") == std::string::npos;
      return {r, framed, "flipped bytes"};
    }
    default: {  // one real oversized body to a server function, now and then
      if (g.chance(3)) {
        // Unlike the multipart probe over the limit, all 2,097,167 bytes ("lang=" included) are
        // declared truthfully and offered for sending.
        std::string body(2 * 1024 * 1024 + 10, 'a');
        return {request("POST", post_path, t.host, {form_type}, "lang=" + body), true, "oversized body"};
      }
      return {request("POST", post_path, t.host, {form_type}, form_body(g)), true, "form body"};
    }
  }
}

// Returns a connected blocking socket that the caller must close, or -1.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Sends small pieces at once instead of holding them back to be merged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Parses the first final (non-1xx) answer's status line and header out of `got`.
bool parse_answer(const std::string& got, Answer& answer) {
  // False means that more bytes are needed; the caller appends them and calls again, and the scan
  // restarts from the beginning of `got`.
  std::size_t at = 0;
  for (;;) {
    const auto end = got.find("\r\n\r\n", at);
    if (end == std::string::npos) return false;
    const std::string_view head(got.data() + at, end - at);
    int status = 0;
    // In "HTTP/1.1 200" the code sits at offsets 9 to 11, hence the minimum of 12. The three
    // characters are copied because sscanf needs a terminated string.
    if (head.size() < 12 || std::sscanf(std::string(head.substr(9, 3)).c_str(), "%d", &status) != 1) {
      answer.status = -1;  // not HTTP at all
      return true;
    }
    if (status >= 100 && status < 200) {
      // Steps over an interim answer: "HTTP/1.1 100 Continue" has its blank line at 21, so the
      // search goes on from 25.
      at = end + 4;
      continue;
    }
    answer.status = status;
    std::string lower(head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so the same text inside
    // a value does not count.
    answer.server_fn_error = lower.find("\r\nserverfnerror:") != std::string::npos;
    return true;
  }
}

}  // namespace

// Each probe depends on all draws before it: a larger count keeps the earlier probes, while a
// changed target list or request shape can shift every later one.
std::vector<Probe> generate(std::uint64_t seed, std::size_t count, const Targets& targets) {
  Gen g(seed);
  std::vector<Probe> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(one(g, targets));
  return out;
}

Answer exchange(int port, std::string_view bytes, std::chrono::milliseconds wait, bool owed) {
  Answer answer;
  const auto start = std::chrono::steady_clock::now();
  int fd = connect_to(port);
  if (fd < 0) return answer;
  std::size_t sent = 0;
  std::string got;
  const auto deadline = start + wait;
  char buf[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    // Writability is asked for only while bytes remain; a writable socket would otherwise wake
    // poll at once on each pass and spin until the deadline.
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The floor of 1 ms matters because a negative timeout makes poll wait without limit. A
    // timeout or an interruption goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    if (p.revents & POLLOUT) {
      // Without MSG_NOSIGNAL a closed peer would kill the test process with SIGPIPE. MSG_DONTWAIT
      // keeps a large body from blocking past the deadline and lets an early answer be read
      // between sends.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN) sent = bytes.size();  // the server closed; read what it said
    }
    // poll reports hang-ups and errors unasked, so they must reach recv, which ends the loop;
    // ignored, they would wake poll again at once.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        if (parse_answer(got, answer)) break;
      } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
        // Reaching this before a full header leaves the status as it started, so a header cut off
        // midway is no answer.
        break;
      }
    }
  }
  (void)owed;
  // A reset instead of a close, so that nothing lingers on either side.
  linger lin{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
  ::close(fd);
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return answer;
}

// `allowed_5xx` is called with the lock held, for statuses of 500 and above, so it must not be
// null and should be quick.
Outcome fire(int port, const std::vector<Probe>& probes, int parallel, bool (*allowed_5xx)(const Probe&, const Answer&),
             std::chrono::milliseconds owed_wait, std::chrono::milliseconds other_wait) {
  Outcome outcome;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&] {
      // The atomic increment gives each index to one worker. Each worker stops at its first index
      // past the end.
      for (std::size_t i; (i = next++) < probes.size();) {
        const Probe& probe = probes[i];
        const Answer answer = exchange(port, probe.bytes, probe.owed ? owed_wait : other_wait, probe.owed);
        // Taken after the exchange, so the network waits run in parallel and only the bookkeeping
        // is serial.
        std::lock_guard lock(mutex);
        ++outcome.statuses[answer.status];
        const std::string where = "probe " + std::to_string(i) + " (" + probe.kind + ")";
        // An unanswered probe that is not owed still shows in the tally under 0, but is no fault.
        if (probe.owed && answer.status == 0) outcome.faults.push_back(where + ": no answer");
        if (answer.status < 0) outcome.faults.push_back(where + ": an answer that is not HTTP");
        if (answer.status >= 500 && !allowed_5xx(probe, answer))
          outcome.faults.push_back(where + ": status " + std::to_string(answer.status));
      }
    });
  }
  // The workers hold references to locals of this function, so all must end before it returns.
  for (auto& w : workers) w.join();
  return outcome;
}

// Reads a line such as "VmRSS:   12345 kB": six characters are cut off, and stol skips the blanks
// and stops at the unit, giving 12345. Without such a line, as for a process that is gone, the
// result is -1.
long resident_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

}  // namespace storm
