/*
 * Cleans HTML by parsing it with Gumbo and writing the tree out anew, so that markup in the result
 * comes from the allow-lists and not from copied input. clean_html hands the parsed tree to
 * write_children and write_node, which call each other down the tree and ask tag_allowed and
 * attribute_allowed what to keep. Input with too many tags skips the parser and is escaped whole,
 * as clean_text does. shown_text undoes the escaping for display, and trim_unicode_space works on
 * a view without copying.
 */
#include "lib/sanitize/sanitize.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "lib/utf8/utf8.hpp"

namespace sanitize {
namespace {

// Harmless formatting and structure elements.
constexpr std::array<std::string_view, 72> allowed_tags{
    "a",       "abbr",   "acronym", "area",   "article", "aside",  "b",      "bdi",    "bdo",
    "blockquote", "br",  "caption", "center", "cite",    "code",   "col",    "colgroup", "data",
    "dd",      "del",    "details", "dfn",    "div",     "dl",     "dt",     "em",     "figcaption",
    "figure",  "footer", "h1",      "h2",     "h3",      "h4",     "h5",     "h6",     "header",
    "hgroup",  "hr",     "i",       "img",    "ins",     "kbd",    "li",     "map",    "mark",
    "nav",     "ol",     "p",       "pre",    "q",       "rp",     "rt",     "rtc",    "ruby",
    "s",       "samp",   "small",   "span",   "strike",  "strong", "sub",    "summary", "sup",
    "table",   "tbody",  "td",      "th",     "thead",   "time",   "tr",     "tt",     "u"};
constexpr std::array<std::string_view, 4> more_allowed_tags{"ul", "var", "wbr", "tfoot"};

// Elements dropped together with everything inside them.
constexpr std::array<std::string_view, 2> dropped_tags{"script", "style"};

constexpr std::array<std::string_view, 2> generic_attributes{"lang", "title"};

// Unused places in names are empty strings, so a search for an empty name would succeed;
// attribute_allowed turns such names away first.
struct TagAttributes {
  std::string_view tag;
  std::array<std::string_view, 6> names;
};
// Keep one row per tag: attribute_allowed overwrites its finding at each matching row, so of two
// rows for a tag only the last would count. A tag without a row can still carry the generic
// attributes.
constexpr std::array<TagAttributes, 17> tag_attributes{{
    {"a", {"href", "hreflang"}},
    {"bdo", {"dir"}},
    {"blockquote", {"cite"}},
    {"col", {"align", "char", "charoff", "span"}},
    {"colgroup", {"align", "char", "charoff", "span"}},
    {"del", {"cite", "datetime"}},
    {"hr", {"align", "size", "width"}},
    {"img", {"align", "alt", "height", "src", "width"}},
    {"ins", {"cite", "datetime"}},
    {"ol", {"start"}},
    {"q", {"cite"}},
    {"table", {"align", "char", "charoff", "summary"}},
    {"tbody", {"align", "char", "charoff"}},
    {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"tfoot", {"align", "char", "charoff"}},
    {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
    {"thead", {"align", "char", "charoff"}},
}};
// Attributes that hold an address: only these schemes (or a relative address) are kept, so that
// no script runs from a link or an image.
constexpr std::array<std::string_view, 2> url_attributes{"href", "src"};
constexpr std::array<std::string_view, 3> url_schemes{"http", "https", "mailto"};

constexpr std::array<std::string_view, 8> void_tags{"area", "br", "col", "hr", "img", "wbr", "embed", "input"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Both arrays are filled to their declared size. A spare place would hold an empty name and match
// the empty one tag_name gives for unknown elements, so the size must change along with the
// entries.
bool tag_allowed(std::string_view tag) { return contains(allowed_tags, tag) || contains(more_allowed_tags, tag); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool url_allowed(std::string_view value) {
  // Browsers ignore ASCII white space and control characters around and inside a scheme.
  std::string scheme;
  for (char c : value) {
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    if (c == ':') {
      return std::any_of(url_schemes.begin(), url_schemes.end(), [&](std::string_view s) { return s == scheme; });
    }
    // One of these before any ":" means that no scheme can follow, so a later colon is harmless:
    // "a/b:c" is a relative path.
    if (c == '/' || c == '?' || c == '#') return true;  // relative address
    scheme.push_back(lower(c));
  }
  // No colon at all, as in "page.html" or an empty value, so the address is relative.
  return true;
}

bool attribute_allowed(std::string_view tag, std::string_view name, std::string_view value) {
  // The lists below are padded with empty names; a nameless attribute written back as ` ="…"`
  // would let its value be read as markup.
  if (name.empty()) return false;
  bool listed = contains(generic_attributes, name);
  if (!listed)
    for (const auto& entry : tag_attributes)
      if (entry.tag == tag) listed = std::find(entry.names.begin(), entry.names.end(), name) != entry.names.end();
  if (!listed) return false;
  if (contains(url_attributes, name)) return url_allowed(value);
  return true;
}

void escape_text(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

// Also escapes the double quote, since write_node puts values between double quotes and a bare one
// would end the value early.
void escape_attribute(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
}

std::string_view tag_name(const GumboElement& element) {
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  return {};  // unknown elements are never on the list; their text stays
}

void write_children(std::string& out, const GumboVector& children);

// Appends one node and what is below it to out. Recursion goes as deep as the tree, which is one
// reason for clean_html to check the number of tags before parsing.
void write_node(std::string& out, const GumboNode& node) {
  switch (node.type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      escape_text(out, node.v.text.text);
      return;
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_DOCUMENT:
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE: {
      const GumboElement& element = node.v.element;
      std::string_view tag = tag_name(element);
      // Tested before the namespace, so that a script or style inside svg is dropped with its
      // content too, instead of leaving its code behind as text.
      if (contains(dropped_tags, tag)) return;
      // Only HTML elements are kept; svg and math content keeps its text.
      if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !tag_allowed(tag)) {
        // The element's own tags vanish but its children go through the same checks, so allowed
        // markup inside an unlisted element survives: "<form><b>x</b></form>" becomes "<b>x</b>".
        write_children(out, element.children);
        return;
      }
      out.push_back('<');
      out += tag;
      for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attribute->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        // The parser has already resolved character references in the value, so a colon typed as
        // "&#58;" is seen by url_allowed as a colon.
        if (!attribute_allowed(tag, attribute->name, attribute->value)) continue;
        out.push_back(' ');
        out += attribute->name;
        out += "=\"";
        escape_attribute(out, attribute->value);
        out.push_back('"');
      }
      out.push_back('>');
      // Void elements have no end tag in HTML; writing one could be parsed as further markup, as
      // "</br>" is read as another line break.
      if (contains(void_tags, tag)) return;
      write_children(out, element.children);
      out += "</";
      out += tag;
      out.push_back('>');
      return;
    }
  }
}

void write_children(std::string& out, const GumboVector& children) {
  for (unsigned i = 0; i < children.length; ++i) write_node(out, *static_cast<const GumboNode*>(children.data[i]));
}

// The UTF-8 forms of the White_Space code points.
constexpr std::array<std::string_view, 25> spaces{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

}  // namespace

// Each pass tries the whole list, and passes repeat until one removes nothing, because spaces of
// different kinds may be mixed in an order other than that of the list. The result points into the
// caller's text and is valid only as long as that is.
std::string_view trim_unicode_space(std::string_view text) {
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view s : spaces)
      if (text.starts_with(s)) {
        text.remove_prefix(s.size());
        changed = true;
      }
  }
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view s : spaces)
      if (text.ends_with(s)) {
        text.remove_suffix(s.size());
        changed = true;
      }
  }
  return text;
}

