# Registers one ctest test per GoogleTest fixture of a suite: run at build time
# (after the suite links) by halvo_gtest, so that each fixture's tests share
# one process (a test process costs a quarter of a CPU-second to start, and a
# second or more under a sanitizer). Every test still runs; a failure names
# the fixture and its output names the test.
#   cmake -DEXE=<suite> -DOUT=<ctest file> -DTARGET=<name> -DFILTER=<negative filter or empty>
#         -DLABELS=<labels> -DPROCESSORS=<n> -DWORKDIR=<dir> -P HalvoFixtureTests.cmake
cmake_minimum_required(VERSION 3.20)
set(list_args --gtest_list_tests)
if(FILTER)
  list(APPEND list_args "--gtest_filter=-${FILTER}")
endif()
# Listing checks nothing: no leak check at its exit.
set(ENV{ASAN_OPTIONS} detect_leaks=0)
execute_process(COMMAND ${EXE} ${list_args}
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status TIMEOUT 120)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}): ${errors}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(fixtures)
set(fixture "")
foreach(line IN LISTS lines)
  # Fixture lines start in column one and end with a dot (typed suites add a
  # comment); test lines are indented. A fixture is kept when a test follows.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(fixture "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  [^ ]" AND NOT fixture STREQUAL "")
    if(NOT fixture IN_LIST fixtures)
      list(APPEND fixtures "${fixture}")
    endif()
  endif()
endforeach()

set(content "")
set(names)
foreach(fixture IN LISTS fixtures)
  set(name "${fixture}.*")
  set(filter "--gtest_filter=${fixture}.*")
  if(FILTER)
    string(APPEND filter "-${FILTER}")
  endif()
  string(APPEND content
    "add_test([=[${name}]=] [==[${EXE}]==] [==[${filter}]==])\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " LABELS [==[${LABELS}]==] TIMEOUT 1800 PROCESSORS ${PROCESSORS})\n")
  list(APPEND names "${name}")
endforeach()
string(APPEND content "set([=[${TARGET}_TESTS]=] [==[${names}]==])\n")
file(WRITE ${OUT} "${content}")
