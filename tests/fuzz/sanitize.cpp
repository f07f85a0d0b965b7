// The HTML cleaner. Whatever the text, the cleaned markup is UTF-8 and, parsed again the way a
// browser would, holds nothing that runs script: no element off the HTML namespace or on the
// refused list, no event or style attribute, no address with another scheme than the kept ones.
#include <gumbo.h>

#include <algorithm>
#include <array>
#include <string>

#include "lib/sanitize/sanitize.hpp"
#include "lib/utf8/utf8.hpp"
#include "tests/fuzz/driver.hpp"

namespace {

constexpr std::array<std::string_view, 16> refused_tags{"script", "style",  "iframe", "object",   "embed",
                                                         "form",   "input",  "button", "textarea", "select",
                                                         "base",   "meta",   "link",   "frame",    "frameset",
                                                         "template"};

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The scheme a browser would see: ASCII white space and controls do not count.
bool harmless_address(std::string_view value) {
  std::string scheme;
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    if (c == ':') return scheme == "http" || scheme == "https" || scheme == "mailto";
    if (c == '/' || c == '?' || c == '#') return true;
    scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return true;
}

void check(const GumboNode& node) {
  if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& element = node.v.element;
  // The fragment's own html element is the parser's, not the text's.
  if (element.tag != GUMBO_TAG_HTML) {
    fuzz::require(element.tag_namespace == GUMBO_NAMESPACE_HTML, "cleaned markup holds svg or math");
    const std::string_view tag = element.tag == GUMBO_TAG_UNKNOWN ? "" : gumbo_normalized_tagname(element.tag);
    fuzz::require(element.tag != GUMBO_TAG_UNKNOWN, "cleaned markup holds an unknown element");
    fuzz::require(std::find(refused_tags.begin(), refused_tags.end(), tag) == refused_tags.end(),
                  "cleaned markup holds a refused element");
    for (unsigned i = 0; i < element.attributes.length; ++i) {
      const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
      const std::string name = lowered(attribute->name);
      fuzz::require(!name.starts_with("on") && name != "style" && name != "srcdoc" && name != "formaction",
                    "cleaned markup holds an event or style attribute");
      if (name == "href" || name == "src")
        fuzz::require(harmless_address(attribute->value), "cleaned markup holds a script address");
    }
  }
  for (unsigned i = 0; i < element.children.length; ++i) check(*static_cast<const GumboNode*>(element.children.data[i]));
}

}  // namespace

void fuzz_one(std::string_view input) {
  const std::string cleaned = sanitize::clean_html(input);
  fuzz::require(utf8::valid(cleaned), "cleaned markup is not UTF-8");
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* output = gumbo_parse_with_options(&options, cleaned.data(), cleaned.size());
  check(*output->root);
  gumbo_destroy_output(&options, output);

  const std::string_view trimmed = sanitize::trim_unicode_space(input);
  fuzz::require(trimmed.data() >= input.data() && trimmed.data() + trimmed.size() <= input.data() + input.size(),
                "trimmed text lies outside the input");
  if (utf8::valid(input)) fuzz::require(utf8::valid(trimmed), "trimming cut a character");
}
