/*
 * Keeps add-offer drafts as JSON in a NATS key-value bucket, one under each session id. create
 * makes the bucket; the functions below it check the session id, call the bucket and turn failures
 * into AddOfferSessionStoreError. When a bucket call fails they log it and await restore_after
 * before they return the error, except where a newer draft stops a submit mark. A submitted draft
 * is erased with a note in its marker, which add_offer_session_read later hands back, so a reader
 * can tell a published draft from one that never existed.
 */
#include "repositories/add_offer_session_repository.hpp"

#include "common/json.hpp"
#include "lib/log/log.hpp"
#include "repositories/session_key.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cmath>

namespace server {

using boost::asio::awaitable;
using Kind = AddOfferSessionStoreError::Kind;

namespace {
constexpr auto& logger = logging::fixed<"server::add_offer::session">;

// Becomes the note of the erase marker. The keys must match the names in submitted_of, which reads
// it back.
std::string submitted_note(const SubmittedDraft& submitted) {
  boost::json::object note;
  note["attempt"] = submitted.attempt;
  note["revision"] = submitted.revision;
  note["user_id"] = submitted.user_id;
  return boost::json::serialize(note);
}

// A marker without a note, or one it cannot read, tells nothing of who published.
std::optional<SubmittedDraft> submitted_of(std::string_view note) {
  if (note.empty()) return std::nullopt;
  // With an error code, parse reports bad text here instead of throwing, and the note then counts
  // as unreadable.
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(note, ec);
  if (ec || !value.is_object()) return std::nullopt;
  std::array<std::string, 3> fields;
  // The order is that of SubmittedDraft's members as they are initialised below, not that of
  // submitted_note; swapping two names would silently swap their values.
  const std::array<const char*, 3> names{"user_id", "revision", "attempt"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* field = value.as_object().if_contains(names[i]);
    // One absent or non-string field drops the whole note, so no half-filled SubmittedDraft gets
    // out.
    if (!field || !field->is_string()) return std::nullopt;
    fields[i] = std::string(field->as_string());
  }
  return SubmittedDraft{std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

}  // namespace

std::string_view AddOfferSessionStoreError::variant_name() const {
  switch (kind) {
    case Kind::StoreCreationError: return "StoreCreationError";
    case Kind::DeleteError: return "DeleteError";
    case Kind::GetError: return "GetError";
    case Kind::PutError: return "PutError";
    case Kind::DecodeError: return "DecodeError";
    case Kind::SerializationError: return "SerializationError";
  }
  // Reached only when kind holds a value outside the enumerators above.
  return "GetError";
}

std::string AddOfferSessionStoreError::display() const {
  switch (kind) {
    case Kind::StoreCreationError: return "Store creation error: " + source;
    case Kind::DeleteError: return "Delete error: " + source;
    case Kind::GetError: return "Get error: " + source;
    case Kind::PutError: return "Put error: " + source;
    case Kind::DecodeError: return "Decode error: " + source;
    case Kind::SerializationError: return "Serialization error: " + source;
  }
  return source;
}

std::string AddOfferSessionStoreError::debug() const { return store_error_debug(variant_name(), source, location_); }

std::string_view add_offer_job_subject() { return "jobs.add.offer"; }

// Also run inside the change function of add_offer_session_update_step, where an error from here
// stops the write and leaves the stored draft as it was.
std::expected<std::string, std::string> add_offer_session_to_json(const common::StepSession& session) {
  // JSON has no form for these; written as null they would make the draft unreadable.
  if (session.location) {
    const auto& c = session.location->coordinates;
    if (!std::isfinite(c.latitude.value) || !std::isfinite(c.longitude.value)) {
      return std::unexpected(std::string("coordinates must be finite numbers"));
    }
  }
  auto text = common::to_sorted_json(session);
  if (!text) return std::unexpected(std::move(text.error().message));
  return std::move(*text);
}

awaitable<std::expected<std::shared_ptr<AddOfferSessionRepository>, AddOfferSessionStoreError>>
AddOfferSessionRepository::create(std::shared_ptr<nats::JetStream> js, std::uint32_t ttl_minutes, int replicas) {
  nats::KeyValueConfig config;
  config.bucket = bucket_name;
  // Widened to 64 bits before multiplying: 90 minutes give 5400 seconds, but from 71582789 minutes
  // on a 32-bit product would wrap round.
  config.max_age = std::chrono::seconds(std::int64_t{ttl_minutes} * 60);
  // Held in memory, the bucket can be gone after the NATS server restarts, which is the case
  // restore_after deals with.
  config.storage = nats::Storage::memory;
  config.replicas = replicas;
  // One value is kept per key, so an erased draft leaves just its marker.
  config.history = 1;
  auto kv = co_await js->create_key_value(std::move(config));
  if (!kv) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::StoreCreationError, kv.error().text, Location::here()});
  }
  co_return std::make_shared<AddOfferSessionRepository>(std::move(*kv));
}

