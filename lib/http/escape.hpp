#pragma once
// Texts written into pages: HTML-escaped, and percent-encoded as a path segment or a query value.
// Pages write long values (a located visitor's place) several times over, so the runs that pass
// unchanged are found sixteen bytes at a time where the processor can, and appended whole.
#include <string>
#include <string_view>

namespace http {

// Appends the text with '"', '&', '<' and '>' escaped; everything else (the apostrophe too) as is.
void escape_html_into(std::string& out, std::string_view text);

// Appends the value with every byte outside printable ASCII and each of ' "#%/<>?`{}' as "%XX".
void encode_path_segment_into(std::string& out, std::string_view value);

// Appends the value with every byte but ASCII letters, digits and "-._~" as "%XX".
void encode_query_value_into(std::string& out, std::string_view value);

}  // namespace http
