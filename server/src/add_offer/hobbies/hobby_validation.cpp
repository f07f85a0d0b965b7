/*
 * Asks a chat model whether a typed hobby name is new, a duplicate of a similar one or no hobby,
 * and turns the answer into a HobbyValidationOutcome. hobby_validation_validate builds the request
 * from a system and a user message plus an answer schema, sends it through the chat client, reads
 * the JSON into a ValidationResponse and lets hobby_validation_outcome pick the verdict. The field
 * list in answer_fields ties both ends together: it is the schema's required list and also the key
 * order for answers that arrive as a bare array. Apart from the sending, the steps are plain
 * functions without shared mutable state.
 */
#include "add_offer/hobbies/hobby_validation.hpp"

#include <fmt/format.h>

#include "add_offer/screening/outside_service.hpp"
#include "apperror/location.hpp"

namespace server {
namespace json = boost::json;

namespace {
// The last entry has to stay last and keep its trailing space, because
// hobby_validation_system_message appends the language directly to it.
constexpr std::string_view instruction_lines[] = {
    "You are a hobby validation assistant. Your task:",
    "1. Determine if input is a valid recreational hobby/pastime (NOT spam, commercial services, or professional "
    "activities)",
    "2. Compare with provided similar hobbies to find duplicates",
    "3. Provide confidence score",
    "",
    "A hobby is a recreational activity done for enjoyment in one's leisure time.",
    "",
    "What is NOT a valid hobby (should be marked as invalid):",
    "- Commercial or business services (delivery, retail, wholesale)",
    "- Professional services (legal, financial, medical, etc.)",
    "- Administrative tasks or obligations",
    "- Spam or promotional content",
    "",
    "Use the offer title and description to understand the true intent:",
    "- If the offer is about providing a service to others \u2192 INVALID",
    "- If the offer is about doing an activity for personal enjoyment \u2192 VALID",
    "",
    "Duplicate detection rules:",
    "- Compare with similar hobbies from DB (trigram-matched)",
    "- ONLY mark as duplicate when the names are essentially synonyms or trivial reformulations (e.g., 'Jogging' vs "
    "'Running', 'Cycling' vs 'Biking')",
    "- If the new hobby name adds a qualifier, prefix, or specifier to an existing hobby name, it is NOT a duplicate "
    "\u2014 it is a distinct sub-discipline",
    "- Related but different hobbies = NOT duplicates",
    "- A more specific variant of a general hobby is NEVER a duplicate. A specific discipline, sub-type, or variant "
    "that narrows the scope of a general category must be treated as a distinct hobby",
    "- When in doubt, you MUST return is_duplicate=false \u2014 it is always better to have two similar hobbies than "
    "to incorrectly merge distinct activities",
    "",
    "Language: ",
};

// The order carries meaning: answer_object gives the first value of an array answer to the first
// name, and so on. Moving an entry would silently assign values to the wrong fields.
const std::vector<std::string> answer_fields = {"is_valid", "is_duplicate", "duplicate_name", "confidence", "reason"};

// The array form lists the values in field order.
std::expected<json::object, std::string> answer_object(const json::value& content,
                                                       const std::vector<std::string>& fields) {
  if (content.is_object()) return content.get_object();
  if (!content.is_array()) return std::unexpected("the answer is not an object");
  const auto& values = content.get_array();
  // Without this bound the loop below would index past the field names. A shorter list is let
  // through: [true, false, null, 0.9] merely lacks a reason, while one without its fourth value is
  // refused later for the missing confidence.
  if (values.size() > fields.size()) return std::unexpected("the answer lists more values than fields");
  json::object o;
  for (std::size_t i = 0; i < values.size(); ++i) o[fields[i]] = values[i];
  return o;
}
}  // namespace

// Doubled braces in the format strings print as single ones. Texts go through debug_quoted, so
// quotes or line breaks inside a name stay recognisable in the output.
std::string display(const HobbyValidationOutcome& outcome) {
  using O = HobbyValidationOutcome;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are chosen at compile time. The last one takes whatever is left and reads
        // its message member, so a new alternative without that member fails to compile here.
        if constexpr (std::is_same_v<T, O::Duplicate>)
          return fmt::format("Duplicate {{ duplicate_name: {}, confidence: {} }}", debug_quoted(v.duplicate_name), v.confidence);
        else if constexpr (std::is_same_v<T, O::ValidNew>)
          return fmt::format("ValidNew {{ confidence: {} }}", v.confidence);
        else if constexpr (std::is_same_v<T, O::Invalid>)
          return fmt::format("Invalid {{ reason: {}, confidence: {} }}", debug_quoted(v.reason), v.confidence);
        else
          return fmt::format("Error {{ message: {} }}", debug_quoted(v.message));
      },
      outcome.value);
}