awaitable<void> AddOfferSessionRepository::restore_after(const nats::Error& failure) const {
  // A missing stream shows as no answer to a direct get and as no responders to a put.
  bool may_be_missing = failure.timed_out() || failure.status == NATS_NO_RESPONDERS ||
                        failure.js_code == nats::js_stream_not_found;
  // Many calls can fail at once when the bucket is gone. exchange lets the first one through,
  // which finds false, while the others find true and return without waiting. The failed call is
  // not repeated: its caller still gets the error, and a later call can find the bucket restored.
  if (!may_be_missing || restoring_.exchange(true)) co_return;
  co_await kv_->restore_if_missing();
  // Cleared only after the restore has finished, so that a later loss of the bucket can start
  // another one.
  restoring_ = false;
}

awaitable<std::expected<std::optional<common::StepSession>, AddOfferSessionStoreError>> add_offer_session_get(
    const AddOfferSessionRepository& store, std::string session_id) {
  using Out = std::optional<common::StepSession>;
  if (!nats::KeyValue::valid_key(session_id)) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, "Invalid key", Location::here()});
  }
  // A usable key that is no session id, such as "abc", reads as no draft without a trip to the
  // store; only a malformed key is an error.
  if (!is_canonical_uuid(session_id)) co_return Out{};
  auto got = co_await store.bucket()->get(std::move(session_id));
  if (!got) {
    log_store_call_failed(logger(), "add_offer_session_get", got.error());
    co_await store.restore_after(got.error());
    co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, got.error().text, Location::here()});
  }
  // The outer result tells whether the store answered, the inner one whether it has a draft; a
  // missing key is not a failure.
  if (!*got) co_return Out{};
  auto session = common::from_json<common::StepSession>((*got)->value);
  // The store did answer, so text that does not decode leads to an error without a call of
  // restore_after.
  if (!session) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::DecodeError, session.error().message, Location::here()});
  }
  co_return Out{std::move(*session)};
}

awaitable<std::expected<StoredDraft, AddOfferSessionStoreError>> add_offer_session_read(
    const AddOfferSessionRepository& store, std::string session_id) {
  if (!nats::KeyValue::valid_key(session_id)) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, "Invalid key", Location::here()});
  }
  // Such an id reads like one never used: no draft, the revision of an empty one, position 0, not
  // erased and no submit note.
  if (!is_canonical_uuid(session_id))
    co_return StoredDraft{std::nullopt, no_draft_revision(), 0, {}, false, std::nullopt};
  auto got = co_await store.bucket()->latest(std::move(session_id));
  if (!got) {
    log_store_call_failed(logger(), "add_offer_session_read", got.error());
    co_await store.restore_after(got.error());
    co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, got.error().text, Location::here()});
  }
  // Without an entry the marker tells the cases apart: never stored is not erased, a plain delete
  // is erased without a note, and a submit is erased with one.
  if (!got->entry)
    co_return StoredDraft{std::nullopt, no_draft_revision(), 0, {}, got->erased, submitted_of(got->note)};
  auto session = common::from_json<common::StepSession>(got->entry->value);
  if (!session) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::DecodeError, session.error().message, Location::here()});
  }
  // Computed before the braces below, whose first item moves the session away. This revision comes
  // from the draft's content; the entry's own revision is its position in the store, kept with the
  // raw text so that a later update can start from them.
  std::string revision = common::draft_revision(*session);
  co_return StoredDraft{
      std::move(*session), std::move(revision), got->entry->revision, std::move(got->entry->value), false,
      std::nullopt};
}

