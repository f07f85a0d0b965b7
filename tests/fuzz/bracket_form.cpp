// The bracket form reader and the argument records read from it. A command that reads must
// read back the same from the form it writes.
#include <string>

#include "common/server_functions/call.hpp"
#include "common/step_command.hpp"
#include "lib/form/form.hpp"
#include "lib/utf8/utf8.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

using form::Node;

// Only the callback fills the optional, so the dereference at the end relies on read_record
// reporting an absent "command" field as an error. The callback passes a failed step command on as
// its own error, and the optional then stays empty.
form::Result<common::StepCommand> read_accept_args(const Node& root) {
  std::optional<common::StepCommand> command;
  auto args = form::read_record(root, "struct Args",
                                {{"command", [&](const Node& node) -> form::Result<void> {
                                    auto read = common::read_step_command(node);
                                    if (!read) return std::unexpected(read.error());
                                    command = std::move(*read);
                                    return {};
                                  }}});
  if (!args) return std::unexpected(args.error());
  return std::move(*command);
}

void read_geo_args(const Node& root) {
  double lat = 0, lng = 0;
  std::string lang;
  // Builds a field reader that writes through a reference to the caller's variable, so lat and lng
  // must outlive the read_record call. A failed read leaves the target as it was.
  auto number = [](double& target) {
    return [&target](const Node& node) -> form::Result<void> {
      auto value = form::read_number(node);
      if (!value) return std::unexpected(value.error());
      target = *value;
      return {};
    };
  };
  (void)form::read_record(root, "struct Args",
                          {{"lang",
                            [&](const Node& node) -> form::Result<void> {
                              auto text = form::read_text(node, true);
                              if (!text) return std::unexpected(text.error());
                              lang = std::move(*text);
                              return {};
                            }},
                           {"lat", number(lat)},
                           {"lng", number(lng)}});
  std::string query;
  (void)common::server_functions::detail::read_text_fields(root, {{"lang", &lang}, {"query", &query}});
  // The results of both reads are dropped on purpose: lang and query start empty, so whatever a
  // failed or partial read leaves in them can still be checked.
  fuzz::require(utf8::valid(lang) && utf8::valid(query), "a form text is not UTF-8");
}

}  // namespace

void fuzz_one(std::string_view input) {
  fuzz::require(utf8::valid(form::decode_component(input)), "a decoded form component is not UTF-8");
  (void)form::parse_float(input);

  // The first byte sets the nesting limit from 1 to 8 but also stays part of the form text: 'a' is
  // 97, 97 % 8 is 1, so the limit is 2.
  const std::size_t depth = input.empty() ? 5 : 1 + static_cast<unsigned char>(input[0]) % 8;
  auto root = form::parse(input, depth);
  if (!root) return;
  (void)form::skip(*root);
  read_geo_args(*root);

  auto command = read_accept_args(*root);
  if (!command) return;
  const std::string text = common::diagnostic_text(*command);
  const std::string written = common::to_form(*command);
  // Parsed with the default depth rather than the one drawn from the input, so the written form
  // has to fit that default whatever limit the first parse had.
  auto again_root = form::parse(written);
  fuzz::require(again_root.has_value(), "the form of a command does not parse");
  auto again = read_accept_args(*again_root);
  fuzz::require(again.has_value(), "the form of a command does not read");
  // Compared as text, so that NaN coordinates compare equal.
  fuzz::require(common::diagnostic_text(*again) == text, "a command reads back differently from its form");
}
