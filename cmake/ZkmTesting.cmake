# zkm_add_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [BRIDGE_PORTS] [LABELS l ...])
#
# One GoogleTest executable per call; every test case becomes its own CTest
# test with a time bound. BRIDGE_PORTS marks executables whose tests bind the
# fixed bridge ports 4001..4016: CTest never runs two of those at once.
#
# Every test carries one kind label, so that `ctest -L <kind>` picks a kind:
#   unit      in-process, no line, no simulated phone
#   wire      against a real line (pty, loopback bridge) with a scripted peer
#   e2e       the real library, loaded as the host loads it, against the
#             simulated phone
#   soak      long runs whose point is resources flat over time
#   browser   web pages in a headless browser
#   postgres  against a PostgreSQL server the test starts
#   package   the built installation packages
# The kind is the one named in LABELS, else the folder's ZKM_TEST_KIND, else
# unit. LABELS may add "concurrent": the tests the ThreadSanitizer build runs.
set(ZKM_TEST_KINDS unit wire e2e soak browser postgres package)

# Every test of a run carries ZKM_TEST_RUN=<build tree> in its environment,
# which every process it starts inherits, and needs the fixture zkm_run: its
# cleanup, the run's last test (tests/support/leftovers.py), fails naming any
# process of the run still alive after the last test ended.
set(ZKM_TEST_RUN_ENV "ZKM_TEST_RUN=${PROJECT_BINARY_DIR}")

# The executables of the tests labelled concurrent, for the target
# zkm_concurrent_tests (the ThreadSanitizer tree builds only those).
function(zkm_note_concurrent exe)
  if("concurrent" IN_LIST ARGN)
    set_property(GLOBAL APPEND PROPERTY ZKM_CONCURRENT_TEST_EXES ${exe})
  endif()
endfunction()

# zkm_test_of_run(<test> ...): the above for tests made with add_test.
function(zkm_test_of_run)
  foreach(test ${ARGN})
    get_test_property(${test} ENVIRONMENT env)
    if(NOT env)
      set(env "")
    endif()
    list(APPEND env "${ZKM_TEST_RUN_ENV}")
    set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED zkm_run ENVIRONMENT "${env}")
    get_test_property(${test} TIMEOUT timeout)
    if(timeout)
      set_tests_properties(${test} PROPERTIES COST ${timeout})
    endif()
  endforeach()
endfunction()

# The CTest properties from the parsed T_TIMEOUT and T_BRIDGE_PORTS of the
# calling function, and its T_LABELS with the kind.
macro(zkm_test_properties out labels_out)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  # COST orders a run that has no timings of an earlier one yet (a fresh
  # clone): the tests that hold the bridge ports, which run one at a time,
  # start first and follow one another while the other jobs take the rest;
  # then the rest, longest bound first. Otherwise a chain of them at the end
  # would leave every other processor idle.
  set(${out} TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT})
  if(T_BRIDGE_PORTS)
    math(EXPR _zkm_cost "${T_TIMEOUT} + 10000")
    set(${out} TIMEOUT ${T_TIMEOUT} COST ${_zkm_cost} RESOURCE_LOCK bridge_ports)
  endif()
  set(${labels_out} ${T_LABELS})
  string(REPLACE ";" "|" _zkm_kind_pattern "${ZKM_TEST_KINDS}")
  set(_zkm_kinds ${T_LABELS})
  list(FILTER _zkm_kinds INCLUDE REGEX "^(${_zkm_kind_pattern})$")
  list(LENGTH _zkm_kinds _zkm_kind_count)
  if(_zkm_kind_count GREATER 1)
    message(FATAL_ERROR "more than one kind label (${_zkm_kinds})")
  elseif(_zkm_kind_count EQUAL 0)
    if(ZKM_TEST_KIND)
      list(APPEND ${labels_out} ${ZKM_TEST_KIND})
    else()
      list(APPEND ${labels_out} unit)
    endif()
  endif()
endmacro()

# The cases of <exe>, as <prefix>.<case>, with the given environment (a list
# of NAME=value), properties and labels. The labels and the environment are
# set once the cases are discovered: a list does not pass through the
# discovery's PROPERTIES intact.
function(zkm_discover_tests exe prefix labels environment)
  gtest_discover_tests(${exe} TEST_PREFIX "${prefix}." DISCOVERY_TIMEOUT 30 TEST_LIST ${prefix}_TESTS
                       PROPERTIES ${ARGN})
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${prefix}_labels.cmake)
  set(env ${environment} "${ZKM_TEST_RUN_ENV}")
  file(WRITE ${label_file}
       "if(${prefix}_TESTS)\n  set_tests_properties(\${${prefix}_TESTS} PROPERTIES LABELS \"${labels}\"\n"
       "    FIXTURES_REQUIRED zkm_run ENVIRONMENT \"${env}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# zkm_add_test: see the top of this file.
function(zkm_add_test name)
  cmake_parse_arguments(T "BRIDGE_PORTS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  zkm_test_properties(props labels)
  zkm_note_concurrent(${name} ${T_LABELS})
  # Test names carry the executable name, so `ctest -R <area>_` selects an area.
  zkm_discover_tests(${name} ${name} "${labels}" "" ${props})
endfunction()

# zkm_add_test_variant(<name> <variant> ENVIRONMENT VAR=value ... [TIMEOUT s] [BRIDGE_PORTS] [LABELS l ...])
#
# Runs the cases of an executable made by zkm_add_test once more, as
# <name>_<variant>.<case>, with the given environment.
function(zkm_add_test_variant name variant)
  cmake_parse_arguments(T "BRIDGE_PORTS" "TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
  zkm_test_properties(props labels)
  zkm_note_concurrent(${name} ${T_LABELS})
  zkm_discover_tests(${name} ${name}_${variant} "${labels}" "${T_ENVIRONMENT}" ${props})
endfunction()

# zkm_run_alone(<exe> <Suite.Case> ...)
#
# The named cases of an executable run with no other test at the same time:
# a listener on the wildcard address takes its port from every loopback
# address, so it cannot share the bridge ports with tests that use their own.
function(zkm_run_alone exe)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_alone.cmake)
  set(body "")
  foreach(case ${ARGN})
    string(APPEND body "set_tests_properties(\"${exe}.${case}\" PROPERTIES RUN_SERIAL TRUE)\n")
  endforeach()
  file(WRITE ${file} "${body}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