namespace {

// Carried through the bucket's update in nats::ChangeError, so that the caller can tell a stored
// draft that cannot be read from a new one that cannot be written.
enum ChangeCode { decode_failed = 1, serialization_failed = 2 };

}  // namespace

// A missing draft has the revision of a default StepSession, the same draft an update starts from
// when nothing is stored.
std::string no_draft_revision() { return common::draft_revision(common::StepSession{}); }

awaitable<std::expected<std::string, AddOfferSessionStoreError>> add_offer_session_update_step(
    const AddOfferSessionRepository& store, std::string session_id, StepSessionPart part,
    std::optional<std::string> shown_revision, const StoredDraft* read) {
  if (!nats::KeyValue::valid_key(session_id)) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, "Invalid key", Location::here()});
  }
  // Reading under such an id gives no draft, but a write has to fail, or the step would seem
  // saved.
  if (!is_canonical_uuid(session_id)) {
    // A draft is only ever started under a session id.
    co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, "Invalid session id", Location::here()});
  }
  // Read, replace one part, write: one trip to the NATS client's threads. The put is the last step.
  // The draft written by the last attempt, the one stored.
  auto written = std::make_shared<common::StepSession>();
  // Taken before the closure below moves part away, so the revision at the end does not rest on a
  // moved-from variant.
  const std::size_t part_index = part.index();
  // May run for more than one attempt, so it starts afresh from the entry it is given and copies
  // the part instead of moving it. The shared pointer brings the resulting draft back to this
  // coroutine, since the function itself is moved into the update.
  nats::ChangeFn change = [part = std::move(part), written](const std::optional<nats::KeyValueEntry>& current)
      -> std::expected<std::string, nats::ChangeError> {
    common::StepSession session;
    if (current) {
      auto stored = common::from_json<common::StepSession>(current->value);
      if (!stored) return std::unexpected(nats::ChangeError{decode_failed, std::move(stored.error().message)});
      session = std::move(*stored);
    }
    // The numbers follow the order of StepSessionPart's alternatives. A new alternative needs its
    // own case, or the draft would be written back unchanged; the same index also goes to
    // draft_revision_with_part.
    switch (part.index()) {
      case 0: session.hobby = std::get<0>(part); break;
      case 1: session.describe = std::get<1>(part); break;
      case 2: session.location = std::get<2>(part); break;
    }
    auto text = add_offer_session_to_json(session);
    // Returning here leaves the written draft untouched: it is set only once its text exists.
    if (!text) return std::unexpected(nats::ChangeError{serialization_failed, std::move(text.error())});
    *written = std::move(session);
    return std::move(*text);
  };
  // The two optionals give three states: the outer one empty means nothing was read before, the
  // inner one empty means a read found no draft, and both set means a read found this entry. The
  // caller's earlier read can thus serve as the starting point.
  std::optional<std::optional<nats::KeyValueEntry>> known;
  if (read && read->session)
    known.emplace(nats::KeyValueEntry{session_id, read->stored_text, read->stored_at});
  else if (read)
    known.emplace();
  auto updated = co_await store.bucket()->update(std::move(session_id), std::move(change), std::move(known));
  if (updated) {
    // With the revision the caller's page showed, the answer is built from that and the one part
    // saved, not from the whole stored draft, in which another writer may have changed other
    // parts.
    if (shown_revision) co_return common::draft_revision_with_part(*shown_revision, part_index, *written);
    co_return common::draft_revision(*written);
  }
  nats::UpdateError& e = updated.error();
  // Failures of get and put come from the store, so they are logged and may start a restore. A
  // failure in change means the store answered but the draft could not be decoded or written as
  // JSON, so it does neither.
  switch (e.stage) {
    case nats::UpdateStage::get:
      log_store_call_failed(logger(), "add_offer_session_update_step", e.error);
      co_await store.restore_after(e.error);
      co_return std::unexpected(AddOfferSessionStoreError{Kind::GetError, e.error.text, Location::here()});
    case nats::UpdateStage::change:
      if (e.change.code == decode_failed) {
        co_return std::unexpected(AddOfferSessionStoreError{Kind::DecodeError, e.change.text, Location::here()});
      }
      co_return std::unexpected(AddOfferSessionStoreError{Kind::SerializationError, e.change.text, Location::here()});
    case nats::UpdateStage::put:
      // Leaves the switch for the shared end below, which reports a PutError.
      break;
  }
  log_store_call_failed(logger(), "add_offer_session_update_step", e.error);
  co_await store.restore_after(e.error);
  co_return std::unexpected(AddOfferSessionStoreError{Kind::PutError, e.error.text, Location::here()});
}

