# The shared precompiled header of lib/asio. Targets made before it exists (lib/asio itself) go without.
function(meetwisp_use_pch name)
  if(TARGET meetwisp_pch)
    target_precompile_headers(${name} REUSE_FROM meetwisp_pch)
    # The header declares Asio's error categories, which live in meetwisp_asio.
    target_link_libraries(${name} PRIVATE meetwisp_asio)
  endif()
endfunction()

# meetwisp_library(NAME [SOURCES ...] [LINK ...]): a static library of one module.
# Without SOURCES every .cpp below the calling folder's src/ (or the folder itself) is taken.
function(meetwisp_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;INCLUDE" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB_RECURSE ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER ARG_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  if(ARG_INCLUDE)
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
  meetwisp_use_pch(${name})
  # The server links every module; registering here keeps its list out of each new module's way.
  set_property(GLOBAL APPEND PROPERTY MEETWISP_MODULES ${name})
endfunction()

# meetwisp_test(NAME SOURCES ... [LINK ...] [TIMEOUT s]): one GoogleTest executable, one ctest entry.
function(meetwisp_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gmock GTest::gtest_main)
  meetwisp_use_pch(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# meetwisp_browser_test(NAME FILE [ENVIRONMENT ...]): one node:test file of front/tests/browser, one
# ctest entry; without ENVIRONMENT it runs against the server program. Each holds a browser, a server under the sanitizers and node at once, so it counts as
# two of ctest's processors: `ctest -j N` runs about N/2 of them side by side, whatever N is. Every
# wait inside a suite has a bound of its own; the suite's bound only catches a run that hangs, and
# holds on a loaded two-core machine.
function(meetwisp_browser_test name file)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  if(NOT ARG_ENVIRONMENT)
    set(ARG_ENVIRONMENT "MEETWISP_SERVER=$<TARGET_FILE:meetwisp>;MEETWISP_SOURCE_ROOT=${CMAKE_SOURCE_DIR}")
  endif()
  add_test(NAME ${name} COMMAND node --test --test-reporter=spec tests/browser/${file}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/front)
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 PROCESSORS 2 ENVIRONMENT "${ARG_ENVIRONMENT}")
endfunction()

# meetwisp_bench(NAME SOURCES ... [LINK ...]): a Google Benchmark executable (not a test).
function(meetwisp_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} benchmark::benchmark)
  meetwisp_use_pch(${name})
endfunction()
