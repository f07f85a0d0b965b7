// The file service over a small site root of the test's own, through real connections (one answer also
// written out in the test itself).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "lib/http/router.hpp"
#include "lib/http/static_files.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::HeaderList;
using test_support::http_request;

// sha256("let hashed;") begins with these 16 hex digits.
constexpr const char* kHashedName = "bundle.aed1790e37c4982d.js";
// Tue, 02 Jan 2024 03:04:05 GMT
const auto kWritten = std::chrono::system_clock::from_time_t(1704164645);

// SetUp builds a small site in a fresh temporary directory, a test calls serve() to put a file
// service and a server over it, and then sends real requests to the port that serve() returns. A
// test that changes files does so through write() and base_, and the order matters: what is on
// disk when serve() runs is what the service starts from.
class StaticFiles : public ::testing::Test {
 protected:
  // What may be served lies under root/, while secret.txt lies beside it, so a request that got
  // out of the root would find something to show.
  void SetUp() override {
    // mkdtemp() fills in the six X's in the buffer it is given, so the template has to be a
    // writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-static-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    write("root/css/app.css", "body{}");
    // The three texts differ, so the body of an answer alone tells which representation was sent.
    write("root/app.js", "let x;");
    write("root/app.js.gz", "GZ");
    write("root/app.js.br", "BR");
    // Name and text belong together: if the text changes, the digest in the name no longer fits
    // and the file becomes the same case as the next one.
    write(std::string("root/") + kHashedName, "let hashed;");
    write("root/bundle.0000000000000000.js", "let hashed;");  // a digest that is not its own
    write("root/stale.css", "a{}");
    write("root/stale.css.gz", "OLD");
    write("root/logo.png", "PNG");
    write("secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", base_ / "root/link.txt");
    // Unlike link.txt, this link ends inside the root, and the first test expects it to be served
    // with the text of app.js.
    fs::create_symlink(base_ / "root/app.js", base_ / "root/inside-link.js");
    fs::create_symlink(base_, base_ / "root/up");  // a directory link out
    // The link leads back to its own directory, so a walk that followed directory links would go
    // round in it.
    fs::create_symlink(base_ / "root/css", base_ / "root/css/loop");
    // Times are set after the writing, because a write sets them to now. The variants get the same
    // time as app.js, which still counts as fresh, and a time in whole seconds can be compared
    // exactly with an HTTP date.
    for (const char* f : {"root/app.js", "root/app.js.gz", "root/app.js.br", "root/stale.css"})
      fs::last_write_time(base_ / f, std::chrono::file_clock::from_sys(kWritten));
    // One hour older than stale.css, so this variant counts as made from an earlier text and must
    // not be sent.
    fs::last_write_time(base_ / "root/stale.css.gz",
                        std::chrono::file_clock::from_sys(kWritten - std::chrono::hours(1)));
  }
  // The server goes first, so that no request is being answered while the tree disappears.
  // remove_all() deletes links themselves and does not follow them, so root/up does not lead it
  // back to the top.
  void TearDown() override {
    server_.reset();
    fs::remove_all(base_);
  }
  // Creates the directories on the way and replaces an existing file. The stream is a temporary
  // and closes at the end of the statement, so the bytes are in the file when this returns; the
  // file's time becomes now, and a test that needs another one sets it afterwards.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((base_ / rel).parent_path());
    std::ofstream(base_ / rel, std::ios::binary) << text;
  }
  // Builds a new service over the root as it is at this moment and returns the port of a new
  // server. A second call replaces both, which is how a test plays a restart; the port must then
  // be taken from the new return value.
  int serve(http::FileServiceOptions options = {}) {
    files_ = std::make_shared<const http::FileService>(base_ / "root", options);
    http::Router r;
    for (auto m : {http::Verb::get, http::Verb::head}) {
      // The bare prefix has no path for the second pattern to capture, so it needs a route of its
      // own. Without it "/static" would get the fallback's text in place of the service's empty
      // 404.
      r.add(m, "/static", http::static_files(files_));
      r.add(m, "/static/{*path}", http::static_files(files_));
    }
    // This 404 has a body and the file service's has none, so a test can tell which of the two
    // answered.
    r.fallback([](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::text_response(http::Status::not_found, "fallback");
    });
    server_ = std::make_unique<test_support::TestServer>();
    // The handler owns the router through a shared pointer: the router outlives this function, and
    // copies of the handler use the same one.
    server_->start(
        [r = std::make_shared<const http::Router>(std::move(r))](http::Request& request) { return (*r)(request); });
    return server_->port();
  }

  fs::path base_;
  // Kept here besides the routes so that a test can ask the service itself, as with held_bytes().
  std::shared_ptr<const http::FileService> files_;
  // Null until serve() is called. As the last member it is also destroyed first, before the
  // service and the path.
  std::unique_ptr<test_support::TestServer> server_;
};

