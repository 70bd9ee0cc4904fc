# The agent's platform services: device probes and the connection manager,
# text encodings and URL checks, folders and safe paths, INI emulation, and
# the XML reader and writer. Included from this folder's CMakeLists.txt.
set(_services_sources ansi_text.cpp encoding.cpp)
foreach(_source probes.cpp folders.cpp profile_ini.cpp xml_reader.cpp xml_writer.cpp)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_source})
    list(APPEND _services_sources ${_source})
  endif()
endforeach()
add_library(agent_services STATIC ${_services_sources})
target_include_directories(agent_services PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agent_services PUBLIC agent_runtime ce_platform common_strings common_utf8)

set(_services_tests)
foreach(_test encoding_test probes_test folders_test profile_ini_test xml_reader_test xml_writer_test)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/${_test}.cpp)
    list(APPEND _services_tests tests/${_test}.cpp)
  endif()
endforeach()
korvel_test(agent_services_tests SOURCES ${_services_tests} LIBS agent_services ce_testing)
target_compile_definitions(agent_services_tests PRIVATE
  SERVICES_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")

# The fuzz targets of the XML reader, the address check and the INI emulation
# (fuzz/) also run here over generated inputs.
add_executable(agent_xml_replay ${PROJECT_SOURCE_DIR}/fuzz/xml_reader_fuzz.cpp tests/fuzz/xml_replay_main.cpp)
target_link_libraries(agent_xml_replay PRIVATE agent_services ce_testing)
target_compile_definitions(agent_xml_replay PRIVATE SERVICES_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
add_test(NAME XmlReaderFuzzReplay COMMAND agent_xml_replay)
foreach(_fuzz url_check ini_profile)
  add_executable(agent_${_fuzz}_replay ${PROJECT_SOURCE_DIR}/fuzz/${_fuzz}_fuzz.cpp tests/fuzz/services_replay_main.cpp)
  target_link_libraries(agent_${_fuzz}_replay PRIVATE agent_services ce_testing)
  add_test(NAME Agent_${_fuzz}_FuzzReplay COMMAND agent_${_fuzz}_replay)
endforeach()

# The XML reader's benchmark, with libxml2 and pugixml parsing the same bytes
# when they are installed.
if(KORVEL_BENCH)
  korvel_benchmark(agent_xml_bench SOURCES bench/xml_bench.cpp LIBS agent_services ce_testing)
  find_package(LibXml2 QUIET)
  if(LibXml2_FOUND)
    target_compile_definitions(agent_xml_bench PRIVATE KORVEL_BENCH_LIBXML2)
    target_link_libraries(agent_xml_bench PRIVATE LibXml2::LibXml2)
  endif()
  find_package(pugixml QUIET)
  if(pugixml_FOUND)
    target_compile_definitions(agent_xml_bench PRIVATE KORVEL_BENCH_PUGIXML)
    target_link_libraries(agent_xml_bench PRIVATE pugixml::pugixml)
  endif()
endif()

