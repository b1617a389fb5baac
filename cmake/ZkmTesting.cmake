# zkm_add_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [BRIDGE_PORTS] [LABELS l ...])
#
# One GoogleTest executable per call; every test case becomes its own CTest
# test with a time bound. BRIDGE_PORTS marks executables whose tests bind the
# fixed bridge ports 4001..4016: CTest never runs two of those at once.
# LABELS "concurrent" marks the tests the ThreadSanitizer build runs.

# The CTest properties from the parsed T_TIMEOUT and T_BRIDGE_PORTS
# of the calling function.
macro(zkm_test_properties out)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  set(${out} TIMEOUT ${T_TIMEOUT})
  if(T_BRIDGE_PORTS)
    list(APPEND ${out} RESOURCE_LOCK bridge_ports)
  endif()
endmacro()

# Labels are set once the discovered tests are known: a list of several would
# not survive the discovery's property pairs. <script> names the file to write.
macro(zkm_test_labels name script)
  if(T_LABELS)
    file(WRITE ${script} "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endmacro()

# zkm_add_test: see the top of this file.
function(zkm_add_test name)
  cmake_parse_arguments(T "BRIDGE_PORTS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  zkm_test_properties(props)
  # Test names carry the executable name, so `ctest -R <area>_` selects an area.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
  zkm_test_labels(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
endfunction()

# zkm_add_test_variant(<name> <variant> ENVIRONMENT VAR=value ... [TIMEOUT s] [BRIDGE_PORTS] [LABELS l ...])
#
# Runs the cases of an executable made by zkm_add_test once more, as
# <name>_<variant>.<case>, with the given environment.
function(zkm_add_test_variant name variant)
  cmake_parse_arguments(T "BRIDGE_PORTS" "TIMEOUT" "ENVIRONMENT;LABELS" ${ARGN})
  zkm_test_properties(props)
  list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  gtest_discover_tests(${name} TEST_PREFIX "${name}_${variant}." DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
  zkm_test_labels(${name} ${CMAKE_CURRENT_BINARY_DIR}/${name}_${variant}_labels.cmake)
endfunction()
