#pragma once
// The wizard against real services: a private nats-server with the draft bucket and the job
// stream, a scratch PostgreSQL database, and in-process stand-ins for the geocoder and the
// object store whose answers a test sets.
#include "repositories/add_offer_session_repository.hpp"
#include "next/add_offer/handlers/collaborators.hpp"
#include "streams/job_publisher.hpp"
#include "tests/nats/support.hpp"
#include "tests/pg/scratch_database.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

namespace wizard_test {

// Log lines as "target level text".
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines();
  void clear();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};
CaptureSink& capture();

struct FakeGeocoder final : server::next::add_offer::Geocoder {
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  std::optional<server::GeoCodeErrorKind> failure;
  server::next::add_offer::ReverseGeocodeResult place{"Germany", "de", "Berlin", std::nullopt};
  std::vector<server::next::add_offer::GeocodeResult> hits;

  boost::asio::awaitable<std::expected<std::vector<server::next::add_offer::GeocodeResult>, server::GeoCodeErrorKind>>
  search(std::string query, std::string lang, server::next::add_offer::Caller caller) const override;
  boost::asio::awaitable<std::expected<server::next::add_offer::ReverseGeocodeResult, server::GeoCodeErrorKind>>
  reverse(std::string lang, double latitude, double longitude, server::next::add_offer::Caller caller) const override;
  std::vector<std::string> take();
};

struct StoredObject {
  std::string bucket, key;
  std::vector<std::uint8_t> body;
  std::optional<std::string> content_type;
};

struct FakeObjectStore final : server::next::add_offer::ObjectStore {
  mutable std::mutex mutex;
  mutable std::vector<StoredObject> objects;
  std::optional<std::string> failure;  // "connection refused" and the like
  boost::asio::awaitable<std::expected<void, std::string>> put_object(
      std::string bucket, std::string key, std::span<const std::uint8_t> body,
      std::optional<std::string> content_type) const override;
  boost::asio::awaitable<std::expected<void, std::string>> delete_object(std::string bucket,
                                                                         std::string key) const override;
};

inline const std::string hobby_chess = "aaaaaaaa-0000-4000-8000-000000000001";

class Wizard : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runtime_->run(std::move(task));
  }

  std::optional<common::StepSession> draft(const std::string& id);
  void put_draft(const std::string& id, const common::StepSession& session);
  // The messages waiting on "jobs.add.offer", as (payload, Nats-Msg-Id), taken off the stream.
  std::vector<std::pair<std::string, std::string>> take_jobs();
  std::int64_t count(const std::string& sql);
  void drop_job_stream();
  void make_job_stream();

  static inline nats_test::PrivateServer* nats_ = nullptr;
  static inline std::shared_ptr<natsConnection>* conn_ = nullptr;
  static inline pgtest::ScratchDatabase* db_ = nullptr;
  static inline nats_test::Runtime* runtime_ = nullptr;

  // One pool for the suite: a pool must not be destroyed by one of its own threads, which is
  // where the last handle of a finished call may go.
  static inline std::shared_ptr<nats::BlockingPool>* blocking_ = nullptr;
  std::shared_ptr<nats::JetStream> js_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<FakeGeocoder> geocoder_ = std::make_shared<FakeGeocoder>();
  std::shared_ptr<FakeObjectStore> objects_ = std::make_shared<FakeObjectStore>();
  std::shared_ptr<server::next::add_offer::WizardState> state_;
};

// Hobby names with "&", "<", ">" and quotes, as stored: cleaned as the wizard cleans a typed name,
// and one never cleaned (seed data, a translation). Shown: what the visitor sees.
struct StoredHobbyName {
  std::string id, stored, shown;
};
inline const std::vector<StoredHobbyName> marked_hobby_names = {
    {"cccccccc-0000-4000-8000-000000000001", "Rock &amp; roll", "Rock & roll"},
    {"cccccccc-0000-4000-8000-000000000002", "Tom &amp; Jerry's \"club\"", "Tom & Jerry's \"club\""},
    {"cccccccc-0000-4000-8000-000000000003", "&lt;3 knitting", "<3 knitting"},
    {"cccccccc-0000-4000-8000-000000000004", "1 &lt; 2 &gt; 0 puzzles", "1 < 2 > 0 puzzles"},
    {"cccccccc-0000-4000-8000-000000000005", "R&B", "R&B"},
};
// What a visitor types into either hobby search, and the names (as shown) it finds among those.
inline const std::vector<std::pair<std::string, std::vector<std::string>>> marked_hobby_searches = {
    {"Rock & r", {"Rock & roll"}},
    {"Rock & roll", {"Rock & roll"}},
    {"Rock &", {"Rock & roll"}},
    {"rock & r", {}},  // the letter case counts
    {"Tom & Jerry's \"", {"Tom & Jerry's \"club\""}},
    {"Tom & Jerry's \"club\"", {"Tom & Jerry's \"club\""}},
    {"<3", {"<3 knitting"}},
    {"<3 k", {"<3 knitting"}},
    {"1 <", {"1 < 2 > 0 puzzles"}},
    {"1 < 2 > 0", {"1 < 2 > 0 puzzles"}},
    {"> 0", {}},  // only the beginning counts
    {"R&", {"R&B"}},
    {"R&B", {"R&B"}},
};
// Puts the names above in place of every English name.
void store_marked_hobby_names(pgtest::ScratchDatabase& db);

// A retry policy with the real shape and millisecond waits.
server::streams::RetryPolicy quick_retries();

}  // namespace wizard_test
