// Two comparisons in one run:
//  1. jobs per second through the offer worker in local-dev mode (fetch, graph session, three
//     steps, listing insert, ack) against two raw loops on the same servers:
//     - the floor: the statements a local-dev job must make, in the worker's order (the session
//       check, the first store, a store after each of the three steps with the listing's
//       transaction before the last, the delete beside the ack), written by hand on one
//       connection with nothing between it and libpq but lib/pg's connection;
//     - the bare minimum: fetch one message, insert one listing row in a transaction (through the
//       pool and the repository), acknowledge;
//  2. H3 cells per second of our layer against h3-js on node.
// The job figures are medians of rounds in which the three take turns.
//
//   eval "$(scripts/services env)"; build/release/bench/pipeline/pipeline_bench [jobs]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "add_offer/flow/flow.hpp"
#include "add_offer/graph/add_offer_graph.hpp"
#include "add_offer/tasks/add_offer_task.hpp"
#include "add_offer/tasks/frame.hpp"
#include "common/json.hpp"
#include "lib/h3/h3.hpp"
#include "lib/log/log.hpp"
#include "queries/statements.hpp"
#include "repositories/uuid_text.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/scratch_database.hpp"
#include "tests/support/graph_tasks.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
using asio::awaitable;
using namespace server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One connection for the whole wait: opening one per look would load the server the pipeline runs on.
class RowCounter {
 public:
  explicit RowCounter(const pg::ConnectOptions& o)
      : conn_(PQconnectdb(fmt::format("host={} port={} user={} password={} dbname={} sslmode=disable", o.host, o.port,
                                      o.user, o.password.value_or(""), o.dbname)
                              .c_str())) {}
  ~RowCounter() { PQfinish(conn_); }
  long listings() {
    PGresult* r = PQexec(conn_, "SELECT count(*) FROM noncommercial_listing");
    long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::stol(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    return n;
  }

 private:
  PGconn* conn_;
};

common::FinalAddOfferMsg job(const std::string& id) {
  common::FinalAddOfferMsg m;
  m.job_id = id;
  m.image_file_name = "offer.webp";
  m.image_content_type = "image/webp";
  m.step_session.step1_data = common::HobbyId{"aaaaaaaa-0000-4000-8000-000000000001"};
  m.step_session.step2_data = {"Chess in the park", "Looking for a partner on Sundays"};
  m.step_session.step3_data = {{{40.4168}, {-3.7038}}, "ES", "Madrid", "Madrid"};
  m.user_id = "user_1";
  return m;
}

awaitable<void> publish_all(nats::JetStream& js, std::string subject, int n, std::vector<std::string>& ids) {
  boost::uuids::random_generator gen;
  for (int i = 0; i < n; ++i) {
    ids.push_back(boost::uuids::to_string(gen()));
    auto r = co_await js.publish(subject, common::to_json(job(ids.back())).value(), ids.back());
    if (!r) throw std::runtime_error("publish failed: " + r.error().error.text);
  }
}

template <class T>
T must(std::expected<T, pg::Error> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}
void must(std::expected<void, pg::Error> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

// The statements the worker's Parts fix for a local-dev job with a catalogue hobby, by hand on one
// connection: the session check (no row), the first store, a store after the entry router and
// after the local-dev router, the listing's BEGIN, INSERT and COMMIT sent together (as the add-offer
// task sends them), the store after the add-offer task, then the delete and the acknowledgement at
// once. The stored context holds what the worker's holds; it is built once per job.
awaitable<double> fixed_statements_loop(nats::PullSubscription& sub, pg::Connection& conn, int n) {
  namespace text = queries::text;
  using namespace asio::experimental::awaitable_operators;
  const auto select = must(co_await conn.prepare(text::select_graph_flow_session_by_id));
  const auto upsert = must(co_await conn.prepare(text::upsert_graph_flow_session));
  const auto insert = must(co_await conn.prepare(text::insert_noncommercial_listing));
  const auto begin = must(co_await conn.prepare("BEGIN"));
  const auto commit = must(co_await conn.prepare("COMMIT"));
  const auto remove = must(co_await conn.prepare(text::delete_graph_flow_session));
  const pg::RowSink no_row = [](const pg::RowView&) -> pg::Result<void> {
    throw std::runtime_error("a session exists already");
  };
  const auto started = Clock::now();
  int done = 0;
  const nats::FetchRequest one{1, 15s, true};
  while (done < n) {
    auto batch = co_await sub.fetch(one);
    if (!batch) throw std::runtime_error(batch.error().text);
    for (auto& m : *batch) {
      auto msg = common::from_json<common::FinalAddOfferMsg>(m.data()).value();
      const std::string& id = msg.job_id;
      const std::string hobby = std::get<common::HobbyId>(msg.step_session.step1_data).value;
      json::object data{{std::string(job_message_key), json::parse(m.data())},
                        {"detected_language", "en"},
                        {"hobby_id", hobby},
                        {"hobby_route", "existing"},
                        {"is_lakera_flagged", false},
                        {"is_prohibited_content_checked", true},
                        {"is_relevance_checked", true},
                        {"local_dev_mode", true}};
      json::value context = json::object{{"chat_history", {{"max_messages", 1000}, {"messages", json::array{}}}},
                                         {"data", data}};
      auto store = [&](std::string_view task, std::optional<std::string_view> status) -> awaitable<void> {
        const pg::Param p[] = {id, "default", task, status, context};
        (void)must(co_await conn.execute(*upsert, p));
      };
      {
        const pg::Param p[] = {id};
        must(co_await conn.query(*select, p, no_row, pg::Rows::whole));
      }
      co_await store("entry_router", std::nullopt);
      co_await store("local_dev_router", "Entry router");
      co_await store("add_offer", "Local dev router");

      const auto offer = offer_id_for_job(id);
      const auto hobby_id = parse_uuid(hobby).value();
      const auto& p3 = msg.step_session.step3_data;
      const double lat = p3.coordinates.latitude.value, lng = p3.coordinates.longitude.value;
      std::vector<std::int64_t> cells;
      for (int r = NonCommercialListingRepository::min_resolution; r <= NonCommercialListingRepository::max_resolution; ++r)
        cells.push_back(static_cast<std::int64_t>(*h3::lat_lng_to_cell(lat * M_PI / 180, lng * M_PI / 180, r)));
      const auto& p2 = msg.step_session.step2_data;
      const std::string image = msg.image_file_name.value_or("");  // the parameters hold views
      const pg::Param row[] = {offer, hobby_id, msg.user_id, p3.country_code, p2.title, p2.offer,
                               image, "en", lat, lng, cells, p3.region, p3.city};
      must(co_await conn.send_pipelined(*begin, {}, false));
      must(co_await conn.send_pipelined(*insert, row, false));
      must(co_await conn.send_pipelined(*commit, {}));
      for (int i = 0; i < 3; ++i) (void)must(co_await conn.next_pipelined());

      const std::string offer_text = boost::uuids::to_string(offer);
      context.at("data").as_object()["offer_id"] = offer_text;
      co_await store("add_offer", fmt::format("Offer {} created successfully", offer_text));
      const pg::Param key[] = {id};
      auto [deleted, acked] = co_await (conn.execute(*remove, key) && m.ack());
      (void)must(std::move(deleted));
      if (!acked) throw std::runtime_error(acked.error().text);
      ++done;
    }
  }
  co_return n / std::chrono::duration<double>(Clock::now() - started).count();
}

// Fetch one, insert one listing in a transaction of its own, acknowledge: the least any worker must do.
awaitable<double> raw_loop(nats::PullSubscription& sub, std::shared_ptr<pg::Pool> pool, int n) {
  NonCommercialListingRepository listings;
  const auto started = Clock::now();
  int done = 0;
  const nats::FetchRequest one{1, 15s, true};  // named: g++ 12 and braced temporaries in co_await
  while (done < n) {
    auto batch = co_await sub.fetch(one);
    if (!batch) throw std::runtime_error(batch.error().text);
    for (auto& m : *batch) {
      auto msg = common::from_json<common::FinalAddOfferMsg>(m.data()).value();
      auto conn = (co_await pool->get()).value();
      const auto& p = msg.step_session.step3_data;
      NonCommercialListing l{offer_id_for_job(msg.job_id), offer_id_for_job("hobby"), msg.user_id, p.country_code,
                             msg.step_session.step2_data.title, msg.step_session.step2_data.offer,
                             msg.image_file_name.value_or(""), "en", p.coordinates.latitude.value,
                             p.coordinates.longitude.value, p.region, p.city};
      if (auto r = co_await listings.non_commercial_insert_listing_committed(conn, l); !r)
        throw std::runtime_error(r.error().error.display());
      (void)co_await m.ack();
      ++done;
    }
  }
  co_return n / std::chrono::duration<double>(Clock::now() - started).count();
}

// How long a pull with no-wait takes when nothing is waiting.
awaitable<void> empty_pull(nats::PullSubscription& sub) {
  const nats::FetchRequest one{1, 15s, true};
  const auto started = Clock::now();
  auto empty = co_await sub.fetch(one);
  fmt::print("empty no-wait pull returned {} messages after {:.1f} ms\n", empty ? empty->size() : 0,
             std::chrono::duration<double, std::milli>(Clock::now() - started).count());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double h3_ours(int n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::pair<double, double>> pts;
  for (int i = 0; i < n; ++i) pts.emplace_back(std::asin(u(rng)), u(rng) * M_PI);
  std::uint64_t sum = 0;
  const auto started = Clock::now();
  for (const auto& [lat, lng] : pts)
    for (int r = 3; r <= 8; ++r) sum += *h3::lat_lng_to_cell(lat, lng, r);
  const double s = std::chrono::duration<double>(Clock::now() - started).count();
  if (sum == 42) std::puts("");
  return n * 6 / s;
}

double h3_node(int n) {
  std::string command = fmt::format("node {}tests/h3/bench_peer.cjs {}", MEETWISP_SOURCE_ROOT, n);
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, k);
    pclose(p);
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) return 0;
  return v.as_object().at("cells_per_second").to_number<double>();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  logging::install_from_env();  // SPDLOG_LEVEL=warn keeps the per-job lines out of the figures
  pgtest::ScratchDatabase db("pipeline_bench");
  nats_test::PrivateServer server;
  auto conn = nats_test::connect(server.url());
  nats_test::Runtime rt(4);
  auto bpool = std::make_shared<nats::BlockingPool>(8);
  auto js = nats::JetStream::make(conn, bpool, 5s).value();
  auto pool = pg::Pool::create(rt.io().get_executor(), db.options());

  // The raw loop on a stream of its own, with the worker's consumer settings.
  auto raw_sub = rt.run([&]() -> awaitable<std::shared_ptr<nats::PullSubscription>> {
    nats::StreamConfig sc{"rawbench", {"rawbench.>"}, nats::Retention::work_queue, nats::Storage::file, 7200s, 1};
    (void)(co_await js->add_stream(sc)).value();
    nats::ConsumerConfig cc{"raw-bench", "rawbench.jobs", 30s, 5, 100};
    if (auto r = co_await js->add_consumer("rawbench", cc); !r) throw std::runtime_error(r.error().text);
    co_return (co_await js->pull_subscribe("rawbench", "raw-bench")).value();
  }());
  auto ctx = make_add_offer_flow_context(pool, true, {"en", "es", "pt", "ru", "uk"}, tests::with_failing_tasks());
  RowCounter rows(db.options());
  auto floor_conn = rt.run(pg::Connection::connect(rt.io().get_executor(), db.options())).value();
  auto publish_raw = [&] {
    rt.run([&]() -> awaitable<void> {
      std::vector<std::string> ids;
      co_await publish_all(*js, "rawbench.jobs", n, ids);
    }());
  };

  // The three take turns, so that a change of load on the machine meets each; the medians are
  // compared.
  constexpr int rounds = 3;
  std::vector<double> fixed, raw, piped;
  for (int round = 0; round < rounds; ++round) {
    publish_raw();
    fixed.push_back(rt.run(fixed_statements_loop(*raw_sub, *floor_conn, n)));
    db.exec("TRUNCATE noncommercial_listing");
    publish_raw();
    raw.push_back(rt.run(raw_loop(*raw_sub, pool, n)));
    db.exec("TRUNCATE noncommercial_listing");

    // The worker, with its jobs waiting before it starts. A fresh stream each round: a stopped
    // worker leaves its last pull request behind, which would swallow a message of the next round.
    rt.run([&]() -> awaitable<void> {
      (void)co_await js->delete_stream("jobs");
      (void)(co_await ensure_jobs_stream(*js)).value();
      std::vector<std::string> ids;
      co_await publish_all(*js, std::string(add_offer_job_subject()), n, ids);
    }());
    runtime::BroadcastSender shutdown(1);
    const auto started = Clock::now();
    auto worker = add_offer_flow_spawn_worker(rt.io().get_executor(), js, "jobs", {100, 30, 5, 5},
                                              shutdown.subscribe(), ctx);
    while (rows.listings() < n) std::this_thread::sleep_for(5ms);
    piped.push_back(n / std::chrono::duration<double>(Clock::now() - started).count());
    (void)shutdown.send();
    rt.run(worker->stop_within(5s));
    db.exec("TRUNCATE noncommercial_listing");
  }
  rt.run(empty_pull(*raw_sub));

  // Best of three on each side.
  const int points = 200000;
  double ours = 0, node = 0;
  for (int i = 0; i < 3; ++i) {
    ours = std::max(ours, h3_ours(points));
    node = std::max(node, h3_node(points));
  }

  for (int i = 0; i < rounds; ++i)
    fmt::print("  round {}   fixed statements by hand {:7.0f}/s   fetch-insert-ack {:7.0f}/s   pipeline (local dev) {:7.0f}/s\n",
               i + 1, fixed[i], raw[i], piped[i]);
  const double fixed_rate = median(fixed), raw_rate = median(raw), piped_rate = median(piped);
  fmt::print("jobs ({}, median of {})  pipeline (local dev) {:7.0f}/s\n", n, rounds, piped_rate);
  fmt::print("  against the fixed statements by hand {:7.0f}/s   ratio {:.0f}% (target >= 80%)\n", fixed_rate,
             100 * piped_rate / fixed_rate);
  fmt::print("  against fetch-insert-ack (three statements) {:7.0f}/s   ratio {:.0f}%\n", raw_rate,
             100 * piped_rate / raw_rate);
  fmt::print("H3 cells, resolutions 3-8  h3-js on node             {:9.0f}/s   ours                 {:9.0f}/s   "
             "ratio {:.2f}x (target >= 2x)\n",
             node, ours, node > 0 ? ours / node : 0.0);
  floor_conn.reset();
  pool->close();
  return 0;
}
