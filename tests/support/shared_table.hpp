#pragma once
// The tables under tests/shared, which the bundle's tests (or the bundle itself) read too.
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

// The object of tests/shared/{name}; throws when the file cannot be read or is not an object.
inline boost::json::object read_shared_table(std::string_view name) {
  const std::string path = MEETWISP_SOURCE_ROOT "tests/shared/" + std::string(name);
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return boost::json::parse(text.str()).as_object();
}

}  // namespace test_support