awaitable<std::expected<void, AddOfferSessionStoreError>> add_offer_session_mark_submitted(
    const AddOfferSessionRepository& store, std::string session_id, SubmittedDraft submitted,
    std::optional<std::uint64_t> over) {
  if (!nats::KeyValue::valid_key(session_id) || !is_canonical_uuid(session_id)) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::DeleteError, "Invalid session id", Location::here()});
  }
  // With a value in over, the erase holds only while the draft is still at that position; without
  // one it does not depend on the position.
  auto erased = co_await store.bucket()->erase(std::move(session_id), submitted_note(submitted), over);
  // A newer draft was stored in the meantime, and it must survive. Say the submitted draft was
  // read at position 7 and another tab then saved at 8: the erase over 7 is refused, the draft at
  // 8 stays, and the call still counts as done.
  if (!erased && over && erased.error().js_code == nats::js_wrong_last_sequence)
    co_return std::expected<void, AddOfferSessionStoreError>{};
  if (!erased) {
    log_store_call_failed(logger(), "add_offer_session_mark_submitted", erased.error());
    co_await store.restore_after(erased.error());
    co_return std::unexpected(AddOfferSessionStoreError{Kind::DeleteError, erased.error().text, Location::here()});
  }
  co_return std::expected<void, AddOfferSessionStoreError>{};
}

awaitable<std::expected<void, AddOfferSessionStoreError>> add_offer_session_delete(const AddOfferSessionRepository& store,
                                                                                   std::string session_id) {
  if (!nats::KeyValue::valid_key(session_id)) {
    co_return std::unexpected(AddOfferSessionStoreError{Kind::DeleteError, "Invalid key", Location::here()});
  }
  // No draft is ever stored under anything but a session id.
  if (!is_canonical_uuid(session_id)) co_return std::expected<void, AddOfferSessionStoreError>{};
  // Erased without a note, so a later read reports the draft as erased but names no submit.
  auto erased = co_await store.bucket()->erase(std::move(session_id));
  if (!erased) {
    log_store_call_failed(logger(), "add_offer_session_delete", erased.error());
    co_await store.restore_after(erased.error());
    co_return std::unexpected(AddOfferSessionStoreError{Kind::DeleteError, erased.error().text, Location::here()});
  }
  co_return std::expected<void, AddOfferSessionStoreError>{};
}

}  // namespace server
