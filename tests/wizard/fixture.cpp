/*
 * Runs the offer wizard's handlers against a private nats-server and a scratch database, with
 * fakes in place of the geocoder and the object store. The suite makes the server, connection,
 * database and threads once; SetUp then empties what tests leave behind and wires a new
 * WizardState. Helpers such as draft, put_draft and take_jobs go to the bucket and the stream
 * directly, so a test can seed or check state apart from the handlers. Log lines go to one
 * process-wide sink.
 */
#include "tests/wizard/fixture.hpp"

#include "lib/log/log.hpp"
#include "lib/log/repeats.hpp"
#include "next/add_offer/handlers/step4.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace wizard_test {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using server::next::add_offer::GeocodeResult;
using server::next::add_offer::ReverseGeocodeResult;

std::vector<std::string> CaptureSink::lines() {
  // A copy is returned, so a test can walk the lines while other threads still log.
  std::lock_guard lock(mutex_);
  return lines_;
}
void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}
// No lock here: spdlog's base_sink already holds mutex_ around this call, and taking it again
// would lock it twice.
void CaptureSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Gives "server::streams warning Failed to ..."; tests match on this prefix, so the order of the
  // parts matters.
  lines_.push_back(fmt::format("{} {} {}", std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                               spdlog::level::to_string_view(msg.level),
                               std::string_view(msg.payload.data(), msg.payload.size())));
}
CaptureSink& capture() {
  // The sink is installed by the first call and stays for the whole process; lines logged before
  // that call are not in it.
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    logging::set_sinks({s});
    return s;
  }();
  return *sink;
}

awaitable<std::expected<std::vector<GeocodeResult>, server::GeoCodeErrorKind>> FakeGeocoder::search(
    std::string query, std::string lang, server::next::add_offer::Caller caller) const {
  (void)caller;
  {
    std::lock_guard lock(mutex);
    // Recorded before the failure check, so a call that is made to fail is still seen by take():
    // "search(Berlin|en)".
    calls.push_back(fmt::format("search({}|{})", query, lang));
  }
  if (failure) co_return std::unexpected(*failure);
  co_return hits;
}

awaitable<std::expected<ReverseGeocodeResult, server::GeoCodeErrorKind>> FakeGeocoder::reverse(
    std::string lang, double latitude, double longitude, server::next::add_offer::Caller caller) const {
  (void)caller;
  {
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("reverse({}|{}|{})", lang, latitude, longitude));
  }
  if (failure) co_return std::unexpected(*failure);
  co_return place;
}

std::vector<std::string> FakeGeocoder::take() {
  std::lock_guard lock(mutex);
  // Empties the list, so the next take() gives just the calls made since this one.
  return std::exchange(calls, {});
}

awaitable<std::expected<void, std::string>> FakeObjectStore::put_object(std::string bucket, std::string key,
                                                                        std::span<const std::uint8_t> body,
                                                                        std::optional<std::string> content_type) const {
  // Checked before anything is stored: a failing put leaves objects as they were.
  if (failure) co_return std::unexpected(*failure);
  std::lock_guard lock(mutex);
  // The body is a view of the caller's bytes, so they are copied. A second put under the same key
  // adds another entry instead of replacing the first.
  objects.push_back({bucket, key, {body.begin(), body.end()}, content_type});
  co_return std::expected<void, std::string>{};
}

awaitable<std::expected<void, std::string>> FakeObjectStore::delete_object(std::string bucket, std::string key) const {
  if (failure) co_return std::unexpected(*failure);
  std::lock_guard lock(mutex);
  // Removes every entry with this bucket and key; finding none is a success too.
  std::erase_if(objects, [&](const StoredObject& o) { return o.bucket == bucket && o.key == key; });
  co_return std::expected<void, std::string>{};
}

// The test that stops the server during a publish expects five warnings from a publisher with this
// policy, so the 5 and that count go together.
server::streams::RetryPolicy quick_retries() { return {5, 1ms, 2.0, 60ms}; }

