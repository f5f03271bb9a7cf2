# lumaris_component(<name> [DEPS <targets...>])
# One static library from the .cpp files of the current folder (tests/ excluded).
function(lumaris_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# lumaris_tests(<name> [DEPS <targets...>] [LABELS <labels...>])
# One GoogleTest executable from the .cpp files of tests/, registered with CTest. Its tests carry
# the given labels and the executable's name as a label.
function(lumaris_tests name)
  if(NOT LUMARIS_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lumaris_testing GTest::gmock GTest::gtest_main)
  # Every test suite runs in a process of its own: without position independence a test program's
  # start-up writes no relocated pointers, a fifth of a short test's time under the sanitizers.
  target_link_options(${name} PRIVATE -no-pie)
  # The test sources themselves are checked by AddressSanitizer only; the libraries they test keep
  # both sanitizers (the undefined-behaviour checks of the test code cost a fifth of its compile).
  if(LUMARIS_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
  endif()
  lumaris_test_suites(${name} LABELS ${ARG_LABELS} ${name})
endfunction()

# lumaris_test_suites(<program> [LABELS <labels...>] [TIMEOUT <seconds, default 900>]
#                     [COST <seconds a suite takes>] [PROCESSORS <of ctest's -j a suite takes>])
# Registers one CTest test per test suite of a GoogleTest program ("<program> --gtest_filter=
# <suite>.*"), named after the suite. The suites are listed when ctest runs, after the program was
# built or rebuilt. The cases of a suite share a process: a sanitizer program's start-up and leak
# check cost about 0.2 s, paid once per suite instead of once per case. COST: ctest starts the
# costliest tests first, and a tree that has not run its tests yet knows no other cost (it would
# start them in the order they are declared, long suites last).
set(LUMARIS_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuites.cmake)
function(lumaris_test_suites name)
  cmake_parse_arguments(ARG "" "TIMEOUT;COST;PROCESSORS" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  string(REPLACE ";" "," _labels "${ARG_LABELS}")
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"if(NOT EXISTS [==[${_list}]==] OR [==[$<TARGET_FILE:${name}>]==] IS_NEWER_THAN [==[${_list}]==] OR
   [==[${_include}]==] IS_NEWER_THAN [==[${_list}]==])
  execute_process(COMMAND [==[${CMAKE_COMMAND}]==]
    [==[-DEXE=$<TARGET_FILE:${name}>]==] [==[-DOUT=${_list}]==] [==[-DLABELS=${_labels}]==]
    [==[-DTIMEOUT=${ARG_TIMEOUT}]==] [==[-DCOST=${ARG_COST}]==] [==[-DPROCESSORS=${ARG_PROCESSORS}]==]
    -P [==[${LUMARIS_SUITES_SCRIPT}]==])
endif()
include([==[${_list}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# lumaris_root_tests(<program> [TIMEOUT <seconds, default 300>] [LABELS <labels...>])
# Registers a test program whose cases need root: a CTest test per case, labelled root, the given
# labels (e.g. threads, so that the race check runs them) and the program's name.
function(lumaris_root_tests name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_labels root ${ARG_LABELS} ${name})
  # Escaped for the three unescaping passes of test discovery.
  string(REPLACE ";" "\\\\\\\\\\\\\\;" _labels "${_labels}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${_labels}")
endfunction()

# lumaris_keep_templates_from_script_engine(<target>)
# For a program that loads the web engine or its script engine: our instrumented copies of library
# templates must not stand in for the engine's own (it is built without RTTI, which fails the
# sanitizer's dynamic-type checks), so the program exports none of them. clang's ThreadSanitizer
# runtime is a static library that must stay exported, and that build has no dynamic-type checks.
function(lumaris_keep_templates_from_script_engine target)
  target_compile_options(${target} PRIVATE -fvisibility-inlines-hidden)
  if(NOT (LUMARIS_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endfunction()

# lumaris_precompile_headers()
# Called once, after every target is declared: the C++ targets compile with a precompiled header
# built once for the tree, of the standard and JSON headers most sources include; those that link
# GoogleTest with another that adds GoogleTest and GoogleMock (parsing these headers was most of a
# small source's compile time). Shared libraries (position-independent code) go without.
# clang takes a header only where it was compiled with the same -fsanitize=fuzzer flags, so the
# targets instrumented for libFuzzer (-fsanitize=fuzzer-no-link: fuzz/) share one of their own.
# LUMARIS_PCH=OFF builds without them, e.g. to check that each source includes what it uses.
option(LUMARIS_PCH "Precompile the headers most sources include" ON)
function(_lumaris_targets_below dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _lumaris_targets_below(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()
function(_lumaris_pch_donor name)
  set(_empty ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${_empty})
    file(WRITE ${_empty} "")
  endif()
  add_library(${name} OBJECT ${_empty})
  target_link_libraries(${name} PRIVATE PkgConfig::JSONCPP ${ARGN})
  # Some programs get -pthread from the libraries they link, and a header compiled without it
  # cannot serve them: every user of the header compiles with it.
  target_compile_options(${name} PRIVATE -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # No time stamp in the header: ccache can cache it (its sources are checked by content).
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  set(_common <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <filesystem> <fstream> <functional>
              <iostream> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <vector>
              <json/reader.h> <json/value.h> <json/writer.h>)
  if(ARGN)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h> ${_common} <future> <regex>)
  else()
    target_precompile_headers(${name} PRIVATE ${_common})
  endif()
endfunction()
function(lumaris_precompile_headers)
  if(NOT LUMARIS_PCH)
    return()
  endif()
  _lumaris_targets_below(${PROJECT_SOURCE_DIR} _targets)
  _lumaris_pch_donor(lumaris_pch)
  if(LUMARIS_BUILD_TESTS)
    _lumaris_pch_donor(lumaris_test_pch GTest::gmock GTest::gtest)
    # As the test programs compile (lumaris_tests).
    if(LUMARIS_SANITIZE)
      target_compile_options(lumaris_test_pch PRIVATE -fno-sanitize=undefined)
    endif()
  endif()
  set(_fuzz_pch OFF)
  foreach(_target IN LISTS _targets)
    get_target_property(_type ${_target} TYPE)
    get_target_property(_pic ${_target} POSITION_INDEPENDENT_CODE)
    if(NOT _type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR _pic)
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    if(NOT _sources MATCHES "\\.cpp(;|$)" OR _sources MATCHES "\\.c(;|$)")
      continue()
    endif()
    get_target_property(_libs ${_target} LINK_LIBRARIES)
    get_target_property(_options ${_target} COMPILE_OPTIONS)
    if(_options MATCHES "-fsanitize=fuzzer")
      if(_libs MATCHES "(^|;)GTest::")
        continue()  # no test program is instrumented; none would share this header
      endif()
      if(NOT _fuzz_pch)
        _lumaris_pch_donor(lumaris_fuzz_pch)
        target_compile_options(lumaris_fuzz_pch PRIVATE -fsanitize=fuzzer-no-link)
        set(_fuzz_pch ON)
      endif()
      target_precompile_headers(${_target} REUSE_FROM lumaris_fuzz_pch)
    elseif(LUMARIS_BUILD_TESTS AND _libs MATCHES "(^|;)GTest::")
      target_precompile_headers(${_target} REUSE_FROM lumaris_test_pch)
    else()
      target_precompile_headers(${_target} REUSE_FROM lumaris_pch)
    endif()
    target_compile_options(${_target} PRIVATE -pthread)
  endforeach()
endfunction()
