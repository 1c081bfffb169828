# Helpers that keep each folder's CMakeLists short. Library folders glob their
# sources so that work in different subfolders never touches a shared list.

# The OpenCV and standard headers most files of the image libraries include.
set(HALVO_LIBRARY_HEADERS <opencv2/core.hpp> <opencv2/imgproc.hpp> <algorithm> <atomic>
  <chrono> <cmath> <cstdint> <cstring> <functional> <map> <memory> <mutex> <string>
  <thread> <vector>)

# halvo_library(<name> DIR <dir> [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INCLUDE_DIRS ...]
#               [PRECOMPILE <header>...] [UNITY_EXCLUDE <path>...])
# Builds a static library from every .cpp/.cc/.c below DIR. PRECOMPILE: system
# headers most of its C++ files include, parsed once per build instead of once
# per file (a third to a half of a file's compile time).
# UNITY_EXCLUDE: paths below DIR of files that compile on their own when the
# library is batched (HALVO_UNITY_LIBRARIES): files with options of their own,
# files that define something before their first include, files whose
# file-local names clash with another file's.
function(halvo_library name)
  cmake_parse_arguments(A "" "DIR"
    "PUBLIC_LIBS;PRIVATE_LIBS;INCLUDE_DIRS;EXCLUDE;PRECOMPILE;UNITY_EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp ${A_DIR}/*.cc ${A_DIR}/*.c)
  foreach(pattern IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${A_DIR} ${A_INCLUDE_DIRS})
    target_link_libraries(${name} INTERFACE ${A_PUBLIC_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${A_DIR} ${A_INCLUDE_DIRS})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  foreach(header IN LISTS A_PRECOMPILE)
    target_precompile_headers(${name} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
  endforeach()
  halvo_unity_library(${name} ${A_DIR} "${srcs}" "${A_UNITY_EXCLUDE}")
endfunction()

# A library's files compile HALVO_UNITY_LIBRARY_BATCH_SIZE at a time as one
# translation unit (HALVO_UNITY_LIBRARIES): the headers they share beyond the
# precompiled ones, and the inline and template code they instantiate, are
# compiled once per batch. The code has no FMA outside the files that ask for
# it (those stay out), so inlining across a batch leaves every floating-point
# result as it was; the digest suites check that.
function(halvo_unity_library name dir srcs excluded)
  if(NOT HALVO_UNITY_LIBRARIES)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${HALVO_UNITY_LIBRARY_BATCH_SIZE})
  set(unmatched)
  foreach(path IN LISTS excluded)
    if("${dir}/${path}" IN_LIST srcs)
      set_property(SOURCE ${dir}/${path} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      list(APPEND unmatched ${path})
    endif()
  endforeach()
  # A moved file must not leave a stale entry that no longer excludes anything.
  if(unmatched)
    message(FATAL_ERROR "${name}: UNITY_EXCLUDE names no file of the library: ${unmatched}")
  endif()
endfunction()

# The compile settings every suite shares, and with them the target that
# precompiles the suites' common headers: GCC uses a precompiled header only
# when the options match the ones it was made with.
function(halvo_test_compile_settings target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # tests/support holds what every suite may use (TestProcess.h: running tools).
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_include_directories(${target} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  # Test code is compiled at -O1 (a fifth less compile time per file than -O2),
  # and at -O0 in the sanitizer builds (a third less again; those suites take
  # no longer, their heavy loops run in the libraries, which keep their
  # optimisation). Line tables only (HALVO_TEST_DEBUG, -g1 by default):
  # failures and sanitizer reports still name file and line, and a test file
  # compiles in two thirds of the -g time. -DHALVO_TEST_DEBUG=-g to see test
  # locals in a debugger.
  if(HALVO_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE -O1 ${HALVO_TEST_DEBUG})
  else()
    target_compile_options(${target} PRIVATE -O0 ${HALVO_TEST_DEBUG})
  endif()
  target_compile_definitions(${target} PRIVATE
    HALVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HALVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
    HALVO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    HALVO_FIXTURES_DIR="${HALVO_FIXTURES_DIR}"
    HALVO_TESTS_DIR="${CMAKE_SOURCE_DIR}/tests")
endfunction()

# A suite's files compile as one translation unit (HALVO_UNITY_SUITES): what
# they share, the project's and library headers beyond the precompiled ones and
# the inline code they instantiate, is then compiled once per suite instead of
# once per file. Library files are batched too, a few at a time
# (halvo_unity_library).
function(halvo_unity_suite target srcs excluded)
  if(NOT HALVO_UNITY_SUITES)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${HALVO_UNITY_BATCH_SIZE})
  # A test file included into the batch counts as a header for GCC, which
  # then warns about every TEST_F whose fixture sits in an anonymous namespace.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  set(unmatched ${excluded})
  foreach(src IN LISTS srcs)
    get_filename_component(file ${src} NAME)
    # Library sources a suite compiles itself stay out of the batch too: test
    # helpers and `using` declarations must not reach their name lookup.
    string(FIND "${src}" "${CMAKE_SOURCE_DIR}/tests/" in_tests)
    if(NOT in_tests EQUAL 0)
      set_property(SOURCE ${src} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(file IN_LIST excluded)
      set_property(SOURCE ${src} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
      list(REMOVE_ITEM unmatched ${file})
    endif()
  endforeach()
  # A renamed file must not leave a stale entry that no longer excludes anything.
  if(unmatched)
    message(FATAL_ERROR "${target}: UNITY_EXCLUDE names no file of the suite: ${unmatched}")
  endif()
endfunction()

# halvo_gtest(<name> DIR <dir> [EXCLUDE regex...] LIBS ... [SANITIZERS address thread]
#             [THREADS n] [FIXTURES fixture...] [WRAPPER cmd args...]
#             [THREAD_SKIP Suite.Test...] [UNITY_EXCLUDE file...] [OPENCL])
# One GoogleTest executable from every *.cpp in DIR (not recursive) but those
# matching an EXCLUDE pattern, and any SOURCES, registered
# with ctest. In a sanitizer build only suites that list that sanitizer are built
# and run; they carry the sanitizer's name as a ctest label. With
# HALVO_SKIP_ASAN_SUITES (CI) the plain build leaves out suites listing address.
# THREADS: how many cores one test of the suite keeps busy (default 1); ctest
# counts it against -j, so suites that blend on several threads or start the
# program do not oversubscribe the machine.
# FIXTURES: fixtures made by halvo_test_fixture that the suite reads; they are
# made once per build folder, before the suite is built.
# WRAPPER: the whole suite is one ctest entry run through that command (e.g.
# xvfb-run -a for suites that need an X display), so the wrapper starts once.
# THREAD_SKIP: tests of a suite marked for ThreadSanitizer that check values
# only; the thread build leaves them out (the suite's other tests run the same
# threads), the plain and address builds run them.
# UNITY_EXCLUDE: file names (no folder) of the suite that clash with another of
# its files in one translation unit (same helper names in anonymous
# namespaces, `using` declarations); they compile on their own.
# OPENCL: the tests run on PoCL's CPU device (halvo_opencl_environment).
function(halvo_gtest name)
  cmake_parse_arguments(A "OPENCL" "DIR;THREADS" "LIBS;SANITIZERS;SOURCES;FIXTURES;EXCLUDE;WRAPPER;THREAD_SKIP;UNITY_EXCLUDE" ${ARGN})
  if(NOT HALVO_SANITIZE STREQUAL "" AND NOT HALVO_SANITIZE IN_LIST A_SANITIZERS)
    return()
  endif()
  if(HALVO_SANITIZE STREQUAL "" AND HALVO_SKIP_ASAN_SUITES AND "address" IN_LIST A_SANITIZERS)
    return()
  endif()
  if(NOT A_THREADS)
    set(A_THREADS 1)
  endif()
  set(srcs ${A_SOURCES})
  if(A_DIR)
    file(GLOB dir_srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
    foreach(pattern IN LISTS A_EXCLUDE)
      list(FILTER dir_srcs EXCLUDE REGEX "${pattern}")
    endforeach()
    list(APPEND srcs ${dir_srcs})
  endif()
  if(NOT HALVO_SANITIZE STREQUAL "")
    # Sanitizer settings and suppressions compiled in, so they apply however
    # the suite is started.
    list(APPEND srcs ${CMAKE_SOURCE_DIR}/tests/sanitizer_defaults.cpp)
  endif()
  add_executable(${name} ${srcs})
  if(TARGET sanitized_suites)
    add_dependencies(sanitized_suites ${name})
  endif()
  foreach(fixture IN LISTS A_FIXTURES)
    add_dependencies(${name} halvo_fixture_${fixture})
  endforeach()
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  halvo_test_compile_settings(${name})
  # The common headers come precompiled (halvo_test_headers in tests/).
  target_precompile_headers(${name} REUSE_FROM halvo_test_headers)
  halvo_unity_suite(${name} "${srcs}" "${A_UNITY_EXCLUDE}")
  # One label per build: a sanitizer build holds only the suites marked for it.
  # In the plain build, suites that the AddressSanitizer build runs whole are
  # "plain-asan": CI runs them there only (same assertions, once), while a
  # plain `ctest` still runs everything.
  set(labels plain)
  if(NOT HALVO_SANITIZE STREQUAL "")
    set(labels ${HALVO_SANITIZE})
  elseif("address" IN_LIST A_SANITIZERS)
    set(labels plain-asan)
  endif()
  if(A_WRAPPER)
    add_test(NAME ${name} COMMAND ${A_WRAPPER} $<TARGET_FILE:${name}>
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 900 PROCESSORS ${A_THREADS})
    return()
  endif()
  set(filter)
  set(skipped)
  if(HALVO_SANITIZE STREQUAL "thread" AND A_THREAD_SKIP)
    list(JOIN A_THREAD_SKIP ":" skipped)
    set(filter TEST_FILTER "-${skipped}")
  endif()
  if(NOT A_OPENCL)
    halvo_fixture_tests(${name} "${labels}" ${A_THREADS} "${skipped}")
    return()
  endif()
  # Read by gtest_discover_tests: each test starts through the cache seeder.
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/with_pocl_seed.sh)
  gtest_discover_tests(${name} ${filter}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${labels}" TIMEOUT 900 PROCESSORS ${A_THREADS})
  halvo_opencl_environment(${name})
endfunction()

# Suites register one ctest test per GoogleTest fixture ("Fixture.*"), its
# tests run in one process: a suite process takes a quarter of a CPU-second
# to start (the loader relocating some 250 libraries: OpenCV's image codecs
# bring GDAL, HDF5 and more), and under a sanitizer about a second, plus half
# a second for the leak check at exit, as much as many tests themselves. The
# list is made after each link (HalvoFixtureTests.cmake); `skipped` is a gtest
# filter of tests to leave out. Suites on OpenCL keep one test per process:
# each starts through the kernel cache seeder.
function(halvo_fixture_tests target labels processors skipped)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_fixtures.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DOUT=${out} -DTARGET=${target}
      -DFILTER=${skipped} -DLABELS=${labels} -DPROCESSORS=${processors}
      -DWORKDIR=${CMAKE_CURRENT_BINARY_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/HalvoFixtureTests.cmake
    BYPRODUCTS ${out}
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_fixtures_include.cmake)
  file(WRITE ${include}
    "if(EXISTS [==[${out}]==])\n"
    "  include([==[${out}]==])\n"
    "else()\n"
    "  add_test([=[${target}_NOT_BUILT]=] [=[${target}_NOT_BUILT]=])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# halvo_test_fixture(<name> OUTPUT <file>... COMMAND <program> <arg>... [DEPENDS ...])
# Test data made once per build folder at build time (in parallel with the
# compiling), e.g. a clip rendered by the ffmpeg tool, instead of once per test
# process. OUTPUT names are relative to HALVO_FIXTURES_DIR (the define suites
# see); COMMAND runs there, without a shell, and may use a program target's name
# (e.g. render_fisheye). A suite lists the fixture with FIXTURES <name>. The
# fixture is made again only when the command or a DEPENDS file changes.
# With HALVO_FIXTURES_FROM (another build folder's test-fixtures) the files are
# copied from there instead: CI's sanitizer builds take the plain build's, so
# that tools built with a sanitizer do not render the same clips again.
function(halvo_test_fixture name)
  cmake_parse_arguments(A "" "" "OUTPUT;COMMAND;DEPENDS" ${ARGN})
  set(outputs)
  foreach(file IN LISTS A_OUTPUT)
    list(APPEND outputs ${HALVO_FIXTURES_DIR}/${file})
    get_filename_component(folder ${HALVO_FIXTURES_DIR}/${file} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
  endforeach()
  if(HALVO_FIXTURES_FROM)
    # Copied from a build that made them already (same tools, same bytes).
    set(copies)
    set(sources)
    foreach(file IN LISTS A_OUTPUT)
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy ${HALVO_FIXTURES_FROM}/${file} ${HALVO_FIXTURES_DIR}/${file})
      list(APPEND sources ${HALVO_FIXTURES_FROM}/${file})
    endforeach()
    add_custom_command(OUTPUT ${outputs} ${copies} DEPENDS ${sources}
      COMMENT "Copying test fixture ${name}" VERBATIM)
    add_custom_target(halvo_fixture_${name} DEPENDS ${outputs})
    return()
  endif()
  list(GET A_COMMAND 0 program)
  set(depends ${A_DEPENDS})
  if(TARGET ${program})
    list(APPEND depends ${program})
  endif()
  set(command ${A_COMMAND})
  if(NOT HALVO_SANITIZE STREQUAL "")
    # The tools that make fixtures are built with the sanitizer too but are not
    # under test: their reports (OpenCV's uninstrumented threads, GDAL's lock
    # order, library leaks) must not fail the build. Behind `cmake -E env` a
    # target's name is no longer replaced by its file: name the file.
    set(command ${A_COMMAND})
    list(REMOVE_AT command 0)
    if(TARGET ${program})
      list(PREPEND command $<TARGET_FILE:${program}>)
    else()
      list(PREPEND command ${program})
    endif()
    list(PREPEND command ${CMAKE_COMMAND} -E env TSAN_OPTIONS=report_bugs=0 ASAN_OPTIONS=detect_leaks=0)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${command}
    WORKING_DIRECTORY ${HALVO_FIXTURES_DIR}
    DEPENDS ${depends}
    COMMENT "Making test fixture ${name}"
    VERBATIM)
  add_custom_target(halvo_fixture_${name} DEPENDS ${outputs})
endfunction()

# halvo_benchmark(<name> SOURCES ... LIBS ...): a Google Benchmark executable.
function(halvo_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt.
function(halvo_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Runs every discovered test of an OpenCL suite (and the programs it starts)
# on PoCL's CPU device, with compiled kernels cached inside the build. Each
# test has a PoCL cache of its own (PoCL's cache is not safe for processes that
# compile the same program into it at once: builds fail, processes crash),
# filled first from the seed cache the test OpenclKernelCacheSeed builds before
# the others start (tests/support/with_pocl_seed.sh). The environment goes
# through a ctest include file read after GoogleTest's discovery file:
# list-valued properties cannot go through gtest_discover_tests(PROPERTIES).
function(halvo_opencl_environment target)
  set(cache ${CMAKE_BINARY_DIR}/pocl-cache)
  set(env "OPENCV_OPENCL_DEVICE=:CPU:;OPENCV_OPENCL_CACHE_DIR=${CMAKE_BINARY_DIR}/ocl-cache;HALVO_POCL_SEED=${cache}/seed")
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_env.cmake)
  file(WRITE ${env_file}
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  string(REGEX REPLACE \"[^A-Za-z0-9_.-]\" \"_\" folder \"\${test}\")\n"
    "  set_tests_properties(\${test} PROPERTIES FIXTURES_REQUIRED opencl_kernel_cache\n"
    "    ENVIRONMENT \"${env};POCL_CACHE_DIR=${cache}/\${folder}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# The seed of the OpenCL suites' kernel caches: one process compiles the
# programs most tests use (the seamless and template blenders, the colour
# conversions) into it before they start.
function(halvo_opencl_cache_seed target filter)
  add_test(NAME OpenclKernelCacheSeed COMMAND ${target} --gtest_filter=${filter})
  set_tests_properties(OpenclKernelCacheSeed PROPERTIES LABELS plain FIXTURES_SETUP opencl_kernel_cache
    ENVIRONMENT "OPENCV_OPENCL_DEVICE=:CPU:;OPENCV_OPENCL_CACHE_DIR=${CMAKE_BINARY_DIR}/ocl-cache;POCL_CACHE_DIR=${CMAKE_BINARY_DIR}/pocl-cache/seed"
    TIMEOUT 900)
endfunction()
