// The start-up of the built server process, up to its NATS connection, against a real nats-server.
#include <gtest/gtest.h>
#include "tests/support/http_client.hpp"
#include "tests/support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The test process's own environment as a null-terminated array of NAME=value strings; run()
// filters it into the environment of the program it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A non-empty MEETWISP_SERVER_BIN wins; unset or empty falls back to the path fixed when the test
// was built.
std::string server_bin() {
  if (const char* b = std::getenv("MEETWISP_SERVER_BIN"); b && *b) return b;
  return MEETWISP_SERVER_BUILD_BIN;
}

// ADD_FAILURE records the failure without leaving the test, so the caller goes on with an empty
// address. The null check on return matters because a std::string must not be built from a null
// pointer.
std::string nats_url() {
  const char* u = std::getenv("MEETWISP_NATS_URL");
  if (!u || !*u) ADD_FAILURE() << "MEETWISP_NATS_URL is not set: start the services (scripts/services start)";
  return u ? u : "";
}



// How a run ended. Either status holds the exit code and signal is 0, or signal is set and status
// stays -1, so tests of an aborted start check signal.
struct Outcome {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;
  std::string err;
};

// Runs a program in `cwd` with the test's environment minus VORLAN__ variables, plus `extra`.
// How the server's standard input is set up, and what happens once both listeners wait for the
// shutdown signal.
struct Stdin {
  bool terminal = false;                 // a pseudo-terminal; else /dev/null
  // Called by run() on its own thread between two reads. While it runs, nobody drains the
  // program's standard error and the time limit is not checked, so it has to stay short.
  std::function<void()> when_ready;      // runs once both servers serve
  // Has an effect only with `terminal` set and `terminate_when_ready` unset.
  bool end_input_when_ready = true;      // then Ctrl+D on the terminal
  bool terminate_when_ready = false;     // or SIGTERM
  std::string end_input_after;           // when set, Ctrl+D only once the server logged this text
};

// The usual input: a terminal that gets Ctrl+D as soon as both servers are ready.
Stdin on_terminal() {
  Stdin s;
  s.terminal = true;
  return s;
}

constexpr const char* ready_line = "App server waiting for shutdown signal";

// Starts argv[0], collects its standard error through a pipe until that pipe closes, then reaps
// the process. Readiness is recognised from the log text, and the actions in `input` are taken
// from inside the read loop. Standard output is discarded. Problems on the way are recorded as
// non-fatal failures, so the caller gets an Outcome even after a timeout.
Outcome run(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& extra,
            std::chrono::seconds limit = std::chrono::seconds(60), const Stdin& input = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Eight characters is the length of VORLAN__. They are compared in upper case, so an inherited
    // vorlan__x is dropped too; a shorter entry is simply taken whole.
    std::string upper = entry.substr(0, 8);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string name = entry.substr(0, entry.find('='));
    // Names in `extra` are skipped here because two entries with one name would leave the
    // inherited one first, where getenv finds it. SPDLOG_LEVEL is dropped so that the caller's log
    // level cannot hide lines the tests look for.
    if (upper == "VORLAN__" || extra.contains(name) || name == "SPDLOG_LEVEL") continue;
    env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  // These arrays point into the strings of `env` and `argv_copy`, so neither may change before
  // execve. Both need a closing null pointer.
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // execve takes pointers to non-const characters, which the const `argv` cannot give.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int pipe_fds[2];
  // With O_CLOEXEC both original descriptors vanish at exec. Only the copy on descriptor 2, which
  // dup2 makes without that flag, stays open, so the pipe reports its end once the server is gone.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  int master = -1, slave = -1;
  if (input.terminal) {
    // The slave side becomes the server's standard input; the test keeps the master side and types
    // into it.
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  // Everything that allocates is done before this point. The child makes only plain system calls
  // until exec, so it cannot get stuck on a lock that another thread held at the moment of the
  // fork.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    // Opened for reading and writing because it can serve as both standard input and standard
    // output.
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(input.terminal ? slave : devnull, 0);
    ::dup2(devnull, 1);
    // Descriptor 0 already holds its own copy of the slave, so both originals can go. The master
    // must not stay open in the server, or the terminal would never hang up on the test's side
    // closing.
    if (input.terminal) {
      ::close(master);
      ::close(slave);
    }
    // A relative program path is resolved after this change of directory. The codes 120 and 121
    // tell a failed chdir or exec from the server's own 0 and 1, and _exit skips the exit handlers
    // and buffered output inherited from the test.
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(121);
  }
  ::close(pipe_fds[1]);
  // The write end closed just above must not stay open here: read would then never return 0 and
  // the loop would run into its limit.
  if (slave >= 0) ::close(slave);
  bool ready = false;
  bool input_ended = false;
  std::size_t ready_at = 0;
  Outcome out;
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Each turn waits for output, adds it to `out.err` and then looks at the whole text again. The
  // loop ends when the pipe closes, on a read error or at the deadline.
  for (;;) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Recomputed every turn, so output does not extend the limit: after 2 of 60 seconds poll may
    // wait at most 58000 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // SIGKILL cannot be caught, so the waitpid after the loop does not wait on a hung server. The
    // Outcome then carries signal SIGKILL besides the recorded failure.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "process did not end in time";
      break;
    }
    // A timeout and an interrupted wait both return to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, static_cast<std::size_t>(n));
    // The accumulated text is searched, not the last piece, because a line can be split over two
    // reads. The capital S keeps the second text from matching inside "App server waiting for
    // shutdown signal", so both servers must have logged their line.
    if (!ready && out.err.find(ready_line) != std::string::npos &&
        out.err.find("Server waiting for shutdown signal") != std::string::npos) {
      ready = true;
      // Marks all text received so far. `end_input_after` is searched from here, so the same words
      // logged during the start do not end the input early.
      ready_at = out.err.size();
      if (input.when_ready) input.when_ready();
      if (input.terminate_when_ready) ::kill(pid, SIGTERM);
    }
    // Tested after every read, since the awaited text may come long after readiness. With an empty
    // `end_input_after` it holds in the same turn in which the server becomes ready, after
    // `when_ready` has returned.
    if (ready && !input_ended && input.terminal && input.end_input_when_ready && !input.terminate_when_ready &&
        (input.end_input_after.empty() || out.err.find(input.end_input_after, ready_at) != std::string::npos)) {
      input_ended = true;
      // Byte 4 is the end-of-file character of a terminal. On an empty line it makes the reader's
      // read return 0, just as Ctrl+D does at a keyboard.
      EXPECT_EQ(::write(master, "\x04", 1), 1);
    }
  }
  ::close(pipe_fds[0]);
  // Kept open until the server's output has ended, because closing the master hangs up the
  // terminal and would be a different event from Ctrl+D.
  if (master >= 0) ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // Exactly one of these two tests holds for a process that has ended, which keeps `status` at -1
  // after a signal.
  if (WIFEXITED(st)) out.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
  return out;
}

