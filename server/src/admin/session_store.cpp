/*
 * Creates the session bucket and writes and reads sessions in it, turning failures into an
 * AdminSessionStoreError with kind, text and place. Both operations check the id before any
 * request is sent, but differ on a valid key that is no canonical UUID: storing refuses it as an
 * error, while looking it up finds no session. In those two operations only failed store calls are
 * logged, not refused ids.
 */
#include "admin/session_store.hpp"

#include "lib/log/log.hpp"
#include "repositories/session_key.hpp"

#include <chrono>

namespace server {

using boost::asio::awaitable;
using Kind = AdminSessionStoreError::Kind;

namespace {
constexpr auto& logger = logging::fixed<"server::admin::session_store">;
}  // namespace

std::string_view AdminSessionStoreError::variant_name() const {
  switch (kind) {
    case Kind::StoreCreationError: return "StoreCreationError";
    case Kind::DeleteError: return "DeleteError";
    case Kind::GetError: return "GetError";
    case Kind::PutError: return "PutError";
  }
  // Reached only if kind holds a value outside the enum.
  return "GetError";
}

std::string AdminSessionStoreError::display() const {
  switch (kind) {
    case Kind::StoreCreationError: return "Store creation error: " + source;
    case Kind::DeleteError: return "Delete error: " + source;
    case Kind::GetError: return "Get error: " + source;
    case Kind::PutError: return "Put error: " + source;
  }
  return source;
}

// Uses the variant name, so the kind reads "GetError" here and "Get error" in display().
std::string AdminSessionStoreError::debug() const { return store_error_debug(variant_name(), source, location_); }

awaitable<std::expected<std::shared_ptr<AdminSessionRepository>, AdminSessionStoreError>> AdminSessionRepository::create(
    std::shared_ptr<nats::JetStream> js, std::uint8_t session_timeout_minutes, int replicas) {
  nats::KeyValueConfig config;
  config.bucket = bucket_name;
  // A timeout of 30 gives 1800 seconds; the 8-bit parameter ends at 255 minutes. Looking a session
  // up does not write the entry again, so its age counts from sign-in.
  config.max_age = std::chrono::minutes(session_timeout_minutes);
  config.storage = nats::Storage::file;
  config.replicas = replicas;
  config.history = 1;
  auto kv = co_await js->create_key_value(std::move(config));
  if (!kv) co_return std::unexpected(AdminSessionStoreError{Kind::StoreCreationError, kv.error().text, Location::here()});
  co_return std::make_shared<AdminSessionRepository>(std::move(*kv));
}

awaitable<std::expected<void, AdminSessionStoreError>> admin_session_create(const AdminSessionRepository& store,
                                                                            std::string session_id) {
  if (!nats::KeyValue::valid_key(session_id)) {
    co_return std::unexpected(AdminSessionStoreError{Kind::PutError, "Invalid key", Location::here()});
  }
  if (!is_canonical_uuid(session_id)) {
    co_return std::unexpected(AdminSessionStoreError{Kind::PutError, "Invalid session id", Location::here()});
  }
  // Copied first, because the next line moves session_id away as the key and the value is the same
  // text.
  std::string value = session_id;
  auto put = co_await store.bucket()->put(std::move(session_id), std::move(value));
  if (!put) {
    log_store_call_failed(logger(), "admin_session_create", put.error());
    co_return std::unexpected(AdminSessionStoreError{Kind::PutError, put.error().text, Location::here()});
  }
  co_return std::expected<void, AdminSessionStoreError>{};
}

awaitable<std::expected<std::optional<std::string>, AdminSessionStoreError>> admin_session_get(
    const AdminSessionRepository& store, std::string session_id) {
  if (!nats::KeyValue::valid_key(session_id)) {
    co_return std::unexpected(AdminSessionStoreError{Kind::GetError, "Invalid key", Location::here()});
  }
  if (!is_canonical_uuid(session_id)) co_return std::optional<std::string>{};
  auto got = co_await store.bucket()->get(std::move(session_id));
  // The result has two layers: an error when the call failed, and an empty inner value when the
  // bucket has no such entry.
  if (!got) {
    log_store_call_failed(logger(), "admin_session_get", got.error());
    co_return std::unexpected(AdminSessionStoreError{Kind::GetError, got.error().text, Location::here()});
  }
  if (!*got) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move((*got)->value)};
}

}  // namespace server
