# Script mode: lists the cases of a GoogleTest program and writes a CTest file with one test per
# test suite, run as "<program> --gtest_filter=<suite>.*".
#   -D EXE=<program> -D OUT=<file to write> -D LABELS=<labels, separated by ","> -D TIMEOUT=<seconds>
#   [-D COST=<seconds a suite takes>] [-D PROCESSORS=<processes a suite keeps busy at once>]
# When the program cannot list its cases, the file holds one test that runs the listing, so the
# failure shows in the run.
execute_process(COMMAND "${EXE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
get_filename_component(program "${EXE}" NAME)
string(REPLACE "," ";" labels "${LABELS}")
set(properties "LABELS [==[${labels}]==] TIMEOUT ${TIMEOUT}")
if(COST)
  string(APPEND properties " COST ${COST}")
endif()
if(PROCESSORS)
  string(APPEND properties " PROCESSORS ${PROCESSORS}")
endif()

if(NOT rc EQUAL 0)
  file(WRITE "${OUT}"
    "add_test([==[${program}.list]==] [==[${EXE}]==] --gtest_list_tests)\n"
    "set_tests_properties([==[${program}.list]==] PROPERTIES ${properties})\n")
  return()
endif()

# Suite lines start in the first column and end with "." (a typed suite adds a comment); case
# lines are indented. A suite runs when at least one of its cases is not disabled.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(suite AND line MATCHES "^  ([A-Za-z0-9_/]+)")
    if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)

set(content "")
foreach(suite IN LISTS suites)
  string(APPEND content
    "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES ${properties})\n")
endforeach()
file(WRITE "${OUT}" "${content}")
