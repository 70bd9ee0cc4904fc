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

# korvel_host_only(TARGET...): programs and libraries the device never holds
# (tests, benchmarks, fuzz programs, host tools), left out of the deliverables.
function(korvel_host_only)
  set_property(TARGET ${ARGN} PROPERTY KORVEL_HOST_ONLY ON)
endfunction()

# Every test program runs through the launcher (platform/testing): in a
# temporary folder of its own, which holds its device folders and goes with
# it, and with every process it started ended after it, also when it outlasts
# its bound (a little less than CTest's time-out, so the launcher still ends
# them). A program that passes but leaves anything in that folder fails: run
# on its own, it would leave it in the user's temporary folder.
set(KORVEL_TEST_LAUNCHER ${PROJECT_BINARY_DIR}/platform/testing/korvel-test-launcher)
function(korvel_launched name bound)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${KORVEL_TEST_LAUNCHER} --bound=${bound})
  add_dependencies(${name} korvel-test-launcher)
endfunction()

# korvel_test(NAME SOURCES... LIBS ...): a GoogleTest executable registered
# with CTest. Each test runs with its own device folder made by the fixture.
function(korvel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  korvel_platform_first(ARG_LIBS)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  korvel_host_only(${name})
  korvel_launched(${name} 290)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# korvel_device_test(NAME SOURCES... [LIBS ...] [DEFINITIONS ...] [PROGRAMS ...]
# [PORTAL_SUPPORT]): a test on a device made and filled by the device tool.
# It runs the tool (DEVICE_TOOL) on the build tree (BUILD_TREE), which must
# hold the tool and the PROGRAMS the test starts; PORTAL_SUPPORT adds the
# agent key and configuration helpers of agent/portal/tests.
function(korvel_device_test name)
  cmake_parse_arguments(ARG "PORTAL_SUPPORT" "" "SOURCES;LIBS;DEFINITIONS;PROGRAMS" ${ARGN})
  set(sources ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/standins/device/tests/tool_run.cpp)
  if(ARG_PORTAL_SUPPORT)
    list(APPEND sources ${PROJECT_SOURCE_DIR}/agent/portal/tests/support.cpp)
  endif()
  korvel_test(${name} SOURCES ${sources} LIBS ${ARG_LIBS} ce_platform ce_testing)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARG_PORTAL_SUPPORT)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/agent/portal/tests)
  endif()
  target_compile_definitions(${name} PRIVATE DEVICE_TOOL="$<TARGET_FILE:device>"
                             BUILD_TREE="${PROJECT_BINARY_DIR}" ${ARG_DEFINITIONS})
  add_dependencies(${name} device ${ARG_PROGRAMS})
endfunction()

# korvel_benchmark(NAME SOURCES... LIBS ... [CHECK_FILTER <regex>]): a Google
# Benchmark program, listed in benchmarks.txt of the build folder, which
# scripts/run-benchmarks reads to run each once, briefly; CHECK_FILTER names
# the rows that brief run takes (all by default).
function(korvel_benchmark name)
  if(NOT KORVEL_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(ARG "" "CHECK_FILTER" "SOURCES;LIBS" ${ARGN})
  korvel_platform_first(ARG_LIBS)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  korvel_host_only(${name})
  if(NOT ARG_CHECK_FILTER)
    set(ARG_CHECK_FILTER ".")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY KORVEL_BENCH_LIST "${name} $<TARGET_FILE:${name}> ${ARG_CHECK_FILTER}\n")
endfunction()

# korvel_bench_list(): writes benchmarks.txt in the build folder, one line per
# benchmark program: its name, its file and the filter of its brief run.
# Called once, after every folder is added.
function(korvel_bench_list)
  get_property(list GLOBAL PROPERTY KORVEL_BENCH_LIST)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/benchmarks.txt CONTENT "${list}")
endfunction()

# korvel_common_library(NAME SOURCES...): a group of common routines, hidden in
# whatever links it, included from the project root.
function(korvel_common_library name)
  add_library(${name} STATIC ${ARGN})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# Fuzz targets. Each area keeps its targets in its fuzz/ folder and each
