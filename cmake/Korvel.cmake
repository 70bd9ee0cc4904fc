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

# korvel_common_library(NAME SOURCES...): a group of common routines, hidden in
# whatever links it, included from the project root.
function(korvel_common_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
