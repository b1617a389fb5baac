# zkm_add_test(<name> SOURCES ... [LIBS ...] [TIMEOUT s] [BRIDGE_PORTS] [LABELS l ...])
#
# One GoogleTest executable per call; every test case becomes its own CTest
# test with a time bound. BRIDGE_PORTS marks executables whose tests bind the
# fixed bridge ports 4001..4016: CTest never runs two of those at once.
# LABELS "concurrent" marks the tests the ThreadSanitizer build runs.
function(zkm_add_test name)
  cmake_parse_arguments(T "BRIDGE_PORTS" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_BRIDGE_PORTS)
    list(APPEND props RESOURCE_LOCK bridge_ports)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # Test names carry the executable name, so `ctest -R <area>_` selects an area.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()
