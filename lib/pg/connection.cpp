/*
 * Runs PostgreSQL statements from coroutines over libpq's non-blocking calls. Commands are queued
 * by a PQsend call, pushed out by flush() and answered through next_result(), which suspends on
 * the socket until libpq has a complete result. A command's results are read up to the closing
 * null before the next command is sent. Three members guard that order: busy_ marks an operation
 * in progress, pending_results_ a rollback sent but not yet read, and pipelined_ the statements
 * whose sync points are still to come. A failure of the connection itself goes through lost(),
 * after which the connection counts as broken for good.
 */
#include "lib/pg/connection.hpp"

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <fmt/format.h>

namespace pg {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::posix::descriptor_base;

namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, which would break up log lines and the texts built
// around them. A null message gives an empty string.
std::string trimmed(const char* message) {
  std::string s = message ? message : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// An error that libpq raises itself carries no SQLSTATE or primary message field, so both can be
// null: the code is then empty and the whole trimmed message stands in.
Error server_error(const PGresult* r) {
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  return Error::server(code ? code : "", primary ? primary : trimmed(PQresultErrorMessage(r)));
}

// Replaces libpq's default processor, which prints server notices to stderr.
void ignore_notice(void*, const char*) {}

// PQcmdTuples gives the count as text: "3" after INSERT 0 3, and an empty string for a command
// without a count, such as CREATE TABLE, which leaves n at 0. The cast is there only because libpq
// declares the parameter non-const.
std::uint64_t affected_rows(const PGresult* r) {
  const char* tuples = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  if (tuples && *tuples) std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), n);
  return n;
}

}  // namespace

// Takes ownership of conn; the descriptor is wrapped only to wait for readiness on it, while libpq
// does the reading and writing.
Connection::Connection(asio::any_io_executor executor, pg_conn* conn, int fd)
    : conn_(conn), socket_(executor, fd) {}

// The release has to come before PQfinish: otherwise both the socket object and libpq would close
// the same descriptor number.
Connection::~Connection() {
  if (socket_.is_open()) socket_.release();  // libpq owns the socket
  PQfinish(conn_);
}