// The last line of the standard error: the returned error, after the log lines.
std::string returned(const std::string& err) {
  // Trailing newlines go first, otherwise the last line would be empty: "log\nError: x\n" gives
  // "Error: x".
  std::string text = err;
  while (text.ends_with('\n')) text.pop_back();
  // Without any newline rfind gives npos, and npos + 1 wraps to 0, so the whole text is returned.
  return text.substr(text.rfind('\n') + 1);
}

// A file that cannot be opened gives an empty string here; the search in Deployment's constructor
// then reports it.
std::string committed_config() {
  std::ifstream in("config/app.yml");  // tests run from the repository root
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A copy of the committed configuration with other NATS addresses, in a temp folder.
class Deployment {
 public:
  explicit Deployment(const std::string& nats_nodes, std::map<std::string, std::string> yaml_edits = {}) {
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-startup-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own writable
    // buffer.
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "config");
    // Empty; some tests start the server here to show that it finds the configuration one
    // directory up.
    fs::create_directories(root_ / "server");
    std::string yaml = committed_config();
    const std::string from = "nats_nodes: [nats://127.0.0.1:54222]";
    const auto at = yaml.find(from);
    // The searched text has to match the committed file to the letter. When it is not found,
    // replace throws std::out_of_range, so a change of that line in config/app.yml needs the same
    // change here.
    EXPECT_NE(at, std::string::npos);
    yaml.replace(at, from.size(), "nats_nodes: " + nats_nodes);
    for (const auto& [a, b] : yaml_edits) {
      const auto where = yaml.find(a);
      EXPECT_NE(where, std::string::npos) << a;
      if (where != std::string::npos) yaml.replace(where, a.size(), b);
    }
    std::ofstream(root_ / "config/app.yml") << yaml;
    fs::copy_file("config/dev-clerk-public.pem", root_ / "config/dev-clerk-public.pem");
  }
  ~Deployment() {
    // With an error code remove_all reports a failed removal without throwing; an exception
    // leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// The ports of one run and the variables that point the server at them and at the services.
struct Ports {
  // Picked when the object is made. A test that sends requests itself creates its own Ports, so
  // that its callback knows the numbers the server was given.
  int page = test_support::free_port();
  int ui = test_support::free_port();
};

// The fallbacks for unset services point to port 1 on the loopback address, where normally nothing
// listens, so a forgotten variable shows as a connection error. Paths are made absolute because
// the server runs in the deployment's folder, not in the repository root.
std::map<std::string, std::string> service_env(const Ports& ports) {
  const char* pg = std::getenv("MEETWISP_PG_PORT");
  const char* s3 = std::getenv("MEETWISP_S3_ENDPOINT");
  return {{"VORLAN__SERVER_CONFIG__PORT", std::to_string(ports.page)},
          {"VORLAN__DATABASE_CONFIG__PORT", pg ? pg : "1"},
          {"VORLAN__S3_CONFIG__ENDPOINT", s3 ? s3 : "http://127.0.0.1:1"},
          {"VORLAN__IP2LOC_DB_PATH", fs::absolute("data/ip2location-dev.bin").string()},
          {"MEETWISP_UI_SITE_ADDR", "127.0.0.1:" + std::to_string(ports.ui)},
          {"MEETWISP_UI_SITE_ROOT", fs::absolute("target/site").string()}};
}

// Starts the server on a terminal and ends its input once it serves.
Outcome start(const fs::path& cwd, std::map<std::string, std::string> env = {}, Stdin input = on_terminal()) {
  // One pair of ports for every call in this test process. That works because run() returns only
  // after the server has ended, so two of these servers never run at once.
  static const Ports ports;
  auto all = service_env(ports);
  // An empty value means "not set". For VORLAN__ names this is complete, since run() also drops
  // inherited ones; for another name, erasing it here lets a value from the test's own environment
  // through.
  for (auto& [k, v] : env) {
    if (v.empty())
      all.erase(k);  // left to the configuration
    else
      all[k] = v;
  }
  return run({server_bin()}, cwd, all, std::chrono::seconds(60), input);
}

TEST(Startup, ServesAndEndsWithStatusZeroOnEndOfInput) {
  Deployment d("[" + nats_url() + "]");
  const auto ok = start(d.root());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err.find("Error"), std::string::npos) << ok.err;
  EXPECT_NE(ok.err.find("Application shutdown complete"), std::string::npos) << ok.err;
  const std::string closed = "The admin area is closed: admin_area_config.password_hash is empty";
  EXPECT_NE(ok.err.find(closed), std::string::npos) << ok.err;
  // Equal first and last positions mean the line occurs once. The check above is needed with it,
  // because both searches also agree when the text is absent.
  EXPECT_EQ(ok.err.find(closed), ok.err.rfind(closed)) << ok.err;
  // The committed configuration is a development one: the start says what that skips.
  const std::string dev_mode = "[warning] enable_local_dev_mode is on: offers skip language detection";
  EXPECT_NE(ok.err.find(dev_mode), std::string::npos) << ok.err;
  EXPECT_EQ(ok.err.find(dev_mode), ok.err.rfind(dev_mode)) << ok.err;
  // The deployment has no static files: the start names the folder the pages miss.
  const std::string no_static = "[warning] The folder of static files " + (d.root() / "static").string() +
                                " (asset_config.asset_path) is missing: the pages are served without their style sheet and scripts";
  EXPECT_NE(ok.err.find(no_static), std::string::npos) << ok.err;
  EXPECT_EQ(ok.err.find(no_static), ok.err.rfind(no_static)) << ok.err;

  // From one directory below the configuration, with two worker threads, and a static folder that
  // a copy without a build left empty.
  fs::create_directories(d.root() / "static");
  // Same deployment, started one level down. The warning expected below still names the static
  // folder under the root, so that folder must not be resolved against the start directory.
  const auto below = start(d.root() / "server", {{"MEETWISP_WORKER_THREADS", "2"}, {"VORLAN__ENABLE_LOCAL_DEV_MODE", "false"}});
  EXPECT_EQ(below.status, 0) << below.err;
  EXPECT_EQ(below.err.find("enable_local_dev_mode"), std::string::npos) << below.err;
  const std::string empty_static =
      "[warning] The folder of static files " + (d.root() / "static").string() +
      " (asset_config.asset_path) holds no style.css: the pages are served without their style sheet";
  EXPECT_NE(below.err.find(empty_static), std::string::npos) << below.err;
  EXPECT_EQ(below.err.find(empty_static), below.err.rfind(empty_static)) << below.err;
  // An empty folder and an absent one have different messages, and only the first may appear here.
  EXPECT_EQ(below.err.find("is missing"), std::string::npos) << below.err;
}

TEST(Startup, NatsDownEndsWithStatusOneAndTheNatsError) {
  // The port was free a moment ago and nothing is started on it, so the connection fails.
  Deployment d("[nats://127.0.0.1:" + std::to_string(test_support::free_port()) + "]");
  const auto r = start(d.root());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(returned(r.err).starts_with("Error: NatsError { nats_error: \"")) << r.err;
  EXPECT_NE(r.err.find("No server available for connection"), std::string::npos) << r.err;
  // The error carries the source file it was made in, so moving the connection code out of
  // server/src/main.cpp changes this text.
  EXPECT_NE(r.err.find("location: Location { file: \"server/src/main.cpp\""), std::string::npos) << r.err;
  // Before the returned error, a line that names the address.
  const auto named = r.err.find("[error] Cannot connect to NATS at nats://127.0.0.1:");
  EXPECT_NE(named, std::string::npos) << r.err;
  EXPECT_LT(named, r.err.find("Error: NatsError")) << r.err;
}

// The object store is needed only to publish: one that does not answer at start is named with
// its address and the cause, the server starts all the same, and /health names it.
TEST(Startup, AnObjectStoreThatDoesNotAnswerIsNamedAndTheStartGoesOn) {
  Deployment d("[" + nats_url() + "]");
  const Ports ports;
  const std::string store = "http://127.0.0.1:" + std::to_string(test_support::free_port());
  test_support::HttpReply health;
  Stdin input = on_terminal();
  // Runs while the server is up and fills `health` for the checks after the run. Capturing by
  // reference works because run() calls it before returning, while these locals exist.
  input.when_ready = [&] { health = test_support::http_request(ports.ui, "GET", "/health"); };
  auto env = service_env(ports);
  env["VORLAN__S3_CONFIG__ENDPOINT"] = store;
  const auto r = run({server_bin()}, d.root(), env, std::chrono::seconds(60), input);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* bucket : {"unverified-offer-images", "offer-images"}) {
    const std::string line = "[warning] Cannot reach the object store at " + store + " (bucket " + bucket + "): ";
    const auto at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
    // Leaves out the first letter to accept both "Connect" and "connect" in the cause, and
    // searches behind the matched line so that its own words do not count.
    EXPECT_NE(r.err.find("onnect", at + line.size()), std::string::npos) << r.err;  // the cause
  }
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "down: object store\n");
}

