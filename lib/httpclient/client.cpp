/*
 * Runs HTTP requests by letting curl decide what to wait for and Asio do the waiting. Client::send
 * hands its request to Initiate, which posts Impl::start onto the strand; start configures an easy
 * handle, files it in transfers and adds it to the multi handle. curl then asks for sockets and
 * time-outs through on_socket and on_timer, and each wake-up calls curl_multi_socket_action
 * followed by finish_done, which completes the waiting callers. The tables and curl handles have
 * no lock, so code using them must run on the strand. curl's callbacks must not call back into the
 * multi handle; they record, wait or post instead.
 */
#include "lib/httpclient/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include "lib/runtime/waiter.hpp"

namespace httpclient {

namespace asio = boost::asio;

namespace {

// Folds ASCII letters only, by adding 32 ('A' 65 becomes 'a' 97), so the locale plays no part. The
// sizes are compared first because std::equal reads as many bytes from b as a has.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// The result is a view into s and lives no longer than its buffer. Line ends are stripped at the
// back only, where a raw header line carries them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header name is a token; a value carries no line breaks (they would start a new header).
bool valid_header(const Header& h) {
  if (h.name.empty()) return false;
  // Read as unsigned so that bytes from 0x80 up fail the 0x7f test. A value may hold such bytes,
  // and tabs too.
  for (unsigned char c : h.name)
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  // NUL is refused as well because configure passes the finished line on as a C string, which
  // would end there.
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return Error::Kind::invalid_request;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::Kind::resolve;
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::timeout;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error::Kind::cut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Error::Kind::tls;
    case CURLE_FILESIZE_EXCEEDED:
      return Error::Kind::too_large;
    // The write error that on_body provokes for an oversized answer lands here too; finish_done
    // looks at too_large before it asks for a kind.
    default:
      return Error::Kind::transport;
  }
}

void global_init() {
  // curl's global state is set up once per process, however many clients are made and on whichever
  // threads.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Completion = runtime::detail::Waiter<Result<Response>>;

}  // namespace

const std::string* Response::header(std::string_view name) const {
  // The pointer returned leads into headers, so changing or destroying the Response leaves it
  // dangling.
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::invalid_request: return "invalid_request";
    case Error::Kind::resolve: return "resolve";
    case Error::Kind::refused: return "refused";
    case Error::Kind::timeout: return "timeout";
    case Error::Kind::cut: return "cut";
    case Error::Kind::tls: return "tls";
    case Error::Kind::too_large: return "too_large";
    case Error::Kind::status: return "status";
    case Error::Kind::transport: return "transport";
    case Error::Kind::cancelled: return "cancelled";
  }
  return "transport";
}

std::string Error::text() const {
  if (message.empty()) return std::string(kind_name(kind));
  return fmt::format("{}: {}", kind_name(kind), message);
}

Result<Response> require_success(Result<Response> result) {
  // A 2xx answer and an earlier error pass through unchanged. A 404 becomes an Error of kind
  // status with status 404, and its headers and body are dropped.
  if (result && !result->success()) {
    const int status = result->status;
    return std::unexpected(Error{Error::Kind::status, fmt::format("answer status {}", status), status});
  }
  return result;
}

std::optional<StatusFailure> status_failure(const Result<Response>& result) {
  if (result) {
    if (result->success()) return std::nullopt;
    return StatusFailure{result->status, result->body};
  }
  // An informational status is no answer yet; 0 is none at all.
  const int status = result.error().status;
  // This also leaves out 200 to 299, where only the body was lost: a connection cut after a 200
  // head gives nullopt here and true from body_failed, while one cut after a 503 head gives status
  // 503 without a body.
  if (status < 300) return std::nullopt;
  return StatusFailure{status, std::nullopt};
}

