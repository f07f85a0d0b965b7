#pragma once
// HTML cleaning for texts typed by visitors: an allow-list of harmless formatting markup on top
// of an HTML5 parser. What the list does not name loses its tags but keeps its text; script and
// style go with their content; comments and unknown attributes go; the text is written out again
// with "&", "<" and ">" escaped.
#include <string>
#include <string_view>

namespace sanitize {

// The text parsed as the content of a body element and written back through the default
// allow-list. Ill-formed UTF-8 comes out as U+FFFD.
std::string clean_html(std::string_view html);

// A plain text written as the cleaner writes the text between tags: ill-formed UTF-8 as U+FFFD,
// "&", "<" and ">" escaped, no markup read. A typed text compares so with cleaned ones even when
// it is only their beginning ("Rock & r" of "Rock &amp; roll"), which clean_html would not give
// for a cut tag or entity.
std::string clean_text(std::string_view text);

// A cleaned text as the visitor typed it, for showing: the four escapes the cleaner writes
// ("&amp;", "&lt;", "&gt;", "&quot;") read back once; everything else, markup the cleaner kept
// and a bare "&" of a text that was never cleaned, stays as it is. The result is text: escape it
// for wherever it goes.
std::string shown_text(std::string_view cleaned);

// The text without leading and trailing Unicode white space (the White_Space property).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace sanitize