// What an operator reads when the database refuses the start: the client's cause, with the
// address, user and database, never the password.
TEST(Startup, DatabaseFailuresNameTheCauseAndTheAddress) {
  Deployment d("[" + nats_url() + "]");
  const char* pg = std::getenv("MEETWISP_PG_PORT");
  // Same fallback as in service_env(), so the expected address is the one the server was told to
  // use.
  const std::string port = pg ? pg : "1";
  const std::string closed = std::to_string(test_support::free_port());
  // One override of the environment, the start of the line it must produce, and the cause that has
  // to follow it. The last case reaches the server's default "postgres" database, so the
  // connection works and the first query fails.
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
    std::string cause;
  } cases[] = {
      {{{"VORLAN__DATABASE_CONFIG__PASSWORD", "wrong-pw-7"}},
       "Cannot connect to the database meetwisp as meetwisp at 127.0.0.1:" + port + ": ",
       "password authentication failed"},
      {{{"VORLAN__DATABASE_CONFIG__DB_NAME", "no_such_db"}},
       "Cannot connect to the database no_such_db as meetwisp at 127.0.0.1:" + port + ": ",
       "no_such_db"},
      {{{"VORLAN__DATABASE_CONFIG__PORT", closed}},
       "Cannot connect to the database meetwisp as meetwisp at 127.0.0.1:" + closed + ": ",
       "Connection refused"},
      // A database without the schema.
      {{{"VORLAN__DATABASE_CONFIG__DB_NAME", "postgres"}}, "Cannot read language en from the database postgres: ",
       "relation \"language\" does not exist"},
  };
  for (const auto& c : cases) {
    const auto r = start(d.root(), c.env);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto line = r.err.find(c.line);
    EXPECT_NE(line, std::string::npos) << c.line << "\n" << r.err;
    EXPECT_NE(r.err.find(c.cause, line), std::string::npos) << c.cause << "\n" << r.err;
    // The readable line has to come before the returned error, not only somewhere in the output.
    EXPECT_LT(line, r.err.find("Error: UnexpectedError")) << r.err;
    // Both strings are checked in every case, so a failure unrelated to the password must not
    // print it either.
    EXPECT_EQ(r.err.find("wrong-pw-7"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("meetwisp-local"), std::string::npos) << r.err;
  }
}