bool body_failed(const Error& error) { return error.status >= 200 && error.status <= 299; }

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  // A socket curl watches. Its descriptor is never closed by Asio: curl owns the sockets it opened
  // through on_open_socket; for any other (the resolver's wake-up pair) Asio watches a duplicate,
  // so that curl closing its number early can never touch a number reused elsewhere.
  struct Socket {
    Socket(const asio::strand<asio::any_io_executor>& ex, int fd, bool foreign) : descriptor(ex), curl_fd(fd), foreign(foreign) {}
    ~Socket() {
      // release() takes the number away from Asio, whose own destructor would otherwise close it.
      // If forget or ~Impl released it before, own is -1 and nothing is closed twice.
      const int own = descriptor.release();
      if (foreign && own >= 0) ::close(own);
    }
    asio::posix::stream_descriptor descriptor;
    int curl_fd;
    bool foreign;
    int want = 0;  // CURL_POLL_* bits curl asked for
    bool reading = false;
    bool writing = false;
    bool kicked = false;  // a level check is posted
    // Set when the descriptor is released. Wait handlers and posted checks share ownership of the
    // Socket and may run after that, so they test this before they hand its number to curl or arm
    // it again.
    bool closed = false;
  };

  // curl keeps raw pointers to this object, its error buffer, its header list and its request
  // body, so it must stay at one address until the easy handle is gone. The unique_ptr in
  // transfers sees to that.
  struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Request request;
    Response response;
    bool too_large = false;
    std::array<char, CURL_ERROR_SIZE> error{};
    // Called at most once: finish_done and cancel both take the transfer out of the table before
    // calling it, so the later of the two finds nothing.
    Completion done;
    std::shared_ptr<std::atomic<bool>> cancelled;
    ~Transfer() {
      // The handle goes first, since curl does not copy the header list or the body. The request
      // member is destroyed after this destructor's body has run, so its bytes outlast the handle
      // as well.
      if (easy) curl_easy_cleanup(easy);
      if (headers) curl_slist_free_all(headers);
    }
  };

  Impl(asio::any_io_executor executor, ClientOptions opts)
      : strand(asio::make_strand(std::move(executor))), timer(strand), options(std::move(opts)) {
    // Has to precede curl_multi_init, which relies on the global set-up.
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // Cached connections close through on_close_socket, which still needs the socket table.
    transfers.clear();
    if (multi) curl_multi_cleanup(multi);
    // Only now is it possible to walk the table: during the clean-up above, on_close_socket erases
    // entries from it. What is left was not closed by curl, so owned sockets and duplicates are
    // both closed here.
    for (auto& [fd, s] : sockets) {
      s->closed = true;
      const int own = s->descriptor.release();  // deregister before the number is freed
      if (own >= 0) ::close(own);
    }
    sockets.clear();
  }

  // On the strand.
  void start(Request request, Completion done, std::shared_ptr<std::atomic<bool>> cancelled) {
    // A cancellation can overtake the start. cancel then finds no transfer to end, and this flag
    // is what stops the request from being sent.
    if (cancelled->load()) {
      done(std::unexpected(Error{Error::Kind::cancelled, "cancelled before it started", 0}));
      return;
    }
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    t->cancelled = std::move(cancelled);
    // On an error, t frees whatever configure had created by then; the multi handle has not seen
    // it yet.
    if (auto error = configure(*t)) {
      t->done(std::unexpected(std::move(*error)));
      return;
    }
    // Copied out because t is empty after the move, and this handle is the key under which
    // finish_done finds the transfer again.
    CURL* easy = t->easy;
    transfers.emplace(easy, std::move(t));
    // Adding only makes curl set its timer through on_timer; the exchange begins when that timer
    // fires. If adding fails, no completion message will ever come, so the caller is answered
    // here.
    if (CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
      auto node = transfers.extract(easy);
      node.mapped()->done(std::unexpected(Error{Error::Kind::transport, curl_multi_strerror(rc), 0}));
    }
  }

  // On the strand. The caller gave up: the transfer ends now and its connection is closed.
  void cancel(const std::shared_ptr<std::atomic<bool>>& token) {
    // Tokens are compared by address, and each request has its own. Finding none is normal: the
    // transfer has finished, or start has yet to run.
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
      if (it->second->cancelled != token) continue;
      CURL* easy = it->first;
      // curl must let go of the handle while it is still alive; node destroys the transfer when it
      // goes out of scope.
      curl_multi_remove_handle(multi, easy);
      auto node = transfers.extract(it);
      node.mapped()->done(std::unexpected(Error{Error::Kind::cancelled, "cancelled by the caller", 0}));
      return;
    }
  }

  // Checks the request before creating any handle, then fills in t; nullopt means it is ready to
  // add. Since the options store t's address, t must not move afterwards.
  std::optional<Error> configure(Transfer& t) {
    const Request& r = t.request;
    for (const auto& h : r.headers)
      if (!valid_header(h)) return Error{Error::Kind::invalid_request, "invalid header name or value", 0};
    // Zero must not reach curl, which takes a time-out of 0 as no limit at all.
    if (r.timeout <= std::chrono::milliseconds::zero())
      return Error{Error::Kind::invalid_request, "a request needs a positive time-out", 0};
    // The test holds whether char is signed or not: a byte such as 0xC3 is either negative, so
    // below ' ', or above 0x7f.
    if (r.method.empty() || std::ranges::any_of(r.method, [](char c) { return c <= ' ' || c >= 0x7f; }))
      return Error{Error::Kind::invalid_request, "invalid method", 0};

    t.easy = curl_easy_init();
    if (!t.easy) return Error{Error::Kind::transport, "cannot create a transfer", 0};
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error.data());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK)
      return Error{Error::Kind::invalid_request, "invalid URL", 0};
    const long timeout_ms = static_cast<long>(r.timeout.count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Connecting includes the TLS handshake: no shorter bound than the whole exchange's.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    bool has_content_type = false;
    for (const auto& h : r.headers) {
      has_content_type = has_content_type || iequals(h.name, "content-type");
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // No 100-continue round trip, and no form content type that nobody asked for.
    t.headers = curl_slist_append(t.headers, "Expect:");
    // A name with a bare colon makes curl drop the header it would add by itself, whereas the
    // semicolon form above sends one with an empty value.
    if (!has_content_type) t.headers = curl_slist_append(t.headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    // Method names are compared exactly, so "get" falls to the last branch and is sent as written.
    // A GET with a body takes the third branch: curl is set up for a POST and CUSTOMREQUEST puts
    // the word GET back. A DELETE without a body takes the last one, an empty PUT the third.
    if (r.method == "GET" && r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      // The explicit size lets the body contain NUL bytes. curl reads it in place, from the
      // request kept in the Transfer.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return std::nullopt;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * count;
    // Checked before appending, so the stored body never passes the limit. With a limit of 10 and
    // 8 bytes held, 2 more fit and 3 end the transfer.
    if (t->response.body.size() + n > t->request.max_response_bytes) {
      t->too_large = true;
      return 0;  // ends the transfer
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new answer (after 100 Continue or an informational one): start over.
      t->response.headers.clear();
      t->response.body.clear();
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;  // the blank line ending the head
    t->response.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1)))});
    return n;
  }

  static curl_socket_t on_open_socket(void* userp, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(userp);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Registered with the strand, so the wait handlers run there. The last argument marks the
    // number as curl's own, not a duplicate.
    auto s = std::make_shared<Socket>(self->strand, fd, false);
    boost::system::error_code ec;
    s->descriptor.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    self->forget(fd);  // a foreign number that curl closed before removing it
    // curl keys its own table by number: when a new socket takes the number of one it just
    // closed, curl may not repeat what it waits for. Keep that wish for the new socket.
    if (auto it = self->wants.find(fd); it != self->wants.end()) {
      s->want = it->second;
      // Posted rather than called, because curl connects the socket only after this callback has
      // returned.
      asio::post(self->strand, [self = self->shared_from_this(), s] {
        if (!s->closed) self->arm(s);
      });
    }
    self->sockets[fd] = std::move(s);
    return fd;
  }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(userp);
    // Deregister first, close second: once closed, the number can be reused at once.
    self->forget(fd);
    return ::close(fd);
  }

  // Deregisters from the reactor and ends pending waits; closes only a foreign duplicate.
  void forget(int fd) {
    // The entry in wants stays, since on_open_socket looks there when the number comes back; only
    // CURL_POLL_REMOVE erases it.
    if (auto it = sockets.find(fd); it != sockets.end()) {
      auto& s = *it->second;
      s.closed = true;
      // Now, not when the last pending handler lets go: by then the number may belong to a new
      // socket whose registration a late release would remove.
      const int own = s.descriptor.release();
      if (s.foreign && own >= 0) ::close(own);
      sockets.erase(it);
    }
  }

  std::shared_ptr<Socket> watch_foreign(int fd) {
    // Both numbers refer to the same open file, so readiness is the same. If curl's number is 7
    // and the duplicate 12, the table key and curl_fd are 7 while Asio waits on 12.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return nullptr;
    auto s = std::make_shared<Socket>(strand, fd, true);
    boost::system::error_code ec;
    s->descriptor.assign(own, ec);
    if (ec) {
      ::close(own);
      return nullptr;
    }
    sockets[fd] = s;
    return s;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    auto it = self->sockets.find(fd);
    std::shared_ptr<Socket> s = it == self->sockets.end() ? nullptr : it->second;
    if (what == CURL_POLL_REMOVE) {
      self->wants.erase(fd);
      if (!s) return 0;
      if (s->foreign) {
        self->forget(fd);
        return 0;
      }
      // An owned socket stays registered, as curl may keep its connection for a later request.
      // Only the waits end.
      s->want = 0;
      boost::system::error_code ignored;
      s->descriptor.cancel(ignored);
      return 0;
    }
    // Stored before anything can fail, and for owned and foreign sockets alike.
    self->wants[fd] = what;
    if (!s) s = self->watch_foreign(fd);
    // Tells curl that the callback failed, as nothing would ever report this socket ready.
    if (!s) return -1;
    s->want = what;
    self->arm(s);
    return 0;
  }

  void arm(const std::shared_ptr<Socket>& s) {
    // CURL_POLL_INOUT has both bits set, so one value can start both waits. The reading and
    // writing flags allow one pending wait per direction, which makes it harmless to call arm
    // again at any time.
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [self = shared_from_this(), s](boost::system::error_code ec) {
                                 s->reading = false;
                                 self->ready(s, ec, CURL_CSELECT_IN);
                               });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [self = shared_from_this(), s](boost::system::error_code ec) {
                                 s->writing = false;
                                 self->ready(s, ec, CURL_CSELECT_OUT);
                               });
    }
    // Asio's reactor is edge-triggered and a wait sees only edges after it started, while curl
    // may leave data unread or miss an edge that came before the wait: look at the level now.
    if (s->want == 0 || s->kicked) return;
    // A time-out of 0 makes this a look at the current state that never blocks the strand.
    pollfd p{s->curl_fd, static_cast<short>(((s->want & CURL_POLL_IN) ? POLLIN : 0) | ((s->want & CURL_POLL_OUT) ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return;
    int mask = 0;
    // A hang-up counts as readable, so that curl reads on and meets the end of the stream.
    if (p.revents & (POLLIN | POLLHUP)) mask |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
    if (p.revents & (POLLERR | POLLNVAL)) mask |= CURL_CSELECT_ERR;
    s->kicked = true;
    // arm can run inside on_socket, while curl is in the middle of a call, so the action has to
    // wait for a turn of its own. kicked keeps a second check from being queued meanwhile.
    asio::post(strand, [self = shared_from_this(), s, mask] {
      s->kicked = false;
      if (s->closed) return;
      int running = 0;
      curl_multi_socket_action(self->multi, s->curl_fd, mask, &running);
      self->finish_done();
      // Looks again: while the socket stays ready and wanted, each round posts the next, and other
      // work on the strand gets its turn in between.
      if (!s->closed) self->arm(s);
    });
  }

  void ready(const std::shared_ptr<Socket>& s, boost::system::error_code ec, int direction) {
    // After a REMOVE cancels a wait, curl may ask for the socket again before this handler runs.
    // on_socket's arm then still saw reading or writing set and started nothing, so the wait has
    // to be renewed here. If want is still 0, arm does nothing.
    if (s->closed || ec == asio::error::operation_aborted) {
      if (!s->closed) arm(s);  // cancelled by a REMOVE that curl may have taken back since
      return;
    }
    const int fd = s->curl_fd;
    int running = 0;
    curl_multi_socket_action(multi, fd, ec ? CURL_CSELECT_ERR : direction, &running);
    finish_done();
    // The action or finish_done may have closed this socket through on_close_socket; s keeps the
    // object alive for the test.
    if (!s->closed) arm(s);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    // A negative value is curl's request to delete its timer.
    if (timeout_ms < 0) {
      self->timer.cancel();
      return 0;
    }
    // Setting a new expiry cancels the previous wait, whose handler then gets an error and
    // returns. Even a time-out of 0 goes through the timer, which keeps curl from being entered
    // again inside its own callback.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    // A weak pointer, so that a pending time-out alone does not keep the client's state alive.
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      int running = 0;
      curl_multi_socket_action(self->multi, CURL_SOCKET_TIMEOUT, 0, &running);
      self->finish_done();
    });
    return 0;
  }

  void finish_done() {
    int left = 0;
    // Has to follow every curl_multi_socket_action, as curl announces finished transfers only
    // through this queue. One action may finish several.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Both values are copied because msg is no longer valid once the handle has been removed.
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      // node owns the transfer until the end of this round, so easy and t can still be read below.
      auto node = transfers.extract(easy);
      if (node.empty()) continue;
      Transfer& t = *node.mapped();
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (code == CURLE_OK) {
        t.response.status = static_cast<int>(status);
        t.done(std::move(t.response));
        continue;
      }
      Error error;
      error.kind = t.too_large ? Error::Kind::too_large : kind_of(code);
      // Kept on failure too: a cut after a 200 head leaves 200 here, which is what body_failed and
      // status_failure go by.
      error.status = static_cast<int>(status);
      if (t.too_large) {
        error.message = fmt::format("answer body over {} bytes", t.request.max_response_bytes);
      } else if (t.error[0] != '\0') {
        // The buffer holds curl's detail for this transfer; when it is empty, the general text for
        // the code has to do.
        error.message = fmt::format("{} ({})", curl_easy_strerror(code), std::string_view(t.error.data()));
      } else {
        error.message = curl_easy_strerror(code);
      }
      t.done(std::unexpected(std::move(error)));
    }
  }

  // Declared before timer, which is constructed from it.
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  ClientOptions options;
  CURLM* multi = nullptr;
  std::unordered_map<int, std::shared_ptr<Socket>> sockets;
  std::unordered_map<int, int> wants;  // what curl last asked for, by socket number
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> transfers;
};

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Client::~Client() = default;

