# Writes the page templates and scripts under server/src into one C++ header of string constants
# (cmake -P, see server/CMakeLists.txt): "add_offer/hobby_step.html" becomes
# server::page_templates::add_offer_hobby_step_html. A file's last line break is not part of its
# text, so that an editor's final newline never reaches a page. The HTML templates are written one
# element a line: a line break with the indentation after it, between a tag or a slot and the next
# tag or slot, is dropped, so the pages carry no whitespace between their tags.
# Inputs: SOURCE_ROOT, OUTPUT, FILES (paths under server/src, ","-separated).
include(${CMAKE_CURRENT_LIST_DIR}/EmbedText.cmake)
set(_out "// Generated from the page templates under server/src by cmake/EmbedPageTemplates.cmake; do not edit.\n")
string(APPEND _out "#pragma once\n#include <string_view>\n\nnamespace server::page_templates {\n\n")
string(REPLACE "," ";" _files "${FILES}")
foreach(_file ${_files})
  file(READ "${SOURCE_ROOT}/server/src/${_file}" _text)
  string(REGEX REPLACE "\n$" "" _text "${_text}")
  if(_file MATCHES "\\.html$")
    string(REGEX REPLACE "(>|}})[ \t]*\n[ \t\n]*(<|{{)" "\\1\\2" _text "${_text}")
  endif()
  embed_raw_string(_literal "${_text}" tpl "server/src/${_file}")
  string(REGEX REPLACE "[/.-]" "_" _name "${_file}")
  string(APPEND _out "inline constexpr std::string_view ${_name} = ${_literal};\n")
endforeach()
string(APPEND _out "\n}  // namespace server::page_templates\n")
write_if_changed("${OUTPUT}" "${_out}")