// A session bucket left by an earlier start with another lifetime stops the start; the error
// names the bucket and the settings.
TEST(Startup, ASessionBucketWithOtherSettingsNamesTheBucketAndTheSetting) {
  Deployment d("[" + nats_url() + "]");
  // ASSERT rather than EXPECT: without a first successful start the second one has no stored
  // settings to differ from.
  ASSERT_EQ(start(d.root()).status, 0);  // the buckets exist with the committed settings
  const auto r = start(d.root(), {{"VORLAN__ADMIN_AREA_CONFIG__SESSION_TIMEOUT_MINUTES", "31"}});
  // This stop ends the process by SIGABRT, unlike the returned errors, which end it with status 1.
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  // The message is printed in quoted form, so its inner quotes carry a backslash in the output.
  // The requested 31 minutes stand beside the stored 30, while the replica count is equal on both
  // sides.
  EXPECT_NE(r.err.find("StoreCreationError { source: \"bucket \\\"admin_sessions\\\" with "
                       "admin_area_config.session_timeout_minutes = 31 (stored: 30), nats_config.replicas = 1 (stored: 1): "),
            std::string::npos)
      << r.err;
}

TEST(Startup, ConfigurationErrorsAreFatalStops) {
  Deployment d("[" + nats_url() + "]");
  // A .env above the start directory is read before the configuration.
  std::ofstream(d.root() / ".env") << "VORLAN__SERVER_CONFIG__PORT=abc\n";
  // The empty value removes the port that service_env() sets. Otherwise the environment would win
  // and the "abc" from the file would never be looked at.
  const auto r = start(d.root() / "server", {{"VORLAN__SERVER_CONFIG__PORT", ""}});
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("fatal: load_app_config failed at server/src/main.cpp:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("invalid type: string \"abc\", expected an integer for key `server_config.port` in the environment"),
            std::string::npos)
      << r.err;

  // The environment wins over .env.
  const auto env_wins = start(d.root() / "server", {{"VORLAN__SERVER_CONFIG__PORT", std::to_string(test_support::free_port())}});
  EXPECT_EQ(env_wins.status, 0) << env_wins.err;
}

