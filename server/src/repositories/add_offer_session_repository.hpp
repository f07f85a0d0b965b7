#pragma once
// Add-offer drafts (StepSession) in the key-value bucket "add_offer_sessions", kept in memory on the
// NATS server and expiring ttl_minutes after their last write.
#include "apperror/location.hpp"
#include "apperror/located_error.hpp"
#include "common/records.hpp"
#include "lib/nats/jetstream.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server {

// A located error: it goes into AppError::RepositoryError as the repositories' errors do.
struct AddOfferSessionStoreError final : LocatedError {
  enum class Kind { StoreCreationError, DeleteError, GetError, PutError, DecodeError, SerializationError };

  AddOfferSessionStoreError(Kind kind, std::string source, Location location)
      : kind(kind), source(std::move(source)), location_(std::move(location)) {}

  Kind kind;
  std::string source;  // the cause's text: the NATS client's, the JSON reader's or the writer's

  std::string_view variant_name() const;
  std::string display() const override;  // "Get error: {source}", "Decode error: {source}", ...
  std::string debug() const override;    // DecodeError { source: "...", location: Location { ... } }
  const std::type_info& type() const override { return typeid(AddOfferSessionStoreError); }
  const Location& location() const override { return location_; }

 private:
  Location location_;
};

// One part of a draft: Hobby, Describe or Location, in this order.
using StepSessionPart = std::variant<common::HobbyStep, common::DescribeStep, common::LocationStep>;

class AddOfferSessionRepository {
 public:
  static constexpr const char* bucket_name = "add_offer_sessions";

  // Sends the bucket's create request: maximum age ttl_minutes × 60 seconds (0: no limit), memory
  // storage, one value per key.
  static boost::asio::awaitable<std::expected<std::shared_ptr<AddOfferSessionRepository>, AddOfferSessionStoreError>>
  create(std::shared_ptr<nats::JetStream> js, std::uint32_t ttl_minutes, int replicas);

  explicit AddOfferSessionRepository(std::shared_ptr<nats::KeyValue> kv) : kv_(std::move(kv)) {}
  const std::shared_ptr<nats::KeyValue>& bucket() const { return kv_; }

  // The bucket lives in the NATS server's memory and is gone after the server restarted. After a
  // failed call that may mean that, the bucket is made again (the failed call still fails), so
  // that the drafts written afterwards are stored.
  boost::asio::awaitable<void> restore_after(const nats::Error& failure) const;

 private:
  std::shared_ptr<nats::KeyValue> kv_;
  mutable std::atomic<bool> restoring_{false};
};

// The stored draft, or nothing. A text that breaks the key rule is a GetError; any other text that is
// not a session id (a canonical UUID) has no draft, and nothing is sent for it.
boost::asio::awaitable<std::expected<std::optional<common::StepSession>, AddOfferSessionStoreError>>
add_offer_session_get(const AddOfferSessionRepository& store, std::string session_id);

// What the delete marker of a published draft keeps until it expires with the bucket's lifetime:
// who published it, the revision that went and the page's publish attempt (a random text each
// page holds), so that a publish sent again by the page that lost its answer is answered as the
// first one was, and another window's is not.
struct SubmittedDraft {
  std::string user_id;
  std::string revision;
  std::string attempt;
};

// The draft with its revision (common::draft_revision), and whether a draft that is gone was
// erased (submitted) rather than never written or expired.
struct StoredDraft {
  std::optional<common::StepSession> session;
  std::string revision;  // no_draft_revision() without a draft
  std::uint64_t stored_at = 0;  // the bucket's revision of the draft read; 0 without a draft
  std::string stored_text;      // the draft as stored; empty without one
  bool erased = false;
  std::optional<SubmittedDraft> submitted;  // erased by the publish of this draft
};

// add_offer_session_get that also tells the revision and an erased draft.
boost::asio::awaitable<std::expected<StoredDraft, AddOfferSessionStoreError>> add_offer_session_read(
    const AddOfferSessionRepository& store, std::string session_id);

// Reads the draft (the empty draft when there is none), replaces one part and writes it back. The
// put is the last step, so a failed update leaves the previous draft as it was. A text that is not
// a session id is a GetError.
//
// Gives the revision of the draft the page shows afterwards: the one it named (shown_revision)
// with the part it saved as written, and its other parts as it showed them. Where another window
// saved another part in between, that is not what is stored, and the final submit refuses it; a
// save sent again by the same page (a lost answer, a second click) shows what is stored. Without
// a shown revision the revision written is given.
//
// `read`: the draft as add_offer_session_read just gave it, which the update starts from instead of
// reading again (another write since makes it read and change again).
boost::asio::awaitable<std::expected<std::string, AddOfferSessionStoreError>> add_offer_session_update_step(
    const AddOfferSessionRepository& store, std::string session_id, StepSessionPart part,
    std::optional<std::string> shown_revision = std::nullopt, const StoredDraft* read = nullptr);

// The revision of a session without a draft: that of no stored text, which no draft has.
std::string no_draft_revision();

// Writes a delete marker. Deleting where no draft is stored is no error.
boost::asio::awaitable<std::expected<void, AddOfferSessionStoreError>> add_offer_session_delete(
    const AddOfferSessionRepository& store, std::string session_id);

// The delete marker of a published draft, remembering who published which revision. With
// `over` (a StoredDraft's stored_at), written only over that entry: when anything was written
// since, the marker is not written, and that is no error.
boost::asio::awaitable<std::expected<void, AddOfferSessionStoreError>> add_offer_session_mark_submitted(
    const AddOfferSessionRepository& store, std::string session_id, SubmittedDraft submitted,
    std::optional<std::uint64_t> over = std::nullopt);

// The subject on which the final submit publishes the job.
std::string_view add_offer_job_subject();

// The stored text of a draft (compact JSON, members of every object in ascending name order).
// Fails when a number cannot be written as JSON or a text is not UTF-8.
std::expected<std::string, std::string> add_offer_session_to_json(const common::StepSession& session);

}  // namespace server