// Resolves the host, starts the connection and then drives PQconnectPoll, waiting for whichever
// readiness it asks for. No exception is used for an ordinary failure: an unresolved name, a
// refusal or a time-out comes back as a connection error.
awaitable<Result<std::unique_ptr<Connection>>> Connection::connect(asio::any_io_executor executor,
                                                                   ConnectOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // libpq would resolve names with a blocking call; resolve here instead and pass the address.
  std::string hostaddr;
  // A host that starts with a slash is the directory of a Unix socket, and an empty one leaves the
  // choice to libpq; neither is resolved.
  if (!options.host.empty() && options.host.front() != '/') {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (!ec) {
      hostaddr = address.to_string();
    } else {
      asio::ip::tcp::resolver resolver(executor);
      auto [rec, results] = co_await resolver.async_resolve(options.host, std::to_string(options.port),
                                                            asio::as_tuple(use_awaitable));
      if (rec || results.empty())
        co_return std::unexpected(Error::connection(
            fmt::format("cannot resolve host {}: {}", options.host, rec ? rec.message() : "no address")));
      // Only the first address is passed on, so further addresses of the name are not tried.
      hostaddr = results.begin()->endpoint().address().to_string();
    }
  }
  std::string port = std::to_string(options.port);
  std::vector<const char*> keys;
  std::vector<const char*> values;
  // Only the pointer of the value is kept, so each string must live until PQconnectStartParams has
  // returned. That is why the constants below are named strings and not temporaries.
  auto add = [&](const char* k, const std::string& v) {
    keys.push_back(k);
    values.push_back(v.c_str());
  };
  static const std::string disable = "disable", verify_full = "verify-full", utf8 = "UTF8",
                           system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  // The name is passed along with hostaddr: libpq connects to the address, but verify-full
  // compares the server's certificate with the name.
  add("host", options.host);
  if (!hostaddr.empty()) add("hostaddr", hostaddr);
  add("port", port);
  add("user", options.user);
  if (options.password) add("password", *options.password);
  add("dbname", options.dbname);
  add("client_encoding", utf8);
  add("gssencmode", disable);
  if (options.tls) {
    add("sslmode", verify_full);
    add("sslrootcert", options.tls_root_cert ? *options.tls_root_cert : system_bundle);
  } else {
    add("sslmode", disable);
  }
  // libpq finds the end of both arrays by a null keyword.
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // The last argument, 0, keeps libpq from expanding dbname as a connection string: it is taken as
  // a plain database name.
  PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
  if (!raw) co_return std::unexpected(Error::connection("out of memory"));
  // No Connection owns the handle yet, so it is freed by hand here. From the construction below
  // on, an early return frees it through the destructor.
  if (PQstatus(raw) == CONNECTION_BAD || PQsocket(raw) < 0) {
    auto message = trimmed(PQerrorMessage(raw));
    PQfinish(raw);
    co_return std::unexpected(Error::connection(message));
  }
  std::unique_ptr<Connection> conn(new Connection(executor, raw, PQsocket(raw)));
  asio::steady_timer timer(executor);
  // Set once before the loop, so the limit covers all polling steps together and does not start
  // again with each; name resolution is over by then.
  timer.expires_after(options.connect_timeout);
  // libpq's protocol for this handshake: before the first PQconnectPoll, behave as if it had asked
  // for writing.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) co_return std::unexpected(Error::connection(trimmed(PQerrorMessage(raw))));
    int fd = PQsocket(raw);
    if (fd < 0) co_return std::unexpected(Error::connection(trimmed(PQerrorMessage(raw))));
    // PQconnectPoll may close its socket and open another, for instance for a further attempt, so
    // the descriptor is compared before each wait. The old one is released, not closed, as libpq
    // has dealt with it already.
    if (fd != conn->socket_.native_handle()) {
      conn->socket_.release();
      conn->socket_.assign(fd);
    }
    auto which = state == PGRES_POLLING_READING ? descriptor_base::wait_read : descriptor_base::wait_write;
    // The first wait to finish cancels the other; index 1 is the timer. The tuples turn errors
    // into values, so a failed socket wait simply leads to PQconnectPoll, which finds out what
    // happened.
    auto outcome = co_await (conn->socket_.async_wait(which, asio::as_tuple(use_awaitable)) ||
                             timer.async_wait(asio::as_tuple(use_awaitable)));
    if (outcome.index() == 1)
      co_return std::unexpected(Error::connection(fmt::format(
          "timed out after {} ms while connecting", options.connect_timeout.count())));
    state = PQconnectPoll(raw);
  }
  // From here on a send queues what the socket does not accept at once, instead of blocking the
  // thread; flush() pushes out the rest.
  PQsetnonblocking(raw, 1);
  PQsetNoticeProcessor(raw, ignore_notice, nullptr);
  co_return conn;
}

// broken_ remembers failures that libpq's own status may not show, such as a failed wait on the
// socket.
bool Connection::broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

