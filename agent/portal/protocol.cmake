# The portal protocol: request documents, response walks into application
# records, cache folders, the enumeration and reconnect exchanges and the
# configuration download. Included from this folder's CMakeLists.txt.
set(_protocol_sources requests.cpp)
set(_protocol_tests tests/requests_test.cpp)
if(EXISTS ${PROJECT_SOURCE_DIR}/agent/runtime/xml_reader.cpp)
  list(APPEND _protocol_sources responses.cpp cache.cpp)
  list(APPEND _protocol_tests tests/responses_test.cpp tests/cache_test.cpp)
endif()
# The exchanges and the download need the HTTP client service.
if(TARGET agent_http OR EXISTS ${PROJECT_SOURCE_DIR}/agent/runtime/http_service.cpp)
  list(APPEND _protocol_sources exchanges.cpp download.cpp)
  list(APPEND _protocol_tests tests/exchanges_test.cpp tests/download_test.cpp)
  set(_protocol_http agent_http common_timebase)
  set(_protocol_test_peers portal_testing)
endif()
foreach(_source IN LISTS _protocol_sources _protocol_tests)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_source})
    list(REMOVE_ITEM _protocol_sources ${_source})
    list(REMOVE_ITEM _protocol_tests ${_source})
  endif()
endforeach()

add_library(agent_protocol STATIC ${_protocol_sources})
target_include_directories(agent_protocol PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_protocol PUBLIC agent_portal ${_protocol_http} agent_services agent_runtime ce_platform
  common_strings common_narrow)

korvel_test(agent_protocol_tests SOURCES ${_protocol_tests} tests/support.cpp
  LIBS agent_protocol ce_testing ${_protocol_test_peers})
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/download_test.cpp AND _protocol_http)
  # Another process that holds a named event of the device.
  add_executable(agent_protocol_event_waiter tests/tools/event_waiter.cpp)
  target_link_libraries(agent_protocol_event_waiter PRIVATE ce_platform common_narrow)
  add_dependencies(agent_protocol_tests agent_protocol_event_waiter)
  target_compile_definitions(agent_protocol_tests PRIVATE EVENT_WAITER="$<TARGET_FILE:agent_protocol_event_waiter>")
endif()
target_compile_definitions(agent_protocol_tests PRIVATE
  PROTOCOL_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures"
  PORTAL_PROTOCOL_SCRIPT="${PROJECT_SOURCE_DIR}/standins/portal/protocol.py")

# The portal's answers come from outside: a libFuzzer target and a replay test
# over its seeds (the response fixtures, whole and cut, and inputs the fuzzer
# found).
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/responses.cpp)
  korvel_fuzz_target(agent_protocol_responses SOURCE fuzz/responses_fuzz.cpp LIBS agent_protocol)
endif()

# The walk of a large application set, next to libxml2 parsing the same bytes
# when it is installed.
if(KORVEL_BENCH AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/responses.cpp)
  korvel_benchmark(agent_protocol_bench SOURCES bench/protocol_bench.cpp LIBS agent_protocol)
  target_compile_definitions(agent_protocol_bench PRIVATE
    PORTAL_PROTOCOL_SCRIPT="${PROJECT_SOURCE_DIR}/standins/portal/protocol.py")
  find_package(LibXml2 QUIET)
  if(LibXml2_FOUND)
    target_compile_definitions(agent_protocol_bench PRIVATE KORVEL_BENCH_LIBXML2)
    target_link_libraries(agent_protocol_bench PRIVATE LibXml2::LibXml2)
  endif()
endif()
