#pragma once
// Admin sign-in sessions in the key-value bucket "admin_sessions": a session is live while the
// bucket holds its id, which the bucket's maximum age removes.
#include "apperror/location.hpp"
#include "apperror/located_error.hpp"
#include "lib/nats/jetstream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// A located error: it goes into AppError::RepositoryError as the repositories' errors do.
struct AdminSessionStoreError final : LocatedError {
  enum class Kind { StoreCreationError, DeleteError, GetError, PutError };

  AdminSessionStoreError(Kind kind, std::string source, Location location)
      : kind(kind), source(std::move(source)), location_(std::move(location)) {}

  Kind kind;
  std::string source;  // the NATS client's error text

  std::string_view variant_name() const;
  std::string display() const override;  // "Get error: {source}"
  std::string debug() const override;    // GetError { source: "...", location: Location { ... } }
  const std::type_info& type() const override { return typeid(AdminSessionStoreError); }
  const Location& location() const override { return location_; }

 private:
  Location location_;
};

class AdminSessionRepository {
 public:
  static constexpr const char* bucket_name = "admin_sessions";

  // Sends the bucket's create request: maximum age session_timeout_minutes × 60 seconds (0: no
  // limit), file storage, one value per key.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AdminSessionRepository>, AdminSessionStoreError>> create(
      std::shared_ptr<nats::JetStream> js, std::uint8_t session_timeout_minutes, int replicas);

  explicit AdminSessionRepository(std::shared_ptr<nats::KeyValue> kv) : kv_(std::move(kv)) {}
  const std::shared_ptr<nats::KeyValue>& bucket() const { return kv_; }

 private:
  std::shared_ptr<nats::KeyValue> kv_;
};

// Stores the session id under itself. A text that is not a session id is refused (PutError).
boost::asio::awaitable<std::expected<void, AdminSessionStoreError>> admin_session_create(
    const AdminSessionRepository& store, std::string session_id);

// The stored value, or nothing. A text that breaks the key rule is a GetError; any other text that
// is not a session id (a canonical UUID) is no session, and nothing is sent for it.
boost::asio::awaitable<std::expected<std::optional<std::string>, AdminSessionStoreError>> admin_session_get(
    const AdminSessionRepository& store, std::string session_id);

}  // namespace server