// True also for a transaction that has failed, since it too stays open until a rollback. A command
// still in progress has another status and gives false.
bool Connection::idle_in_transaction() const {
  auto s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

bool Connection::transaction_failed() const { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }

// Tests the connection without waiting or sending anything. A connection in use gives false
// without being marked broken. A rollback sent by send_rollback_nowait() has to be settled first,
// as its answer would count as unexpected input here.
bool Connection::check_alive() {
  if (broken() || busy_ || pipelined_ != 0) return false;
  // An idle connection has nothing to read. Anything there is the server saying goodbye: the
  // FATAL notice of a shutdown ("terminating connection due to administrator command"), then
  // the end of the stream, or the end alone.
  pollfd ready{PQsocket(conn_), POLLIN, 0};
  // The zero time limit makes poll return at once. Both readable data and a failure of poll itself
  // (-1) count as a dead connection.
  if (ready.fd < 0 || ::poll(&ready, 1, 0) != 0 || data_pending() || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return false;
  }
  return true;
}

// Marks the connection broken and builds the error to return. libpq's message is preferred, and
// `what` is used only when libpq has none.
Error Connection::lost(std::string_view what) {
  broken_ = true;
  auto message = trimmed(PQerrorMessage(conn_));
  if (message.empty()) message = std::string(what);
  return Error::connection(message);
}

// Without TLS, PQsslStruct gives null and the answer is false: the socket's readiness then tells
// everything.
bool Connection::data_pending() {
  // Bytes already decrypted by the TLS layer do not show as socket readiness.
  if (auto* ssl = static_cast<SSL*>(PQsslStruct(conn_, "OpenSSL"))) return SSL_pending(ssl) > 0;
  return false;
}

// PQflush gives 0 when all is sent, 1 when data is left and -1 on failure. With data left, it
// waits until the socket is writable and tries again.
awaitable<Result<void>> Connection::flush() {
  for (;;) {
    int r = PQflush(conn_);
    if (r == 0) co_return Result<void>{};
    if (r < 0) co_return std::unexpected(lost("could not send data to the server"));
    boost::system::error_code ec;
    co_await socket_.async_wait(descriptor_base::wait_write, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(lost(ec.message()));
  }
}

// Gives the next result, which the caller must clear, or null at the end of a command's results.
// PQgetResult would block while libpq is busy, so it is called only once PQisBusy says that a
// whole result has arrived.
awaitable<Result<pg_result*>> Connection::next_result() {
  for (;;) {
    if (!PQisBusy(conn_)) co_return PQgetResult(conn_);
    // With decrypted bytes waiting in the TLS layer the socket may never become readable, so a
    // wait here could hang; they are consumed directly.
    if (!data_pending()) {
      boost::system::error_code ec;
      co_await socket_.async_wait(descriptor_base::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::unexpected(lost(ec.message()));
    }
    if (!PQconsumeInput(conn_)) co_return std::unexpected(lost("could not receive data from the server"));
  }
}

// Reads the outstanding results to their end and throws them away, errors included. It flushes
// first because the command may have been sent only in part. pending_results_ is cleared only once
// the closing null has come.
awaitable<Result<void>> Connection::drain() {
  if (auto f = co_await flush(); !f) co_return f;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    PQclear(*r);
  }
  pending_results_ = false;
  co_return Result<void>{};
}

// Starts a rollback without suspending, so that code that cannot await, such as a destructor, can
// call it. Its answer is read later, by settle() or by the drain at the start of the next
// statement. Outside a transaction, or while something else is in progress, it does nothing.
void Connection::send_rollback_nowait() {
  if (broken() || busy_ || pending_results_ || pipelined_ != 0 || !idle_in_transaction()) return;
  if (!PQsendQuery(conn_, "ROLLBACK")) {
    broken_ = true;
    return;
  }
  pending_results_ = true;
  // A return of 1 is no failure: the unsent rest goes out with the flush in drain().
  if (PQflush(conn_) < 0) broken_ = true;
}

// Reads the answer of an earlier rollback, if there is one, so that the connection is idle again.
// On a failure the connection is already marked broken.
awaitable<Result<void>> Connection::settle() {
  if (!pending_results_) co_return Result<void>{};
  busy_ = true;
  auto r = co_await drain();
  busy_ = false;
  co_return r;
}

// Takes two round trips: one to parse the statement, one to describe it. The description supplies
// the parameter types, by which send_prepared() encodes the values. An empty name makes the
// unnamed statement.
awaitable<Result<Prepared>> Connection::prepare_on_server(const std::string& name, std::string_view text) {
  // libpq needs a terminating null, which a string_view does not promise.
  const std::string statement(text);
  // Zero parameter types are given, so the server infers them all from the statement.
  if (!PQsendPrepare(conn_, name.c_str(), statement.c_str(), 0, nullptr))
    co_return std::unexpected(lost("could not send the statement"));
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
  std::optional<Error> failure;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    ResultPtr res(*r);
    // The first error is kept but the loop reads on to the null result: libpq accepts no new
    // command before that.
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && !failure) failure = server_error(res.get());
  }
  if (failure) co_return std::unexpected(*failure);

  if (!PQsendDescribePrepared(conn_, name.c_str())) co_return std::unexpected(lost("could not send describe"));
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
  Prepared out{name, {}, {}};
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    ResultPtr res(*r);
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
      if (!failure) failure = server_error(res.get());
      continue;
    }
    for (int i = 0; i < PQnparams(res.get()); ++i) out.param_types.push_back(PQparamtype(res.get(), i));
    for (int i = 0; i < PQnfields(res.get()); ++i) out.column_types.push_back(PQftype(res.get(), i));
  }
  if (failure) co_return std::unexpected(*failure);
  co_return out;
}

