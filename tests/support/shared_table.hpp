#pragma once
// The tables under tests/shared, which the bundle's tests read too, and those beside the code that
// reads them.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

// The object of the JSON file at {relative_path} under the source root; throws when the file cannot be read
// or is not an object.
inline boost::json::object read_source_table(std::string_view relative_path) {
  const std::string path = MEETWISP_SOURCE_ROOT + std::string(relative_path);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

// The object of tests/shared/{name}.
inline boost::json::object read_shared_table(std::string_view name) {
  return read_source_table("tests/shared/" + std::string(name));
}

}  // namespace test_support
