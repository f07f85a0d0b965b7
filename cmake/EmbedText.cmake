# Shared by the scripts that compile files into the program (cmake -P): a file's text as a C++ raw
# string literal, and a generated file rewritten only when it changes, so that its users are not
# compiled again for nothing.

# Sets out_var to R"delimiter(text)delimiter"; a text that holds the closing delimiter stops the build.
function(embed_raw_string out_var text delimiter source_name)
  string(FIND "${text}" ")${delimiter}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${source_name} contains the raw-string delimiter")
  endif()
  set(${out_var} "R\"${delimiter}(${text})${delimiter}\"" PARENT_SCOPE)
endfunction()

function(write_if_changed path text)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${text}")
endfunction()