// Gives the cached handle for the same text, or prepares the statement and caches it. A text that
// fails is not cached, so the next call asks the server again.
awaitable<Result<std::shared_ptr<const Prepared>>> Connection::prepare(std::string_view text) {
  if (auto it = cache_.find(text); it != cache_.end()) co_return it->second;
  if (broken()) co_return std::unexpected(Error::connection("the connection is closed"));
  if (auto p = refuse_while_pipelined(); !p) co_return std::unexpected(p.error());
  busy_ = true;
  if (pending_results_) {
    // The early return leaves busy_ set, which changes nothing: drain() fails only through lost(),
    // so the connection is broken by then.
    if (auto d = co_await drain(); !d) co_return std::unexpected(d.error());
  }
  // The counter moves on even when preparing fails, so a name is not used twice on a connection:
  // mw1, mw2 and so on.
  auto name = fmt::format("mw{}", ++next_statement_);
  auto prepared = co_await prepare_on_server(name, text);
  busy_ = false;
  if (!prepared) co_return std::unexpected(prepared.error());
  ++prepares_;
  auto handle = std::make_shared<const Prepared>(std::move(*prepared));
  cache_.emplace(std::string(text), handle);
  co_return handle;
}

// In pipeline mode the next results belong to statements sent earlier, so an ordinary statement
// would read another's answer. All of them have to be collected with next_pipelined() first.
Result<void> Connection::refuse_while_pipelined() const {
  if (pipelined_ != 0) return std::unexpected(Error::connection("pipelined statements are still outstanding"));
  return {};
}

// Encodes the parameters and sends the statement; on an encoding error nothing is sent.
Result<void> Connection::send_prepared(const Prepared& statement, std::span<const Param> params) {
  const std::size_t n = statement.param_types.size();
  if (params.size() != n)
    return std::unexpected(
        Error::parameter(fmt::format("the statement takes {} parameters, {} were given", n, params.size())));
  // Statements take a handful of parameters: keep them off the heap.
  std::string buffer;
  buffer.reserve(256);
  // Offsets are kept, not pointers, because the buffer may move as it grows. Values of 4, 8 and 3
  // bytes get offsets 0, 4 and 12, and the pointers are computed only after the last one is
  // encoded. Format 1 is binary, so the lengths are needed.
  boost::container::small_vector<std::size_t, 16> offsets(n);
  boost::container::small_vector<int, 16> lengths(n), formats(n, 1);
  boost::container::small_vector<bool, 16> nulls(n);
  for (std::size_t i = 0; i < n; ++i) {
    nulls[i] = params[i].is_null();
    offsets[i] = buffer.size();
    if (auto e = params[i].encode(statement.param_types[i], buffer); !e) {
      auto err = e.error();
      // Numbered from 1 to match the $1, $2 of the statement's text.
      err.message = fmt::format("parameter ${}: {}", i + 1, err.message);
      return std::unexpected(err);
    }
    lengths[i] = static_cast<int>(buffer.size() - offsets[i]);
  }
  boost::container::small_vector<const char*, 16> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = nulls[i] ? nullptr : buffer.data() + offsets[i];

  // A null pointer stands for SQL NULL, whatever its length says. The final 1 asks for the result
  // columns in binary too.
  if (!PQsendQueryPrepared(conn_, statement.name.c_str(), static_cast<int>(n), values.data(), lengths.data(),
                           formats.data(), 1))
    return std::unexpected(lost("could not send the query"));
  return {};
}

