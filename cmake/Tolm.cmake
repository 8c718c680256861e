# Module conventions: every folder is one static library named tolm_<path_with_underscores>,
# built from its *.cpp files; its *_test.cpp files form one GoogleTest binary labelled "unit".

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# GCC 12 reports false positives of these at -O2 and above inside libstdc++ (std::string, std::vector).
set(TOLM_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TOLM_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds)
endif()

# Every test binary's ctest timeout, in seconds. The binaries' watchdog (cmake/test_main.cpp)
# reads it too, so that a hang is reported with the running test and the thread stacks before
# ctest kills the binary; one test case may run TOLM_TEST_CASE_TIMEOUT seconds (120 by default).
set(TOLM_TEST_TIMEOUT 300 CACHE STRING "ctest timeout of each test binary, in seconds")

# The main of every test binary: GoogleTest and GoogleMock with the hang watchdog.
add_library(tolm_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/test_main.cpp)
target_compile_options(tolm_test_main PRIVATE ${TOLM_WARNINGS})
target_link_libraries(tolm_test_main PUBLIC GTest::gmock GTest::gtest Threads::Threads)

# The watchdog's own check: a binary that hangs must be aborted with the hung test's name and
# the thread stacks in its output.
add_executable(tolm_watchdog_check ${CMAKE_CURRENT_LIST_DIR}/watchdog_check.cpp)
target_link_libraries(tolm_watchdog_check PRIVATE tolm_test_main)
add_test(NAME tolm_cmake_watchdog
         COMMAND sh -c "\"$0\"; echo \"exit status $?\"" $<TARGET_FILE:tolm_watchdog_check>)
set_tests_properties(tolm_cmake_watchdog PROPERTIES LABELS unit TIMEOUT 120
  ENVIRONMENT "TOLM_TEST_CASE_TIMEOUT=2"
  PASS_REGULAR_EXPRESSION "Watchdog\\.HangsUntilTheWatchdogAbortsIt has run for [0-9]+ s.*Stacks of every thread follow.*waitForeverForAWakeUp.*aborting the hung test binary.*exit status 134")

function(tolm_add_all_modules)
  foreach(top IN LISTS ARGN)
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${top}/CMakeLists.txt)
    list(SORT lists)
    foreach(list_file IN LISTS lists)
      get_filename_component(dir ${list_file} DIRECTORY)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
      if(rel MATCHES "node_modules")
        continue()
      endif()
      add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
    endforeach()
  endforeach()
endfunction()

# tolm_target_name(<out-var>): the module name of the current folder.
function(tolm_target_name out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "tolm_${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# A folder's test files are compiled as one translation unit: they include the same heavy headers
# (GoogleTest, GoogleMock, Asio, the module under test) and instantiate the same templates, which
# one unit parses and emits once instead of once per file (a third to two fifths less compile time
# for a folder of test files). TOLM_UNITY_TESTS=OFF compiles them one by one.
option(TOLM_UNITY_TESTS "Compile each folder's test files as one translation unit" ON)
# The same for a folder's library sources, in batches of a few files, so that one folder's files
# still compile side by side; SEPARATE_SOURCES keeps a folder's files apart (file-local names that
# clash).
option(TOLM_UNITY_LIBS "Compile a folder's library sources a few files to a translation unit" ON)
set(TOLM_UNITY_LIB_BATCH 6 CACHE STRING "Library sources per translation unit when TOLM_UNITY_LIBS is on")

# tolm_module([DEPS targets...] [TEST_DEPS targets...] [EXTRA_SOURCES files...]
#             [TEST_LABELS labels...] [NO_WARNINGS] [SEPARATE_TESTS] [SEPARATE_SOURCES])
# Declares the folder's library and, when *_test.cpp files exist, its test binary. SEPARATE_TESTS
# keeps the test files apart (test files whose file-local names clash), SEPARATE_SOURCES the
# library's.
function(tolm_module)
  cmake_parse_arguments(M "NO_WARNINGS;SEPARATE_TESTS;SEPARATE_SOURCES" "" "DEPS;TEST_DEPS;EXTRA_SOURCES;TEST_LABELS" ${ARGN})
  tolm_target_name(name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  list(APPEND srcs ${M_EXTRA_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
    if(NOT M_NO_WARNINGS)
      target_compile_options(${name} PRIVATE ${TOLM_WARNINGS})
    endif()
    if(TOLM_UNITY_LIBS AND NOT M_SEPARATE_SOURCES)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${TOLM_UNITY_LIB_BATCH})
      # Included into the unit, a source file counts as a header to GCC, which then warns of
      # coroutine frames holding types of its anonymous namespace: one file's, so no ODR hazard.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS} Threads::Threads)
  endif()
  if(tests)
    set(labels unit)
    if(M_TEST_LABELS)
      set(labels ${M_TEST_LABELS})
    endif()
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${TOLM_WARNINGS})
    if(TOLM_UNITY_TESTS AND NOT M_SEPARATE_TESTS)
      set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                                    UNITY_BUILD_BATCH_SIZE 0)
    endif()
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} tolm_test_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${TOLM_TEST_TIMEOUT}
      ENVIRONMENT "TOLM_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOLM_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};TOLM_TEST_TIMEOUT=${TOLM_TEST_TIMEOUT}")
  endif()
endfunction()

# tolm_test_limits(<test> <seconds> [<case seconds>]): a test binary's ctest timeout (also its
# scheduling cost) and, with it, its watchdog's limits (four fifths of the timeout for the binary, the case limit for one
# test case), for binaries that need more than the defaults.
function(tolm_test_limits test seconds)
  # The long binaries start first (ctest runs the costliest first when it has no timings of its
  # own yet, as in a fresh clone), so that the short ones fill the cores around them instead of
  # the long ones running last, one after another.
  set_tests_properties(${test} PROPERTIES TIMEOUT ${seconds} COST ${seconds})
  set(env "TOLM_TEST_TIMEOUT=${seconds}")
  if(ARGC GREATER 2)
    list(APPEND env "TOLM_TEST_CASE_TIMEOUT=${ARGV2}")
  endif()
  # Appended after tolm_module's own value: the later one wins.
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${env})
endfunction()

# tolm_network_test(<test>): a test binary whose cases start networks of agent processes (six to
# ten agents, each with its own threads). It counts as four of ctest's parallel jobs, so that
# `ctest -j N` does not start as many of them as it would unit binaries and bury the machine:
# their protocols have deadlines of seconds (stream opening, speed tests, heartbeats).
function(tolm_network_test test)
  set_tests_properties(${test} PROPERTIES PROCESSORS 4)
endfunction()

# tolm_program(<name> SOURCES files... DEPS targets...): an executable of the tree.
function(tolm_program prog)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${prog} ${P_SOURCES})
  target_compile_options(${prog} PRIVATE ${TOLM_WARNINGS})
  target_link_libraries(${prog} PRIVATE ${P_DEPS})
endfunction()