# target's seeds in fuzz/corpus/<name>/ there. Every build replays a target's
# entry point over its seeds and every prefix of each (fuzz/replay_main.cpp)
# as the test FuzzReplay.<name>; with KORVEL_FUZZ and clang the libFuzzer
# program <name>_fuzz is built as well, and listed with its seeds in
# fuzz-targets.txt of the build folder, which scripts/run-fuzzers reads.
option(KORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(KORVEL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
if(KORVEL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(KORVEL_FUZZ_ENABLED ON)
  # The whole fuzz build carries coverage instrumentation, so each fuzzer is
  # guided by the code it drives, wherever that code lives.
  add_compile_options(-fsanitize=fuzzer-no-link)
else()
  set(KORVEL_FUZZ_ENABLED OFF)
endif()

# korvel_fuzz_target(NAME SOURCE <file> LIBS <libs...> [GENERATOR <file> [GENERATOR_ARGS <args...>]])
# GENERATOR names a source that defines KorvelFuzzGenerate (fuzz/replay.h):
# the test FuzzGenerated.<name> replays the inputs it makes, given the
# GENERATOR_ARGS.
function(korvel_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;GENERATOR" "LIBS;GENERATOR_ARGS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no seeds in ${corpus}")
  endif()
  korvel_platform_first(ARG_LIBS)
  add_executable(${name}_replay ${ARG_SOURCE} ${ARG_GENERATOR} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
  korvel_host_only(${name}_replay)
  korvel_launched(${name}_replay 1400)
  add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${corpus})
  if(ARG_GENERATOR)
    add_test(NAME FuzzGenerated.${name} COMMAND ${name}_replay --generated ${ARG_GENERATOR_ARGS})
  endif()
  if(NOT KORVEL_FUZZ_ENABLED)
    return()
  endif()
  add_executable(${name}_fuzz ${ARG_SOURCE})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name}_fuzz PRIVATE -fsanitize=fuzzer ${KORVEL_FUZZ_SANITIZERS})
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_LIBS} -fsanitize=fuzzer ${KORVEL_FUZZ_SANITIZERS})
  korvel_host_only(${name}_fuzz)
  set_property(GLOBAL APPEND_STRING PROPERTY KORVEL_FUZZ_LIST "${name}_fuzz $<TARGET_FILE:${name}_fuzz> ${corpus}\n")
endfunction()

# korvel_fuzz_list(): writes fuzz-targets.txt in the build folder, one line per
# libFuzzer program: its target name, its file and its seed folder. Called
# once, after every folder is added.
function(korvel_fuzz_list)
  if(KORVEL_FUZZ_ENABLED)
    get_property(list GLOBAL PROPERTY KORVEL_FUZZ_LIST)
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${list}")
  endif()
endfunction()

# korvel_export_map(TARGET): a system shared library exports only the names in
# its exports.map and resolves every symbol at link time. In a fuzz build the
# coverage hooks come from the fuzzer program, so undefined symbols are left
# to load time there.
function(korvel_export_map target)
  target_link_options(${target} PRIVATE -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/exports.map)
  if(NOT KORVEL_FUZZ_ENABLED)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# korvel_list_deliverables(FILE): writes, one a line and relative to the build
# tree, the file of every program and shared library built in the folders that
# hold the device's programs and libraries (agent/shell, launchers, libs,
# standins), host-only targets aside. The device tool's test checks that the
# install table places each of them on the device.
function(korvel_list_deliverables output)
  set(lines)
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${children})
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    if(NOT folder MATCHES "^(agent/shell|launchers|libs|standins)(/|$)")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      get_target_property(hostOnly ${target} KORVEL_HOST_ONLY)
      if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT hostOnly)
        list(APPEND lines "$<PATH:RELATIVE_PATH,$<TARGET_FILE:${target}>,${CMAKE_BINARY_DIR}>")
      endif()
    endforeach()
  endwhile()
  list(SORT lines)
  list(JOIN lines "\n" content)
  file(GENERATE OUTPUT ${output} CONTENT "${content}\n")
endfunction()