namespace {

// The parser's work grows with the square of the nesting depth (a megabyte of "<div>" takes
// hours), and depth is bounded by the number of tags. Past this many, no visitor's text is
// formatting; it is kept as plain text.
constexpr std::size_t max_tags = 1000;

// Counts each "<" directly followed by an ASCII letter, so end tags, comments and "1 < 2" do not
// count. Exactly 1000 tags still pass; the 1001st stops the scan.
bool too_many_tags(std::string_view html) {
  std::size_t tags = 0;
  for (std::size_t at = html.find('<'); at != std::string_view::npos && at + 1 < html.size(); at = html.find('<', at + 1)) {
    const char c = html[at + 1];
    // Setting bit 0x20 folds upper case onto lower case: 'A' is 0x41 and becomes 0x61, 'a'.
    if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && ++tags > max_tags) return true;
  }
  return false;
}

}  // namespace

std::string clean_html(std::string_view html) {
  if (too_many_tags(html)) {
    std::string out;
    escape_text(out, utf8::lossy(html));
    return out;
  }
  GumboOptions options = kGumboDefaultOptions;
  // Parsing as body content keeps the parser from treating the input as a whole document.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;  // parse errors are not collected
  // The tree is owned here and freed on every way out. Tag names and text in it are borrowed, so
  // write_node has to copy them into out before this goes.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&options, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  std::string out;
  out.reserve(html.size());
  // In fragment mode the root is a wrapper made by the parser, so only its children are written.
  if (output && output->root) write_children(out, output->root->v.element.children);
  return out;
}

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_text(out, utf8::lossy(text));
  return out;
}

// Reads from left to right and never looks again at what it has written, so each escape is undone
// once: "&amp;lt;" gives "&" and then the plain text "lt;", that is "&lt;" and not "<".
std::string shown_text(std::string_view cleaned) {
  static constexpr std::pair<std::string_view, char> escapes[]{
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  out.reserve(cleaned.size());
  for (std::size_t i = 0; i < cleaned.size();) {
    const auto amp = cleaned.find('&', i);
    // Without a further "&", amp is npos and substr cuts the huge length down to the rest of the
    // text.
    out.append(cleaned.substr(i, amp - i));
    if (amp == std::string_view::npos) break;
    // Assume a bare "&" and step over that one character; a matching escape below replaces both
    // the character and the position.
    i = amp + 1;
    char read = '&';
    for (const auto& [escape, c] : escapes)
      if (cleaned.substr(amp).starts_with(escape)) {
        read = c;
        i = amp + escape.size();
        break;
      }
    out.push_back(read);
  }
  return out;
}

}  // namespace sanitize