TEST_F(StaticFiles, ServesFilesAndRefusesEveryWayOut) {
  const int port = serve();
  auto css = http_request(port, "GET", "/static/css/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(http_request(port, "GET", "/static/inside-link.js").body, "let x;");

  // Missing names and directories come first, then ways out: dots plain and encoded in either
  // case, an encoded or doubled slash, a backslash, a zero byte, and links. "%252e%252e" decodes
  // once to "%2e%2e", which is just a name that does not exist; a second decoding would make it
  // "..". The last target names a file that is inside the root, but it is reached through a
  // directory link, and that is refused too.
  for (const char* target :
       {"/static/missing.css", "/static", "/static/", "/static/css", "/static/../secret.txt",
        "/static/%2e%2e/secret.txt", "/static/css/%2E%2E/%2E%2E/secret.txt", "/static/%2Fetc%2Fpasswd",
        "/static//etc/passwd", "/static/css%5C..%5Capp.css", "/static/app.js%00.css", "/static/link.txt",
        "/static/%252e%252e/secret.txt", "/static/up/secret.txt", "/static/css/loop/app.css"}) {
    auto reply = http_request(port, "GET", target);
    EXPECT_EQ(reply.status, 404) << target;
    // The fallback would have answered "fallback", so an empty body shows that the target reached
    // the file service and was refused there.
    EXPECT_EQ(reply.body, "") << target;
  }
  // The path matches a route but the method does not, so the answer is 405 with the registered
  // methods and not the fallback's 404.
  auto post = http_request(port, "POST", "/static/app.js", {}, "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("allow"), "GET,HEAD");
}

TEST_F(StaticFiles, ValidatorsEncodingsAndCacheLifetimes) {
  const int port = serve();
  // Both tags are taken from real answers, so the table below does not depend on how a tag is
  // computed.
  const std::string etag = http_request(port, "GET", "/static/app.js").header("etag");
  const std::string gz_etag = http_request(port, "GET", "/static/app.js", {{"Accept-Encoding", "gzip"}}).header("etag");
  // These two stop the test on failure because rows of the table are built from the tags. If the
  // plain and the gzip tag were equal, the row that sends one and asks for the other would prove
  // nothing.
  ASSERT_EQ(etag.size(), 34u) << etag;
  ASSERT_NE(gz_etag, etag);
  const std::string written = "Tue, 02 Jan 2024 03:04:05 GMT";

  // A row is one request with the answer expected for it. An empty encoding or vary means that the
  // header is missing.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    HeaderList headers;
    // A tag is compared with the tag of the representation chosen for this request, and it decides
    // alone: a tag that does not match gives 200 even beside a date that would give 304. A date
    // gives 304 when the file is no newer, so 03:04:05 does and one second earlier does not; an
    // unreadable date is ignored.
    int status;
    std::string body;
    // The highest weight wins, and br wins a tie. In "br;q=0.5, gzip" gzip has the default weight
    // 1 and is sent; "gzip, deflate, br, zstd" weighs all alike, so br is sent. A weight of 0
    // refuses a coding, and "*" allows br.
    std::string encoding;  // Content-Encoding
    // Only a name that carries the digest of its own bytes may be cached for a year (365 * 86400 =
    // 31536000 seconds), since other bytes would need another name. The rest may be stored but
    // must be revalidated.
    std::string cache;     // Cache-Control
    // Expected on every app.js row, even for plain bytes and for 304, because the choice depended
    // on the request header. Files without a usable variant do not name it.
    std::string vary;
  } cases[] = {
      {"plain", "GET", "/static/app.js", {}, 200, "let x;", "", "no-cache", "Accept-Encoding"},
      {"gzip",
       "GET",
       "/static/app.js",
       {{"Accept-Encoding", "gzip, deflate"}},
       200,
       "GZ",
       "gzip",
       "no-cache",
       "Accept-Encoding"},
      {"br", "GET", "/static/app.js", {{"Accept-Encoding", "br"}}, 200, "BR", "br", "no-cache", "Accept-Encoding"},
      {"both",
       "GET",
       "/static/app.js",
       {{"Accept-Encoding", "gzip, deflate, br, zstd"}},
       200,
       "BR",
       "br",
       "no-cache",
       "Accept-Encoding"},
      {"gzip preferred by weight",
       "GET",
       "/static/app.js",
       {{"Accept-Encoding", "br;q=0.5, gzip"}},
       200,
       "GZ",
       "gzip",
       "no-cache",
       "Accept-Encoding"},
      {"refused codings",
       "GET",
       "/static/app.js",
       {{"Accept-Encoding", "br;q=0, gzip;q=0"}},
       200,
       "let x;",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"none named",
       "GET",
       "/static/app.js",
       {{"Accept-Encoding", "identity"}},
       200,
       "let x;",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"a wildcard",
       "GET",
       "/static/app.js",
       {{"Accept-Encoding", "*"}},
       200,
       "BR",
       "br",
       "no-cache",
       "Accept-Encoding"},
      {"HEAD", "HEAD", "/static/app.js", {}, 200, "", "", "no-cache", "Accept-Encoding"},
      {"304 by ETag", "GET", "/static/app.js", {{"If-None-Match", etag}}, 304, "", "", "no-cache", "Accept-Encoding"},
      {"304 by ETag in a list",
       "GET",
       "/static/app.js",
       {{"If-None-Match", "\"x\", W/" + etag}},
       304,
       "",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"304 by the gzip ETag",
       "GET",
       "/static/app.js",
       {{"If-None-Match", gz_etag}, {"Accept-Encoding", "gzip"}},
       304,
       "",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"another representation's ETag",
       "GET",
       "/static/app.js",
       {{"If-None-Match", etag}, {"Accept-Encoding", "gzip"}},
       200,
       "GZ",
       "gzip",
       "no-cache",
       "Accept-Encoding"},
      {"ETag wins over the date",
       "GET",
       "/static/app.js",
       {{"If-None-Match", "\"other\""}, {"If-Modified-Since", written}},
       200,
       "let x;",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"304 by date",
       "GET",
       "/static/app.js",
       {{"If-Modified-Since", written}},
       304,
       "",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"changed since the date",
       "GET",
       "/static/app.js",
       {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:04 GMT"}},
       200,
       "let x;",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"304 by an RFC 850 date",
       "GET",
       "/static/app.js",
       {{"If-Modified-Since", "Tuesday, 02-Jan-24 03:04:05 GMT"}},
       304,
       "",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"304 by an asctime date",
       "GET",
       "/static/app.js",
       {{"If-Modified-Since", "Tue Jan  2 03:04:05 2024"}},
       304,
       "",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"no date",
       "GET",
       "/static/app.js",
       {{"If-Modified-Since", "yesterday"}},
       200,
       "let x;",
       "",
       "no-cache",
       "Accept-Encoding"},
      {"hashed name",
       "GET",
       std::string("/static/") + kHashedName,
       {},
       200,
       "let hashed;",
       "",
       "public, max-age=31536000, immutable",
       ""},
      {"a digest not its own", "GET", "/static/bundle.0000000000000000.js", {}, 200, "let hashed;", "", "no-cache", ""},
      {"a variant older than its file",
       "GET",
       "/static/stale.css",
       {{"Accept-Encoding", "gzip"}},
       200,
       "a{}",
       "",
       "no-cache",
       ""},
      {"an image", "GET", "/static/logo.png", {{"Accept-Encoding", "gzip, br"}}, 200, "PNG", "", "no-cache", ""},
  };
  for (const auto& c : cases) {
    auto reply = http_request(port, c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    EXPECT_EQ(reply.header("content-encoding"), c.encoding) << c.name;
    EXPECT_EQ(reply.header("cache-control"), c.cache) << c.name;
    EXPECT_EQ(reply.header("vary"), c.vary) << c.name;
    EXPECT_FALSE(reply.header("etag").empty()) << c.name;
    // A 304 has no body, and a length of 0 would describe the file wrongly to a cache.
    if (c.status == 304) {
      EXPECT_EQ(reply.headers.count("content-length"), 0u) << c.name;
    }
    // Variants carry the file's date as well, so one If-Modified-Since value fits every
    // representation.
    if (c.target == "/static/app.js") {
      EXPECT_EQ(reply.header("last-modified"), written) << c.name;
    }
  }
  // HEAD sends no bytes but gives the length a GET would have: "let x;" is 6.
  EXPECT_EQ(http_request(port, "HEAD", "/static/app.js").header("content-length"), "6");
}

TEST(ContentType, ByTheExtensionWhateverItsCase) {
  // Upper and mixed case must find the same type as lower case. A name without a dot and an
  // extension that is not known both end as plain bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"PHOTO.JPG", "image/jpeg"}, {"photo.jpeg", "image/jpeg"}, {"App.JS", "text/javascript; charset=utf-8"},
      {"style.Css", "text/css; charset=utf-8"}, {"README", "application/octet-stream"}, {"a.unknown", "application/octet-stream"}};
  for (const auto& [name, type] : cases) EXPECT_EQ(http::content_type_for(name), type) << name;
}

TEST_F(StaticFiles, FilesAreReadOnceAndAFileAddedLaterWaitsForTheNextStart) {
  const int port = serve();
  // The service has already read the root, so a new file is not found, a changed one keeps its old
  // text and, below, a removed one is still served.
  write("root/later.js", "late");
  write("root/app.js", "changed");
  EXPECT_EQ(http_request(port, "GET", "/static/later.js").status, 404);
  EXPECT_EQ(http_request(port, "GET", "/static/app.js").body, "let x;");
  fs::remove(base_ / "root/css/app.css");
  EXPECT_EQ(http_request(port, "GET", "/static/css/app.css").body, "body{}");

  // The second call reads the root again, and only now do the new file and the new text appear.
  const int restarted = serve();
  EXPECT_EQ(http_request(restarted, "GET", "/static/later.js").body, "late");
  EXPECT_EQ(http_request(restarted, "GET", "/static/app.js").body, "changed");
}

// With a bound of 8 bytes, app.js (6) is past it while its variants (2 each) and one 3-byte file
// are held.
TEST_F(StaticFiles, AFilePastTheMemoryBoundIsReadForEachRequestWithItsHeldVariants) {
  const int port = serve({.memory_limit = 8});
  // 2 + 2 + 3 = 7. One more three-byte file would make 10, and each of the others is larger than
  // the single byte left.
  EXPECT_EQ(files_->held_bytes(), 7u);
  const std::string written = "Tue, 02 Jan 2024 03:04:05 GMT";
  auto big = http_request(port, "GET", "/static/app.js");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, "let x;");
  EXPECT_EQ(big.header("last-modified"), written);
  EXPECT_EQ(big.header("vary"), "Accept-Encoding");
  // The variants are held although their file is not, so an encoded answer works as usual.
  auto gz = http_request(port, "GET", "/static/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.body, "GZ");
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(http_request(port, "HEAD", "/static/app.js").header("content-length"), "6");

  // The digest is made once per version on disk: bytes swapped under the same size and date are
  // not read again to revalidate.
  write("root/app.js", "let y;");
  // "let y;" has 6 bytes like "let x;", so with the old time restored nothing but the content
  // tells the two versions apart. The 304 below shows that the content was not looked at: a digest
  // of the new bytes would give another tag and a 200.
  fs::last_write_time(base_ / "root/app.js", std::chrono::file_clock::from_sys(kWritten));
  EXPECT_EQ(http_request(port, "GET", "/static/app.js", {{"If-None-Match", big.header("etag")}}).status, 304);

  // A new version is served under its own date and tag; the variants, older now, are not used.
  write("root/app.js", "let changed;");
  fs::last_write_time(base_ / "root/app.js", std::chrono::file_clock::from_sys(kWritten + std::chrono::hours(1)));
  // One request checks two things: the held gzip variant must be passed over, and the old tag must
  // no longer match.
  auto changed = http_request(port, "GET", "/static/app.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", big.header("etag")}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "let changed;");
  EXPECT_EQ(changed.header("content-encoding"), "");
  EXPECT_EQ(changed.header("last-modified"), "Tue, 02 Jan 2024 04:04:05 GMT");
  EXPECT_NE(changed.header("etag"), big.header("etag"));
  // The new version is an hour younger than this date, so the date no longer gives 304.
  EXPECT_EQ(http_request(port, "GET", "/static/app.js", {{"If-Modified-Since", written}}).status, 200);

  // A file past the bound is looked up on disk for each request, so its removal shows at once,
  // unlike that of a held file.
  fs::remove(base_ / "root/app.js");
  auto gone = http_request(port, "GET", "/static/app.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "");

  // With a bound of 0 even these 11 bytes are not held, yet the digest in the name is still
  // recognised as the file's own.
  auto hashed_big = serve({.memory_limit = 0});
  auto hashed = http_request(hashed_big, "GET", "/static/" + std::string(kHashedName));
  EXPECT_EQ(hashed.body, "let hashed;");
  EXPECT_EQ(hashed.header("cache-control"), "public, max-age=31536000, immutable");
}

// Past the bound, once a version's digest is known, the file is opened only for the bytes a GET
// sends: not for HEAD (which still gives their length) and not for a revalidation.
TEST_F(StaticFiles, AFilePastTheBoundIsOpenedOnlyForTheBytesAGetSends) {
  const int port = serve({.memory_limit = 8});
  const auto first = http_request(port, "GET", "/static/app.js");  // makes the digest
  // Without IN_NONBLOCK the read loop below would wait for ever once the queue is empty.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch starts after the first GET, so the open that made the digest is not counted. Only
  // opens are reported; asking for the file's size and time raises no event.
  ASSERT_GE(::inotify_add_watch(watch, (base_ / "root/app.js").c_str(), IN_OPEN), 0);
  // The event is queued by the open itself, before the answer leaves.
  const auto opened = [&] {
    // The kernel writes inotify_event structures into this buffer, so it needs their alignment.
    alignas(inotify_event) char events[4096];
    bool any = false;
    while (::read(watch, events, sizeof events) > 0) any = true;
    // The loop has emptied the queue, so each call speaks only of the opens since the call before
    // it.
    return any;
  };
  const auto head = http_request(port, "HEAD", "/static/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "6");
  EXPECT_EQ(head.header("etag"), first.header("etag"));
  EXPECT_FALSE(opened());
  EXPECT_EQ(http_request(port, "GET", "/static/app.js", {{"If-None-Match", first.header("etag")}}).status, 304);
  EXPECT_FALSE(opened());
  EXPECT_EQ(http_request(port, "GET", "/static/app.js").body, "let x;");
  // This also proves the watch: if it reported nothing at all, the two checks above would pass for
  // the wrong reason.
  EXPECT_TRUE(opened());
  ::close(watch);
}

// An answer shares the bytes the service holds (or read for it, past the bound): they stay for as
// long as the answer, after the service is gone, and a text given to the answer replaces them.
TEST_F(StaticFiles, AnAnswerKeepsItsBytesAfterTheServiceIsGone) {
  // With 1 MiB the file is held in memory, with 0 it is read for this one answer. Both ways have
  // to leave bytes that outlive the service.
  for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
    auto files = std::make_shared<const http::FileService>(base_ / "root", http::FileServiceOptions{limit});
    http::RequestHeader request;
    request.method(http::Verb::get);
    asio::io_context io;
    // The coroutine does its work inside io.run(), which returns when nothing is left to do, so
    // get() has its answer ready. The request has to stay alive until then.
    auto answer = asio::co_spawn(io, files->respond(request, "css/app.css"), asio::use_future);
    io.run();
    http::Response res = answer.get();
    // No server or router is involved here, so this gives up the test's only hold on the service
    // before the body is written out.
    files.reset();
    res.prepare_payload();
    std::ostringstream wire;
    wire << res;
    EXPECT_TRUE(wire.str().ends_with("Content-Length: 6\r\n\r\nbody{}")) << limit << ": " << wire.str();
    res.body() = "replaced";
    // The length was set for the 6 old bytes and has to be made again for the 8 new ones.
    res.prepare_payload();
    wire.str("");
    wire << res;
    EXPECT_TRUE(wire.str().ends_with("Content-Length: 8\r\n\r\nreplaced")) << limit << ": " << wire.str();
  }
}

// Only assignment writes a body: text written into bytes it shares would not be sent.
static_assert(!std::is_convertible_v<http::ResponseBody::value_type&, std::string&>);
// True if at least one of the three ways to change a text in place compiles. The expressions are
// only checked, not run.
template <class B>
concept written_in_place = requires(B& b) { b.append("x"); } || requires(B& b) { b += "x"; } || requires(B& b) { b[0] = 'x'; };
static_assert(!written_in_place<http::ResponseBody::value_type>);
// The counterpart to the line above: a plain string satisfies the concept, so the refusal there is
// not due to a mistake in the concept.
static_assert(written_in_place<std::string>);

TEST(HttpDate, FormatsImfFixdateAndParsesTheThreeForms) {
  EXPECT_EQ(http::http_date(kWritten), "Tue, 02 Jan 2024 03:04:05 GMT");
  for (const char* good : {"Tue, 02 Jan 2024 03:04:05 GMT", "Tuesday, 02-Jan-24 03:04:05 GMT", "Tue Jan  2 03:04:05 2024"})
    EXPECT_EQ(http::parse_http_date(good), kWritten) << good;
  // A two-digit year more than 50 years ahead is in the past century.
  EXPECT_EQ(http::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), http::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"));
  // Each text is close to a valid one: a zone other than GMT, an unknown month, a day 32, a year
  // with the wrong number of digits for its form, an hour of one digit, a weekday that is none.
  // All must give no date rather than a near guess.
  for (const char* bad : {"", "Tue, 02 Jan 2024 03:04:05 UTC", "Tue, 02 Foo 2024 03:04:05 GMT", "Tue, 32 Jan 2024 03:04:05 GMT",
                          "Tuesday, 02-Jan-24 03:04:05 UTC", "Tuesday, 02-Jan-2024 03:04:05 GMT", "Tue Jan  2 03:04:05 24",
                          "Tue Jan 32 03:04:05 2024", "Tue Jan  2 3:04:05 2024", "x, 02-Jan-24 03:04:05 GMT"})
    EXPECT_FALSE(http::parse_http_date(bad)) << bad;
}

}  // namespace
