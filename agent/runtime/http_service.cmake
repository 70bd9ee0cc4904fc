# The HTTP client service (KVLHTTP) over the platform's internet library.
# Included from this folder's CMakeLists.txt.
add_library(agent_http STATIC http_service.cpp http_request.cpp)
target_include_directories(agent_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_http PUBLIC agent_runtime agent_services ce_platform common_narrow)

korvel_test(agent_http_tests
  SOURCES tests/http_service_test.cpp tests/http_request_test.cpp
  LIBS agent_http ce_testing portal_testing)

korvel_benchmark(agent_http_bench SOURCES bench/http_bench.cpp LIBS agent_http ce_testing portal_testing)

# URLs come from the portal's documents: a fuzz target, replayed by the tests
# over its seeds.
korvel_fuzz_target(http_url SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/http_url_fuzz.cpp LIBS agent_http
                   CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/corpus/http_url)