// Common part of execute(), query() and execute_uncached(), which set and clear busy_ around it.
// With a null sink, rows are read and dropped.
awaitable<Result<std::uint64_t>> Connection::run(const Prepared& statement, std::span<const Param> params,
                                                  const RowSink* sink, Rows rows) {
  if (broken()) co_return std::unexpected(Error::connection("the connection is closed"));
  if (auto p = refuse_while_pipelined(); !p) co_return std::unexpected(p.error());
  if (pending_results_) {
    if (auto d = co_await drain(); !d) co_return std::unexpected(d.error());
  }
  if (auto sent = send_prepared(statement, params); !sent) co_return std::unexpected(sent.error());
  // libpq accepts this only right after the send, before any result is read. Rows then arrive one
  // per result, followed by an empty PGRES_TUPLES_OK, instead of all being held in memory.
  if (sink && rows == Rows::streamed) PQsetSingleRowMode(conn_);
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());

  std::optional<Error> failure;
  std::uint64_t affected = 0;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    ResultPtr res(*r);
    switch (PQresultStatus(res.get())) {
      case PGRES_SINGLE_TUPLE:
      case PGRES_TUPLES_OK:
        // After the sink or the server has failed, no more rows are handed over, but the remaining
        // results are still read so that the connection can take the next statement. When
        // streaming, the sink may already have had rows of a statement that fails later.
        for (int row = 0; row < PQntuples(res.get()) && sink && !failure; ++row) {
          if (auto s = (*sink)(RowView(res.get(), row)); !s) failure = s.error();
        }
        break;
      case PGRES_COMMAND_OK:
        affected = affected_rows(res.get());
        break;
      case PGRES_FATAL_ERROR:
        if (!failure) failure = server_error(res.get());
        break;
      default:
        if (!failure)
          failure = Error::connection(fmt::format("unexpected result {}", PQresStatus(PQresultStatus(res.get()))));
    }
  }
  if (failure) co_return std::unexpected(*failure);
  co_return affected;
}

awaitable<Result<std::uint64_t>> Connection::execute(const Prepared& statement, std::span<const Param> params) {
  busy_ = true;
  auto r = co_await run(statement, params, nullptr);
  busy_ = false;
  co_return r;
}

awaitable<Result<void>> Connection::query(const Prepared& statement, std::span<const Param> params,
                                          const RowSink& sink, Rows rows) {
  busy_ = true;
  auto r = co_await run(statement, params, &sink, rows);
  busy_ = false;
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

// Prepares under the empty name and runs the statement at once. The cache is neither searched nor
// filled, so one-off texts do not pile up on the server.
awaitable<Result<std::uint64_t>> Connection::execute_uncached(std::string_view text, std::span<const Param> params) {
  if (broken()) co_return std::unexpected(Error::connection("the connection is closed"));
  if (auto p = refuse_while_pipelined(); !p) co_return std::unexpected(p.error());
  busy_ = true;
  if (pending_results_) {
    if (auto d = co_await drain(); !d) co_return std::unexpected(d.error());
  }
  // The unnamed statement lives until the next unnamed one replaces it.
  auto prepared = co_await prepare_on_server("", text);
  if (!prepared) {
    busy_ = false;
    co_return std::unexpected(prepared.error());
  }
  auto r = co_await run(*prepared, params, nullptr);
  busy_ = false;
  co_return r;
}

// Uses the simple protocol, so the text may hold several statements separated by semicolons; each
// gives a result of its own. Rows are dropped and the first error is reported after all results
// are read.
awaitable<Result<void>> Connection::simple_query(std::string_view text) {
  if (broken()) co_return std::unexpected(Error::connection("the connection is closed"));
  if (auto p = refuse_while_pipelined(); !p) co_return p;
  busy_ = true;
  if (pending_results_) {
    if (auto d = co_await drain(); !d) co_return std::unexpected(d.error());
  }
  const std::string sql(text);
  if (!PQsendQuery(conn_, sql.c_str())) co_return std::unexpected(lost("could not send the query"));
  if (auto f = co_await flush(); !f) co_return std::unexpected(f.error());
  std::optional<Error> failure;
  for (;;) {
    auto r = co_await next_result();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) break;
    ResultPtr res(*r);
    if (PQresultStatus(res.get()) == PGRES_FATAL_ERROR && !failure) failure = server_error(res.get());
  }
  busy_ = false;
  if (failure) co_return std::unexpected(*failure);
  co_return Result<void>{};
}

