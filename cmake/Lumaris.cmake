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
  # Test discovery (CMake 3.25) unescapes the property values three times before they reach
  # set_tests_properties, so the separators of the label list are escaped for each pass.
  set(_labels ${ARG_LABELS} ${name})
  string(REPLACE ";" "\\\\\\\\\\\\\\;" _labels "${_labels}")
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lumaris_testing GTest::gmock GTest::gtest_main)
  # Every test case runs in a process of its own: without position independence a test program's
  # start-up writes no relocated pointers, a fifth of a short test's time under the sanitizers.
  target_link_options(${name} PRIVATE -no-pie)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS "${_labels}")
endfunction()
