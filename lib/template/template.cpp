/*
 * Splits a template text once into literal runs, each followed by the index of its slot, and
 * checks the slot names against the wanted list in both directions. The pieces are views into the
 * caller's text, so that text must outlive the Template.
 */
#include "lib/template/template.hpp"

#include <algorithm>
#include <stdexcept>

namespace tmpl {

Template::Template(std::string_view text, std::initializer_list<std::string_view> names) {
  const std::vector<std::string_view> wanted(names);
  std::vector<bool> used(wanted.size(), false);
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      pieces_.push_back({text.substr(at), no_slot});
      break;
    }
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      throw std::invalid_argument("template slot opened at byte " + std::to_string(open) + " is not closed");
    const std::string_view name = text.substr(open + 2, close - open - 2);
    const auto it = std::find(wanted.begin(), wanted.end(), name);
    if (it == wanted.end()) throw std::invalid_argument("template has an unknown slot {{" + std::string(name) + "}}");
    const auto index = static_cast<std::size_t>(it - wanted.begin());
    used[index] = true;
    // With the name "x", the text "a{{x}}b" gives {"a", 0} here and {"b", no_slot} in the last
    // round. The literal is empty between two adjacent slots.
    pieces_.push_back({text.substr(at, open - at), index});
    at = close + 2;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i)
    if (!used[i]) throw std::invalid_argument("template has no slot {{" + std::string(wanted[i]) + "}}");
  for (const Piece& piece : pieces_) literal_size_ += piece.literal.size();
}

}  // namespace tmpl
