#pragma once
// A generic JSON value that also tells which members an answer named twice (Boost.JSON alone keeps
// the last one silently): one document, trailing white space only.
#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct JsonDocument {
  boost::json::value value;
  // Each repeated member as its path from the top: member names, "[]" for an array element
  // ("features.[].properties.label").
  std::vector<std::string> repeated;
};

std::expected<JsonDocument, std::string> parse_json_document(std::string_view text);

}  // namespace common
