/*
 * Gets reference texts from node, so that a test can compare its own formatting with them. The
 * caller fills Bundle and Case lists, and run writes both as one JSON document to a temporary
 * file, starts the script with its path and reads a JSON array from its output. Results keep the
 * order of that array, so they match the cases by index. On failure the result is empty and error
 * holds the reason.
 */
#pragma once
// Runs tests/fluent/peer.cjs on node: the same messages formatted by @fluent/bundle.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "lib/fluent/value.hpp"

namespace fluent_peer {

struct Bundle {
  std::string locale;
  std::vector<std::string> resources;
  bool isolating = true;
};

struct Case {
  // Index into the bundles passed to the same run call.
  std::size_t bundle = 0;
  std::string id;
  std::string attribute;
  // Not owned: the arguments must live until run has returned. Null leaves "args" out of the JSON.
  const fluent::Args* args = nullptr;
};

inline boost::json::object to_json(const fluent::Args& args) {
  boost::json::object o;
  for (const auto& [name, value] : args.items()) {
    boost::json::object a;
    // The value is tagged "s" or "n", which keeps the text "5" apart from the number 5.
    if (auto* s = std::get_if<std::string>(&value)) {
      a["s"] = *s;
    } else {
      const auto& n = std::get<fluent::Number>(value);
      a["n"] = n.value;
      // A negative count means unset and is left out. With minfd 1, the number 1 counts as 1.0.
      if (n.options.minimum_fraction_digits >= 0) a["minfd"] = n.options.minimum_fraction_digits;
    }
    o[name] = a;
  }
  return o;
}

// One formatted text (or none) per case; an error text when node cannot be run.
inline std::vector<std::optional<std::string>> run(const std::vector<Bundle>& bundles, const std::vector<Case>& cases,
                                                   std::string& error) {
  boost::json::object input;
  boost::json::array jb, jc;
  for (const auto& b : bundles) {
    boost::json::array resources;
    for (const auto& r : b.resources) resources.emplace_back(r);
    jb.emplace_back(boost::json::object{{"locale", b.locale}, {"resources", resources}, {"isolating", b.isolating}});
  }
  for (const auto& c : cases) {
    boost::json::object o{{"bundle", c.bundle}, {"id", c.id}};
    if (!c.attribute.empty()) o["attr"] = c.attribute;
    if (c.args) o["args"] = to_json(*c.args);
    jc.emplace_back(o);
  }
  input["bundles"] = jb;
  input["cases"] = jc;
  char name[] = "/tmp/fluent-peer-XXXXXX";
  // mkstemp writes the final name over the X characters, hence the writable array. The descriptor
  // is closed because the file is reopened by name.
  int fd = mkstemp(name);
  if (fd < 0) {
    error = "cannot create a temporary file";
    return {};
  }
  close(fd);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before node starts.
  std::ofstream(name) << boost::json::serialize(input);
  std::string command = "node ";
  command.append(MEETWISP_SOURCE_ROOT).append("tests/fluent/peer.cjs ").append(name);
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for node to exit; the input file is removed only afterwards.
    int status = pclose(pipe);
    std::remove(name);
    if (status != 0) {
      error = "node failed (is node on PATH and tools/node_modules installed?)";
      return {};
    }
  } else {
    std::remove(name);
    error = "cannot run node";
    return {};
  }
  std::vector<std::optional<std::string>> out;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(output, ec);
  if (ec || !parsed.is_array()) {
    error = "node printed no JSON array: " + output.substr(0, 200);
    return {};
  }
  for (const auto& v : parsed.as_array()) {
    if (v.is_string()) {
      out.emplace_back(std::string(v.as_string()));
    } else {
      // Keeps a place for a case without text, so later results stay aligned with their cases.
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

}  // namespace fluent_peer