namespace {
// Starts one request once the caller awaits. The cancellation slot is connected before the start
// is posted, and both work on the strand through the same flag.
struct Initiate {
  std::shared_ptr<Client::Impl> impl;
  // Shared, so that the const call operator can still move the request out; that can be done once
  // only.
  std::shared_ptr<Request> request;
  template <class Handler>
  void operator()(Handler handler) const {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The handler may outlive the transfer; it holds only shared handles and is never removed.
    if (auto slot = asio::get_associated_cancellation_slot(handler); slot.is_connected()) {
      slot.assign([impl = impl, cancelled](asio::cancellation_type) {
        // The signal may come from another thread, hence the atomic flag. Only the first one posts
        // a cancel.
        if (cancelled->exchange(true)) return;
        asio::post(impl->strand, [impl, cancelled] { impl->cancel(cancelled); });
      });
    }
    auto done = runtime::detail::park<Result<Response>>(std::move(handler));
    asio::post(impl->strand, [impl = impl, request = request, done = std::move(done), cancelled]() mutable {
      impl->start(std::move(*request), std::move(done), std::move(cancelled));
    });
  }
};
}  // namespace

// Not a coroutine itself: the request starts when the caller awaits.
asio::awaitable<Result<Response>> Client::send(Request request) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<Response>)>(
      Initiate{impl_, std::make_shared<Request>(std::move(request))}, asio::use_awaitable);
}

}  // namespace httpclient