TEST(Startup, BadThreadCountStopsBeforeAnythingElse) {
  Deployment d("[" + nats_url() + "]");
  // Zero and a word that is no number are both refused, and the second variable is held to the
  // same rule.
  const std::pair<std::string, std::string> cases[] = {
      {"MEETWISP_WORKER_THREADS", "0"}, {"MEETWISP_WORKER_THREADS", "many"}, {"MEETWISP_BLOCKING_THREADS", "0"}};
  for (const auto& [variable, bad] : cases) {
    const auto r = start(d.root(), {{variable, bad}});
    EXPECT_EQ(r.signal, SIGABRT) << variable << "=" << bad << r.err;
    EXPECT_NE(r.err.find("fatal: reading " + variable + " failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("must be a positive whole number, got \"" + bad + "\""), std::string::npos) << r.err;
  }
}

// Gives each test its own nats-server on a free port with its own storage folder. Derived fixtures
// change the server through the two virtual methods; these are called from SetUp, after
// construction, when the overrides are in effect.
class PrivateNats : public ::testing::Test {
 protected:
  // Replaces nothing in the base arguments but is added after them. An override has to repeat the
  // user and password if it still wants them.
  virtual std::vector<std::string> extra_args() const { return {"--user", "app", "--pass", "s3cret-pw"}; }
  virtual bool jetstream() const { return true; }

