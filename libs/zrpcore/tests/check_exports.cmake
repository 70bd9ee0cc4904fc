# Checks that a shared library defines exactly the dynamic symbols in EXPECTED
# (a ;-list), nothing more and nothing less.
# Usage: cmake -DLIBRARY=<file> -DEXPECTED=<a;b;c> -P check_exports.cmake
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line ${lines})
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(REMOVE_DUPLICATES found)
set(expected ${EXPECTED})
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports of ${LIBRARY}: [${found}], expected [${expected}]")
endif()
message(STATUS "exports: ${found}")
