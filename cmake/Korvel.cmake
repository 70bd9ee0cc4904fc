# Helpers shared by every folder's CMakeLists.txt.

# A program that links the core library must resolve every platform call to
# it, never to a static copy of an area pulled in by a test helper: putting
# ce_platform first on the link line makes the linker take its symbols.
macro(korvel_platform_first list_var)
  if("ce_platform" IN_LIST ${list_var})
    list(REMOVE_ITEM ${list_var} ce_platform)
    list(PREPEND ${list_var} ce_platform)
  endif()
endmacro()

# korvel_test(NAME SOURCES... LIBS ...): a GoogleTest executable registered
# with CTest. Each test runs with its own device folder made by the fixture.
function(korvel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  korvel_platform_first(ARG_LIBS)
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
  korvel_platform_first(ARG_LIBS)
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