// Queues one statement followed by its own sync point, so an error ends at that point and does not
// make the server skip the statements after it. Each success must be matched by one
// next_pipelined().
awaitable<Result<void>> Connection::send_pipelined(const Prepared& statement, std::span<const Param> params,
                                                   bool flush_now) {
  if (broken()) co_return std::unexpected(Error::connection("the connection is closed"));
  // libpq enters pipeline mode only on an idle connection, so a rollback's answer has to be read
  // before.
  if (pending_results_) {
    busy_ = true;
    auto d = co_await drain();
    busy_ = false;
    if (!d) co_return d;
  }
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn_))
    co_return std::unexpected(lost("could not enter pipeline mode"));
  busy_ = true;
  if (auto sent = send_prepared(statement, params); !sent) {
    busy_ = false;
    // Leaves pipeline mode only if this statement was to be the first; with others outstanding,
    // their results still have to be read in it.
    if (pipelined_ == 0) PQexitPipelineMode(conn_);
    co_return sent;
  }
  if (!PQpipelineSync(conn_)) co_return std::unexpected(lost("could not send the sync point"));
  // Counted only once the sync point is queued, because next_pipelined() reads up to exactly one
  // sync point for each count.
  ++pipelined_;
  // Returns without waiting for the socket, so a caller can queue several statements in a row;
  // next_pipelined() sends what is still buffered.
  if (!flush_now) {
    busy_ = false;
    co_return Result<void>{};
  }
  auto f = co_await flush();
  busy_ = false;
  co_return f;
}

// Takes in what has arrived, without waiting, and tells whether the next result can be read.
bool Connection::pipelined_ready() {
  if (pipelined_ == 0) return false;
  if (broken() || !PQconsumeInput(conn_)) return true;  // reading reports the loss
  return !PQisBusy(conn_);
}

// Gives the outcome of the oldest outstanding statement, since results come in the order of
// sending. A statement's own error still lets the loop read on to the sync point, so the next call
// starts at the next statement.
awaitable<Result<std::uint64_t>> Connection::next_pipelined() {
  if (pipelined_ == 0) co_return std::unexpected(Error::connection("no pipelined statement is outstanding"));
  busy_ = true;
  if (auto f = co_await flush(); !f) {  // statements sent without a flush
    busy_ = false;
    co_return std::unexpected(f.error());
  }
  std::optional<Error> failure;
  std::uint64_t affected = 0;
  int ends = 0;  // a statement's results end with one null result; its sync point follows
  for (;;) {
    auto r = co_await next_result();
    if (!r) {
      busy_ = false;
      co_return std::unexpected(r.error());
    }
    if (!*r) {
      // An INSERT gives PGRES_COMMAND_OK, one null, then PGRES_PIPELINE_SYNC, so ends stops at 1.
      // A second null means the sync point is missing and results can no longer be matched to
      // statements, so the connection is given up.
      if (++ends > 1) {
        busy_ = false;
        co_return std::unexpected(lost("the sync point of a pipelined statement did not come"));
      }
      continue;
    }
    ResultPtr res(*r);
    const auto status = PQresultStatus(res.get());
    if (status == PGRES_PIPELINE_SYNC) break;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
      affected = affected_rows(res.get());
    } else if (!failure) {
      failure = status == PGRES_FATAL_ERROR ? server_error(res.get())
                                            : Error::connection(fmt::format("unexpected result {}", PQresStatus(status)));
    }
  }
  // With three outstanding, the first two calls leave 2 and 1 and stay in pipeline mode; the third
  // reaches 0 and leaves it, after which ordinary statements are accepted again.
  if (--pipelined_ == 0) PQexitPipelineMode(conn_);
  busy_ = false;
  if (failure) co_return std::unexpected(*failure);
  co_return affected;
}

}  // namespace pg
