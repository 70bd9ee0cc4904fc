# Helpers shared by every folder's CMakeLists.txt.

# korvel_test(NAME SOURCES... LIBS ...): a GoogleTest executable registered
# with CTest. Each test runs with its own device folder made by the fixture.
function(korvel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# korvel_benchmark(NAME SOURCES... LIBS ...): a Google Benchmark program.
function(korvel_benchmark name)
  if(NOT KORVEL_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