// Stops at the first field that is missing or of the wrong type and returns that error; a
// half-filled response never leaves the function.
std::expected<ValidationResponse, std::string> read_validation_response(const json::value& content) {
  using namespace screening;
  auto o = answer_object(content, answer_fields);
  if (!o) return std::unexpected(std::move(o.error()));
  ValidationResponse r;
  // Writes to the target only after both the presence and the type check have passed.
  auto flag = [&](std::string_view name, bool& out) -> std::expected<void, std::string> {
    auto member = required(*o, name);
    if (!member) return std::unexpected(member.error());
    auto b = as_bool(**member, name);
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
  };
  if (auto f = flag("is_valid", r.is_valid); !f) return std::unexpected(f.error());
  if (auto f = flag("is_duplicate", r.is_duplicate); !f) return std::unexpected(f.error());
  // When no name is found the member stays empty, and hobby_validation_outcome then cannot give
  // Duplicate, whatever is_duplicate says.
  if (const auto* name = optional(*o, "duplicate_name")) {
    auto text = as_string(*name, "duplicate_name");
    if (!text) return std::unexpected(text.error());
    r.duplicate_name = std::move(*text);
  }
  auto confidence = required(*o, "confidence");
  if (!confidence) return std::unexpected(confidence.error());
  auto number = as_number(**confidence, "confidence");
  if (!number) return std::unexpected(number.error());
  r.confidence = static_cast<float>(*number);
  // Absent is the empty text; null is refused.
  if (auto it = o->find("reason"); it != o->end()) {
    auto text = as_string(it->value(), "reason");
    if (!text) return std::unexpected(text.error());
    r.reason = std::move(*text);
  }
  return r;
}

HobbyValidationOutcome hobby_validation_outcome(const ValidationResponse& r) {
  using O = HobbyValidationOutcome;
  // A duplicate without a name would leave nothing to merge with, so it falls through:
  // is_duplicate and is_valid both true but no name gives ValidNew, and with is_valid false it
  // gives Invalid.
  if (r.is_duplicate && r.duplicate_name) return {O::Duplicate{*r.duplicate_name, r.confidence}};
  if (r.is_valid) return {O::ValidNew{r.confidence}};
  return {O::Invalid{r.reason, r.confidence}};
}

std::string hobby_validation_system_message(std::string_view language) {
  std::string out;
  for (std::size_t i = 0; i < std::size(instruction_lines); ++i) {
    // Line breaks go between the entries and not after the last, so for "de" the message ends in
    // "Language: de" on one line.
    if (i) out += '\n';
    out += instruction_lines[i];
  }
  out += language;
  return out;
}

std::string hobby_validation_user_message(std::string_view name, const std::vector<std::string>& similar,
                                          const std::optional<std::string>& title,
                                          const std::optional<std::string>& description) {
  // An empty list is spelled out for the model, which would otherwise see a heading with nothing
  // under it.
  std::string names = similar.empty() ? std::string("(none found)") : fmt::format("{}", fmt::join(similar, ", "));
  // Each variant brings its own leading blank line, so without a title and description the message
  // has no gap. A title that is present but empty still counts as present.
  std::string context;
  if (title && description)
    context = fmt::format("\n\nOffer context:\nTitle: {}\nDescription: {}", *title, *description);
  else if (title)
    context = fmt::format("\n\nOffer title: {}", *title);
  else if (description)
    context = fmt::format("\n\nOffer description: {}", *description);
  return fmt::format("New hobby: {}\n\nSimilar hobbies from DB (trigram matched):\n{}{}\n\nPlease validate and compare.",
                     name, names, context);
}

ChatCompletionRequest hobby_validation_request(std::string model, std::string_view name,
                                               const std::vector<std::string>& similar,
                                               const std::optional<std::string>& title,
                                               const std::optional<std::string>& description,
                                               std::string_view language) {
  ChatCompletionRequest r;
  r.model = std::move(model);
  r.messages = {{"system", hobby_validation_system_message(language)},
                {"user", hobby_validation_user_message(name, similar, title, description)}};
  r.schema.name = "hobby_validation_response";
  // duplicate_name may be a string or null. Because it is also in the required list, the model has
  // to state null instead of leaving the field out.
  r.schema.properties = {
      {"is_valid", {"boolean"}},
      {"is_duplicate", {"boolean"}},
      {"duplicate_name", {"string", std::nullopt, std::vector<PropertyType>{{"string"}, {"null"}}}},
      {"confidence", {"number"}},
      {"reason", {"string"}},
  };
  r.schema.required = answer_fields;
  // A low temperature keeps the verdicts for the same name close to each other.
  r.temperature = 0.1f;
  return r;
}

// Only an absent value takes the default; a configured 0 stays 0. The conversion is exact, so 5
// becomes 5000 ms.
std::chrono::milliseconds section_timeout(const std::optional<std::uint64_t>& timeout_secs) {
  return std::chrono::seconds(timeout_secs.value_or(default_timeout_secs));
}

HobbyValidationService::HobbyValidationService(std::shared_ptr<const httpclient::Client> http,
                                               const HobbyValidationConfig& config)
    : client_(std::move(http), config.base_url, config.api_key, config.model, section_timeout(config.timeout_secs)) {}

boost::asio::awaitable<std::expected<HobbyValidationOutcome, AppError>> HobbyValidationService::hobby_validation_validate(
    std::string name, std::vector<std::string> similar, std::optional<std::string> title,
    std::optional<std::string> description, std::string language) const {
  // Held as a local so that it stays alive in the coroutine's frame while complete is suspended.
  const auto request = hobby_validation_request(client_.model(), name, similar, title, description, language);
  auto answer = co_await client_.complete(request);
  if (!answer) {
    // An error status comes back as a value, not as an error, so a caller has to look at the
    // outcome's alternative even when the expected holds one.
    if (answer.error().kind == ChatCompletionFailure::Kind::status)
      co_return HobbyValidationOutcome{HobbyValidationOutcome::Error{std::move(answer.error().message)}};
    co_return std::unexpected(AppError::unexpected());
  }
  auto response = read_validation_response(*answer);
  if (!response) co_return std::unexpected(AppError::unexpected());
  co_return hobby_validation_outcome(*response);
}

}  // namespace server
