# The HTTP client service (KVLHTTP) over the platform's internet library.
# Included from this folder's CMakeLists.txt.
add_library(agent_http STATIC http_service.cpp http_request.cpp)
target_include_directories(agent_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_http PUBLIC agent_runtime agent_services ce_platform common_narrow)

korvel_test(agent_http_tests
  SOURCES tests/http_service_test.cpp tests/http_request_test.cpp
  LIBS agent_http ce_testing portal_testing)

korvel_benchmark(agent_http_bench SOURCES bench/http_bench.cpp LIBS agent_http ce_testing portal_testing)

# URLs come from the portal's documents: a libFuzzer target with clang, and
# everywhere a replay program that the tests run over generated inputs.
add_executable(agent_http_url_replay tests/fuzz/http_url_fuzz.cpp tests/fuzz/http_url_replay_main.cpp)
target_link_libraries(agent_http_url_replay PRIVATE agent_http)
add_test(NAME HttpUrlFuzzReplay COMMAND agent_http_url_replay)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(agent_http_url_fuzz tests/fuzz/http_url_fuzz.cpp)
  target_compile_options(agent_http_url_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(agent_http_url_fuzz PRIVATE agent_http -fsanitize=fuzzer)
endif()
