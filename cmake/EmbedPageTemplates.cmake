# Writes the page templates and scripts under server/src into one C++ header of string constants
# (cmake -P, see server/CMakeLists.txt): "add_offer/hobby_step.html" becomes
# server::page_templates::add_offer_hobby_step_html. A file's last line break is not part of its
# text, so that an editor's final newline never reaches a page.
# Inputs: SOURCE_ROOT, OUTPUT, FILES (paths under server/src, ","-separated).
set(_out "// Generated from the page templates under server/src by cmake/EmbedPageTemplates.cmake; do not edit.\n")
string(APPEND _out "#pragma once\n#include <string_view>\n\nnamespace server::page_templates {\n\n")
string(REPLACE "," ";" _files "${FILES}")
foreach(_file ${_files})
  file(READ "${SOURCE_ROOT}/server/src/${_file}" _text)
  string(FIND "${_text}" ")tpl\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "server/src/${_file} contains the raw-string delimiter")
  endif()
  string(REGEX REPLACE "\n$" "" _text "${_text}")
  string(REGEX REPLACE "[/.-]" "_" _name "${_file}")
  string(APPEND _out "inline constexpr std::string_view ${_name} = R\"tpl(${_text})tpl\";\n")
endforeach()
string(APPEND _out "\n}  // namespace server::page_templates\n")
# Rewritten only when it changes, so that its users are not compiled again for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
  if(_old STREQUAL _out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${_out}")
