#pragma once
// PostgreSQL and nats-server of a test's own, for tests that stop them: the migrations applied,
// the job stream, and a pool whose connects give up after a second, so that an outage shows soon.
#include "tests/pg/private_cluster.hpp"
#include "tests/pipeline/fixture.hpp"

namespace pipeline_test {

struct PrivateStores {
  PrivateStores() {
    pgtest::apply_migrations(options);
    EXPECT_TRUE(rt.run(ensure_jobs_stream(*js)));
  }
  ~PrivateStores() { pool->close(); }

  // The first value of a counting query.
  long count(const char* sql) const { return std::stol(query(options, sql)[0][0].value_or("-1")); }

  void publish(const common::FinalAddOfferMsg& m) {
    ASSERT_TRUE(rt.run(js->publish(std::string(add_offer_job_subject()), common::to_json(m).value(), m.job_id)));
  }

  pgtest::PrivateCluster cluster;
  const pg::ConnectOptions options = cluster.options("postgres");
  nats_test::PrivateServer nats_server;
  std::shared_ptr<natsConnection> conn = nats_test::connect(nats_server.url());
  nats_test::Runtime rt{4};
  // For the whole run: a fetch abandoned at a worker's stop may still hold the pool.
  static inline auto* bpool = new std::shared_ptr<nats::BlockingPool>(std::make_shared<nats::BlockingPool>(4));
  std::shared_ptr<nats::JetStream> js = nats::JetStream::make(conn, *bpool, 2s).value();
  std::shared_ptr<pg::Pool> pool = pg::Pool::create(rt.io().get_executor(), [this] {
    auto o = options;
    o.connect_timeout = 1s;
    return o;
  }());
};

}  // namespace pipeline_test