  void SetUp() override {
    port_ = test_support::free_port();
    std::string tmpl = (fs::temp_directory_path() / "meetwisp-nats-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    pid_ = ::fork();
    // The child keeps the test's working directory, so relative paths in extra_args() are read
    // from the repository root.
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<std::string> argv = {"nats-server", "-sd", dir_.string(),        "-a",
                                       "127.0.0.1",   "-p",  std::to_string(port_)};
      // Placed directly after the program name, which must stay the first argument.
      if (jetstream()) argv.insert(argv.begin() + 1, "-js");
      for (auto& a : extra_args()) argv.push_back(a);
      std::vector<char*> args;
      // Pointers are taken only after the last push_back, since a growing vector moves its
      // strings.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp("nats-server", args.data());
      ::_exit(121);
    }
    // Up to 300 waits of 100 ms, about 30 seconds. A nats-server that is not on the PATH ends at
    // once with 121 and shows up here as a port that never opens.
    for (int i = 0; i < 300 && !test_support::port_open(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs and cleans up.
    ASSERT_TRUE(test_support::port_open(port_)) << "nats-server did not start";
  }
  void TearDown() override {
    // The guard matters: kill with -1, the value before the fork, would signal every process the
    // user may signal. Waiting for the end comes before the folder is removed, so the server is no
    // longer writing into it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  std::string address(const std::string& scheme, const std::string& credentials) const {
    return scheme + "://" + credentials + "127.0.0.1:" + std::to_string(port_);
  }
  int port_ = 0;
  pid_t pid_ = -1;
  fs::path dir_;
};

TEST_F(PrivateNats, CredentialsInTheAddressAreUsedAndNeverShown) {
  Deployment good("[" + address("nats", "app:s3cret-pw@") + "]");
  const auto ok = start(good.root());
  EXPECT_EQ(ok.status, 0) << ok.err;

  Deployment bad("[" + address("nats", "app:wrong-pw@") + "]");
  const auto denied = start(bad.root());
  EXPECT_EQ(denied.status, 1) << denied.err;
  EXPECT_TRUE(returned(denied.err).starts_with("Error: NatsError")) << denied.err;
  EXPECT_EQ(denied.err.find("wrong-pw"), std::string::npos) << denied.err;

  // The server demands a user, so an address without one must fail as well; this shows that the
  // first start succeeded through its credentials.
  Deployment none("[" + address("nats", "") + "]");
  EXPECT_EQ(start(none.root()).status, 1);
}

// Every node form the client reads, with wrong credentials: the start-up line names the address with
// its user information hidden, and no secret shows anywhere, as written or percent-decoded.
TEST_F(PrivateNats, NoNodeFormShowsItsSecret) {
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  // The address as configured, the form the log must show, and the pieces that must not appear. A
  // password with "/", "?" or "#" would end the host part early for a plain URL parser, so
  // fragments before such a character are listed too. In the last case %2F stands for "/" and %40
  // for "@", so wr%2F0ng%40pw decodes to wr/0ng@pw, and "0ng" catches either form.
  struct Case {
    std::string node, shown;
    std::vector<std::string> secrets;
  } cases[] = {
      {"app:wr0ng-pw@" + host, "<redacted>@" + host, {"wr0ng-pw"}},
      {"nats://app:wr0ng/pw@" + host, "nats://<redacted>@" + host, {"wr0ng/pw", "wr0ng"}},
      {"nats://opuser:Zq9a/b?c@" + host, "nats://<redacted>@" + host, {"Zq9a/b?c", "Zq9a"}},
      {"nats://app:wr0ng#pw@" + host, "nats://<redacted>@" + host, {"wr0ng"}},
      {"nats://app:wr0ng pw@" + host, "nats://<redacted>@" + host, {"wr0ng"}},
      {"nats://t0ken-s3cret@" + host, "nats://<redacted>@" + host, {"t0ken-s3cret"}},
      {"nats://app:wr%2F0ng%40pw@" + host, "nats://<redacted>@" + host, {"wr%2F0ng", "wr/0ng@pw", "0ng"}},
  };
  for (const auto& c : cases) {
    // Double quotes make YAML take "#", "?" and the space as ordinary characters of one string.
    Deployment d("[\"" + c.node + "\"]");
    const auto r = start(d.root());
    EXPECT_EQ(r.status, 1) << c.node << "\n" << r.err;
    EXPECT_NE(r.err.find("[error] Cannot connect to NATS at " + c.shown + ": "), std::string::npos) << c.node << "\n" << r.err;
    for (const auto& secret : c.secrets) EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << "\n" << r.err;
  }
}

// An open server without user, password or storage. The connection itself succeeds, so the start
// gets as far as needing a stream.
class NatsWithoutJetStream : public PrivateNats {
 protected:
  std::vector<std::string> extra_args() const override { return {}; }
  bool jetstream() const override { return false; }
};

// The start stops at the job stream, and says what is missing and how to turn it on.
TEST_F(NatsWithoutJetStream, StopsTheStartNamingJetStreamAndTheFix) {
  Deployment d("[" + address("nats", "") + "]");
  const auto r = start(d.root());
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("creating the job stream"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the NATS server has no JetStream; run nats-server with -js"), std::string::npos) << r.err;
}

// The same credentials connect under the nats scheme in the test above, so the scheme alone causes
// this failure.
TEST_F(PrivateNats, TlsSchemeRequiresTls) {
  // This server offers no TLS, so a tls:// address must not connect in the clear.
  Deployment d("[" + address("tls", "app:s3cret-pw@") + "]");
  const auto r = start(d.root());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(returned(r.err).starts_with("Error: NatsError")) << r.err;
  EXPECT_EQ(r.err.find("s3cret-pw"), std::string::npos) << r.err;
}

// Requires TLS and asks for no user, which leaves the certificate as the only thing that can be
// refused.
class PrivateTlsNats : public PrivateNats {
 protected:
  std::vector<std::string> extra_args() const override {
    return {"--tls", "--tlscert", "tests/startup/tls/server.pem", "--tlskey", "tests/startup/tls/server.key"};
  }
};

TEST_F(PrivateTlsNats, TlsIsVerifiedAgainstTheTrustedAuthorities) {
  Deployment d("[" + address("tls", "") + "]");
  const auto untrusted = start(d.root());
  EXPECT_EQ(untrusted.status, 1) << untrusted.err;
  EXPECT_NE(untrusted.err.find("SSL handshake error"), std::string::npos) << untrusted.err;

  // SSL_CERT_FILE is the variable from which OpenSSL takes its trusted authorities. Nothing else
  // differs from the refused start. The path is absolute because the server runs in another
  // directory.
  const auto trusted = start(d.root(), {{"SSL_CERT_FILE", fs::absolute("tests/startup/tls/ca.pem").string()}});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
}

// Both listeners over real HTTP, then the ordered stop on Ctrl+D.
TEST(Running, BothListenersServeAndStopInOrder) {
  Deployment d("[" + nats_url() + "]");
  fs::create_directories(d.root() / "static");
  // Gives the static folder its style sheet, so the start must not log a warning about it; that is
  // checked after the run.
  std::ofstream(d.root() / "static/style.css") << "body{}";
  const Ports ports;
  // Replies are stored under a name during the run and compared after it, when a failure can no
  // longer hold up the server.
  std::map<std::string, test_support::HttpReply> seen;
  Stdin input = on_terminal();
  input.when_ready = [&] {
    seen["home"] = test_support::http_request(ports.page, "GET", "/es/index.html", {{"X-Forwarded-For", "127.0.0.1"}});
    // "xx" is not a configured language, so the page listener has to choose one from
    // Accept-Language; the first entry, uk, decides the redirect.
    seen["redirect"] = test_support::http_request(ports.page, "GET", "/xx/index.html", {{"Accept-Language", "uk, en"}});
    seen["page-health"] = test_support::http_request(ports.page, "GET", "/health");
    seen["health"] = test_support::http_request(ports.ui, "GET", "/health");
    seen["get_user"] = test_support::http_request(ports.ui, "POST", "/api/get_user6526288490712066336",
                                                  {{"Content-Type", "application/x-www-form-urlencoded"}}, "");
    seen["ui-missing"] = test_support::http_request(ports.ui, "GET", "/nothing/here");
    // Tries to leave the site root for a file that exists in the deployment; the answer has to be
    // 404.
    seen["ui-escape"] = test_support::http_request(ports.ui, "GET", "/../config/app.yml");
    // HEAD on every GET route of both listeners: the GET answer's status and type, no body.
    for (const auto& [port, target] : {std::pair{ports.page, "/es/index.html"}, std::pair{ports.page, "/static/auth.js"},
                                       std::pair{ports.ui, "/health"}, std::pair{ports.ui, "/en"},
                                       std::pair{ports.ui, "/auth.js"}}) {
      // The GET is made first and serves as the measure, so the comparison holds for targets that
      // are not found as well.
      const auto got = test_support::http_request(port, "GET", target);
      const auto head = test_support::http_request(port, "HEAD", target);
      EXPECT_EQ(head.status, got.status) << target;
      // Needed besides the comparison: if GET and HEAD were both refused as methods, their
      // statuses would be equal too.
      EXPECT_NE(head.status, 405) << target;
      EXPECT_EQ(head.header("content-type"), got.header("content-type")) << target;
      EXPECT_EQ(head.body, "") << target;
    }
  };
  auto env = service_env(ports);
  const auto r = run({server_bin()}, d.root(), env, std::chrono::seconds(60), input);
  EXPECT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(seen["home"].status, 200);
  EXPECT_NE(seen["home"].body.find("<html lang=\"es\">"), std::string::npos);
  // The dev database places 127.0.0.1 in Munich, so the language links carry the place.
  EXPECT_NE(seen["home"].body.find("href=\"/pt/germany/bavaria/munich/index.html?location="), std::string::npos)
      << seen["home"].body;
  EXPECT_EQ(seen["redirect"].status, 303);
  EXPECT_EQ(seen["redirect"].header("location"), "/uk/index.html");
  EXPECT_EQ(seen["page-health"].status, 404);
  EXPECT_EQ(seen["page-health"].body, "Page doesn't exist");
  EXPECT_EQ(seen["health"].status, 200);
  EXPECT_EQ(seen["health"].body, "");
  EXPECT_EQ(seen["get_user"].status, 200);
  EXPECT_EQ(seen["get_user"].body, "null");
  EXPECT_EQ(seen["ui-missing"].status, 404);
  EXPECT_EQ(seen["ui-escape"].status, 404);
  EXPECT_EQ(r.err.find("folder of static files"), std::string::npos) << r.err;

  // The stop, in order.
  std::size_t at = 0;
  for (const char* line : {"Starting server at http://127.0.0.1:", "Staring App server at http://127.0.0.1:",
                           "Starting server\n", "Ctrl+D received!", "Server shutdown completed successfully", "App server shutdown completed successfully",
                           "Sending shutdown signal to workers", "Waiting for workers to shutdown gracefully",
                           "Application shutdown complete"}) {
    const auto found = r.err.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << r.err;
    // A missing line leaves the position alone, so the lines after it are still checked properly.
    if (found != std::string::npos) at = found;
  }
  // The watcher's own lines come from its thread, so only their presence is fixed.
  EXPECT_NE(r.err.find("Starting Ctrl+D handler"), std::string::npos);
  EXPECT_NE(r.err.find("Shutdown signal sent successfully"), std::string::npos);
  EXPECT_NE(r.err.find("Server received shutdown signal, starting graceful shutdown"), std::string::npos);
  EXPECT_NE(r.err.find("App server received shutdown signal, starting graceful shutdown"), std::string::npos);
}

// A request written on a new connection to the port, left unanswered until `finish`.
class PendingRequest {
 public:
  // Connects and writes the whole request, then returns without reading, so the caller can go on
  // while the server works on it.
  PendingRequest(int port, const std::string& bytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The object owns the socket, so it must live until finish() has read the answer.
  ~PendingRequest() { ::close(fd_); }
  // Everything the server sent until it closed the connection.
  std::string finish() {
    std::string got;
    char buf[4096];
    pollfd p{fd_, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole answer. On a timeout or an error the
    // text received so far is returned, and the caller's checks decide.
    while (::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// A draft written by a server function that is still running when input ends is in the store
// once the process has stopped: the next run reads it back.
TEST(Running, AKeyValueWriteJustBeforeEndOfInputIsKept) {
  Deployment d("[" + nats_url() + "]");
  const Ports ports;
  const std::string get_session = "/api/get_add_offer_session5594170419499925623";
  const std::string chess = "0b6f3c3e-6a0e-4d53-9b43-1f2d2f6f0001";  // db/seed.sql
  const test_support::HeaderList form{{"Content-Type", "application/x-www-form-urlencoded"}};
  // Declared outside the callback because both are used after the run: the session by the second
  // start, the open request for its answer.
  std::string sid;
  std::unique_ptr<PendingRequest> accept;
  Stdin input = on_terminal();
  // Holds back Ctrl+D until the server function has logged that it runs, so the input ends while
  // the request is being handled.
  input.end_input_after = "[common::server_functions::add_offer] [info] accept:";
  input.when_ready = [&] {
    const auto fresh = test_support::http_request(ports.ui, "POST", get_session, form, "");
    // ASSERT leaves only this callback, not the test, which is why `accept` is checked for null
    // after the run.
    ASSERT_EQ(fresh.set_cookies.size(), 1u) << fresh.body;
    // Skips the four characters of "aos=" and takes the 36 characters of an identifier in UUID
    // form.
    sid = fresh.set_cookies[0].substr(4, 36);
    const std::string body = "command[Hobby][HobbyId]=" + chess;
    // The answer is deliberately not awaited here: run() can send Ctrl+D only after this callback
    // returns. Content-Length is the 24 characters of the field name with "=" plus the 36 of the
    // identifier, 60 in all.
    accept = std::make_unique<PendingRequest>(
        ports.ui, "POST /api/accept5594170419499925623 HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: aos=" + sid +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  const auto r = run({server_bin()}, d.root(), service_env(ports), std::chrono::seconds(60), input);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(accept) << r.err;
  // Read after the process has ended; what the server sent before closing still waits in the
  // socket.
  const std::string answer = accept->finish();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nnull")) << answer;
  // Shows that the request was under way before the stop began, without which the test would prove
  // nothing about late writes.
  EXPECT_LT(r.err.find("accept:"), r.err.find("Ctrl+D received!")) << r.err;

  test_support::HttpReply draft;
  Stdin again = on_terminal();
  again.when_ready = [&] {
    test_support::HeaderList with_cookie = form;
    with_cookie.emplace_back("Cookie", "aos=" + sid);
    draft = test_support::http_request(ports.ui, "POST", get_session, with_cookie, "");
  };
  // A new process with the same cookie can know the draft only from the store.
  const auto second = run({server_bin()}, d.root(), service_env(ports), std::chrono::seconds(60), again);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(draft.status, 200);
  EXPECT_NE(draft.body.find(chess), std::string::npos) << draft.body;
}

// Standard input is /dev/null here, which reports its end at once. The server must not take that
// for Ctrl+D, or it would stop before the signal.
TEST(Running, WithoutATerminalOnlySignalsEndIt) {
  Deployment d("[" + nats_url() + "]");
  Stdin no_terminal;
  no_terminal.terminate_when_ready = true;
  const auto r = start(d.root(), {}, no_terminal);
  // SIGTERM ends the process directly, so the signal is reported instead of a status and the
  // ordered shutdown lines are absent.
  EXPECT_EQ(r.signal, SIGTERM) << r.err;
  EXPECT_NE(r.err.find("Stdin is not a TTY; skipping interactive Ctrl+D shutdown handler."), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Application shutdown complete"), std::string::npos) << r.err;
}

TEST(Running, StartUpRefusals) {
  Deployment d("[" + nats_url() + "]");
  // A port another program listens on.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname then tells which. The
  // socket listens until all cases are done, which keeps the port taken.
  sockaddr_in held{};
  held.sin_family = AF_INET;
  held.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t held_size = sizeof held;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&held), sizeof held), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&held), &held_size), 0);
  const std::string busy = std::to_string(ntohs(held.sin_port));
  // Named strings rather than temporaries, because the cases below keep only pointers to their
  // text.
  const std::string page_why =
      ": 127.0.0.1:" + busy + " (server_config.host and server_config.port): Address already in use";
  const std::string ui_why = ": 127.0.0.1:" + busy + " (MEETWISP_UI_SITE_ADDR): Address already in use";
  struct Case {
    std::map<std::string, std::string> env;
    const char* text;
  } cases[] = {
      {{{"VORLAN__IP2LOC_DB_PATH", "/nonexistent/ip.bin"}}, "Error opening DB file: No such file or directory"},
      {{{"VORLAN__IP2LOC_DB_PATH", "/nonexistent/ip.bin"}},
       "[error] Cannot open the IP-location database /nonexistent/ip.bin (ip2loc_db_path): Error opening DB file"},
      {{{"VORLAN__SERVER_CONFIG__HOST", "localhost"}}, "invalid app address"},
      {{{"MEETWISP_UI_ENV", "staging"}}, "MEETWISP_UI_ENV"},
      {{{"MEETWISP_UI_SITE_ADDR", "localhost:3000"}}, "MEETWISP_UI_SITE_ADDR"},
      {{{"VORLAN__SERVER_CONFIG__PORT", busy}}, page_why.c_str()},
      {{{"MEETWISP_UI_SITE_ADDR", "127.0.0.1:" + busy}}, ui_why.c_str()},
  };
  for (const auto& c : cases) {
    const auto r = start(d.root(), c.env);
    EXPECT_EQ(r.signal, SIGABRT) << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // The newline selects the line logged when serving begins, so its absence shows that each
    // refusal comes before that.
    EXPECT_EQ(r.err.find("Starting server\n"), std::string::npos) << r.err;
  }
  ::close(holder);
}

TEST(Running, ALanguageMissingInTheDatabaseEndsWithStatusOne) {
  // Replaces the language list in the copied configuration; the key has to match the committed
  // line exactly.
  Deployment d("[" + nats_url() + "]", {{"available_languages_config: [en, es, pt, ru, uk]", "available_languages_config: [en, de, xy]"}});
  const auto r = start(d.root());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("TRANSLATION_PROVIDER_SYNC_ERROR missing_language_in_db language_code=de"), std::string::npos) << r.err;
  // The start ends at de, the first language it misses, so the one listed after it is never
  // reported.
  EXPECT_EQ(r.err.find("language_code=xy"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error: UnexpectedError"), std::string::npos) << r.err;
}

}  // namespace