void store_marked_hobby_names(pgtest::ScratchDatabase& db) {
  const auto quoted = [](std::string_view text) {
    std::string out = "'";
    // Doubles single quotes for an SQL literal: it's becomes 'it''s'.
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Also removes the English name that SetUp gave the chess hobby; its Spanish one stays.
  std::string sql = "DELETE FROM hobby_translation WHERE language_code = 'en';";
  for (const auto& name : marked_hobby_names)
    sql += fmt::format("INSERT INTO hobby VALUES ('{0}'); INSERT INTO hobby_translation VALUES ('{0}', 'en', {1}, 0);",
                       name.id, quoted(name.stored));
  db.exec(sql);
}

void Wizard::SetUpTestSuite() {
  // Comes first so that the sink is in place before the shared parts start logging.
  capture();
  nats_ = new nats_test::PrivateServer();
  conn_ = new std::shared_ptr<natsConnection>(nats_test::connect(nats_->url()));
  db_ = new pgtest::ScratchDatabase("wizard");
  runtime_ = new nats_test::Runtime(4);
  blocking_ = new std::shared_ptr<nats::BlockingPool>(std::make_shared<nats::BlockingPool>(4));
}

void Wizard::TearDownTestSuite() {
  // The runtime goes first, while the objects its coroutines use still exist; the server goes
  // last, after the connection to it.
  delete runtime_;
  delete blocking_;
  delete db_;
  delete conn_;
  delete nats_;
}

void Wizard::SetUp() {
  // Leaves one hobby with names in two languages and one country, de, so a place in another
  // country has no row yet.
  db_->exec("TRUNCATE hobby_translation, hobby, country CASCADE;"
            "INSERT INTO hobby VALUES ('" + hobby_chess + "');"
            "INSERT INTO hobby_translation VALUES ('" + hobby_chess + "', 'en', 'Chess', 3), ('" + hobby_chess +
            "', 'es', 'Ajedrez', 1);"
            "INSERT INTO country (code) VALUES ('de')");
  js_ = nats::JetStream::make(*conn_, *blocking_, 2s).value();
  pool_ = pg::Pool::create(runtime_->io().get_executor(), db_->options(), pg::PoolOptions{4, std::nullopt});
  auto sessions = run([this]() -> awaitable<std::shared_ptr<server::AddOfferSessionRepository>> {
    // The result is ignored because the first test has no bucket to delete; later ones lose the
    // drafts of the test before.
    co_await js_->delete_key_value(server::AddOfferSessionRepository::bucket_name);
    auto store = co_await server::AddOfferSessionRepository::create(js_, 30, 1);
    EXPECT_TRUE(store.has_value());
    co_return *store;
  }());
  // Deleting the stream drops leftover jobs and the message ids JetStream remembers for spotting
  // duplicates, so a test may publish under a session id used before.
  drop_job_stream();
  make_job_stream();
  state_ = std::make_shared<server::next::add_offer::WizardState>();
  state_->sessions = sessions;
  state_->hobbies = std::make_shared<server::HobbyRepository>(pool_);
  state_->countries = std::make_shared<server::CountryRepository>(pool_);
  // A derived fixture can replace the fakes once this SetUp has run, as RealClients does.
  state_->geocoder = geocoder_;
  state_->object_store = objects_;
  state_->job_publisher = std::make_shared<server::streams::JobPublisher>(js_, quick_retries());
  state_->images_bucket = "unverified-offer-images";
  state_->aspect_ratio = 16.0 / 9.0;
  state_->languages = {"en", "es", "pt", "ru", "uk"};
  state_->image_work = std::make_shared<server::next::add_offer::ImageWork>();
  logging::set_repeat_interval(10s);  // ends the failure runs of the case before: each case's lines are its own
  capture().clear();
}

std::optional<common::StepSession> Wizard::draft(const std::string& id) {
  // Two layers: the outer one is a failed read, which fails the test, the inner one an absent
  // draft. Both return nullopt.
  auto got = run(server::add_offer_session_get(*state_->sessions, id));
  EXPECT_TRUE(got.has_value());
  return got ? *got : std::nullopt;
}

void Wizard::put_draft(const std::string& id, const common::StepSession& session) {
  // The lambda's captures live in a temporary that lasts until the end of this statement, so run
  // must finish the coroutine before it returns.
  run([&]() -> awaitable<void> {
    auto kv = co_await js_->key_value(server::AddOfferSessionRepository::bucket_name);
    EXPECT_TRUE(co_await (*kv)->put(id, server::add_offer_session_to_json(session).value()));
  }());
}

void Wizard::drop_job_stream() {
  run([this]() -> awaitable<void> { co_await js_->delete_stream("jobs"); }());
}

void Wizard::make_job_stream() {
  run([this]() -> awaitable<void> {
    // With work-queue retention a job stays until it is acknowledged, and file storage lets it
    // outlast a server restart, which the outage test needs.
    nats::StreamConfig config{"jobs", {"jobs.>"}, nats::Retention::work_queue, nats::Storage::file, 7200s, 1};
    auto made = co_await js_->create_or_update_stream(config);
    EXPECT_TRUE(made.has_value());
    // take_jobs subscribes under this same consumer name; deleting the stream removes the
    // consumer, so it is added again each time.
    nats::ConsumerConfig consumer{"wizard-test", "jobs.add.offer"};
    auto added = co_await js_->add_consumer("jobs", consumer);
    EXPECT_TRUE(added.has_value());
  }());
}

std::vector<std::pair<std::string, std::string>> Wizard::take_jobs() {
  return run([this]() -> awaitable<std::vector<std::pair<std::string, std::string>>> {
    std::vector<std::pair<std::string, std::string>> out;
    auto sub = co_await js_->pull_subscribe("jobs", "wizard-test");
    EXPECT_TRUE(sub.has_value());
    if (!sub) co_return out;
    for (;;) {
      // Repeats until a fetch fails or brings nothing, so a test that expects no jobs still waits
      // for one fetch.
      auto batch = co_await (*sub)->fetch({10, 300ms, false});
      if (!batch || batch->empty()) break;
      for (auto& m : *batch) {
        out.emplace_back(std::string(m.data()), m.header("Nats-Msg-Id").value_or("<none>"));
        // Acknowledging removes the job from the work queue: a second take_jobs does not return it
        // again.
        co_await m.ack();
      }
    }
    co_return out;
  }());
}

std::int64_t Wizard::count(const std::string& sql) {
  return run([&]() -> awaitable<std::int64_t> {
    auto c = co_await pool_->get();
    // Stays -1 when the query yields no row, which no real count can equal.
    std::int64_t out = -1;
    auto st = co_await c->prepare(sql);
    if (!st) co_return -1;
    co_await c->query_raw(**st, {}, [&](const pg::RowView& row) -> pg::Result<void> {
      out = row.get<std::int64_t>(0).value();
      return {};
    });
    co_return out;
  }());
}

}  // namespace wizard_test
