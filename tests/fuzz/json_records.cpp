// The JSON record reader: the first byte picks the record, the rest is the document. What reads
// must write back to a document that reads as the same value, in both member orders.
#include <string>

#include "common/json.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

using namespace common;

// Takes for granted that a value just read can be written, as the result of to_json is unwrapped
// without a check. T needs an equality operator.
template <class T>
void writes_back(const T& value) {
  const std::string json = to_json(value).value();
  auto again = from_json<T>(json);
  fuzz::require(again.has_value(), "a value read from JSON does not read back from its own JSON");
  fuzz::require(*again == value, "a value read back from its own JSON differs");
}

template <class T>
void check(std::string_view text) {
  auto read = from_json<T>(text);
  if (!read) {
    const auto& e = read.error();
    fuzz::require(e.message.ends_with(" at line " + std::to_string(e.line) + " column " + std::to_string(e.column)),
                  "a JSON error names no position");
    return;
  }
  // This record reads into a wrapper that may be empty. An empty one has nothing to write back;
  // otherwise the inner value is written and the wrappers are compared.
  if constexpr (std::is_same_v<T, PostPageData>) {
    if (!*read) return;
    auto again = from_json<PostPageData>(to_json(**read).value());
    fuzz::require(again.has_value() && *again == *read, "page data does not read back from its own JSON");
  } else {
    writes_back(*read);
  }
  // Drafts have a second writer with another member order, and the reader must give the same value
  // from it.
  if constexpr (std::is_same_v<T, StepSession>) {
    auto sorted = from_json<StepSession>(to_sorted_json(*read).value());
    fuzz::require(sorted.has_value() && *sorted == *read, "a draft does not read back from its sorted JSON");
  }
}

using Check = void (*)(std::string_view);
// The position in this table ties a first byte to a record, so inserting or moving an entry
// changes what existing inputs test. With 25 entries, '0' (48) picks index 23, the vector of
// ResolvedLocation.
constexpr Check checks[] = {
    check<std::string>,
    check<double>,
    check<Hobby>,
    check<GeoPoint>,
    check<ResolvedLocation>,
    check<HobbyId>,
    check<OwnHobby>,
    check<HobbyStep>,
    check<DescribeStep>,
    check<Latitude>,
    check<Longitude>,
    check<Coordinates>,
    check<LocationStep>,
    check<StepSession>,
    check<std::optional<std::string>>,
    check<std::optional<Hobby>>,
    check<std::optional<GeoPoint>>,
    check<std::optional<ResolvedLocation>>,
    check<std::optional<HobbyStep>>,
    check<std::optional<DescribeStep>>,
    check<std::optional<LocationStep>>,
    check<std::optional<StepSession>>,
    check<std::vector<Hobby>>,
    check<std::vector<ResolvedLocation>>,
    check<PostPageData>,
};

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  const auto pick = static_cast<unsigned char>(input[0]) % std::size(checks);
  // A one-byte input passes empty text to the chosen check.
  checks[pick](input.substr(1));
}
