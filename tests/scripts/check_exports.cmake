# SPDX-License-Identifier: Apache-2.0

# cmake -DNM=<nm> -DLIB=<libdevcrypt.so> -DEXPECTED=<exports.txt>
#       [-DREADELF=<readelf> -DFORBID_NEEDED=<regex>] -P check_exports.cmake
# The defined dynamic symbols of LIB are exactly the names in EXPECTED, none
# of them an mbed TLS one; with FORBID_NEEDED, no DT_NEEDED entry of LIB
# matches it. The test run and the package checks both use this script.
include(${CMAKE_CURRENT_LIST_DIR}/nm_lines.cmake)
nm_lines(lines -D --defined-only ${LIB})
set(actual "")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"; absolute (A) symbols are version nodes.
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ @]+)")
        if(NOT CMAKE_MATCH_1 STREQUAL "A")
            list(APPEND actual "${CMAKE_MATCH_2}")
        endif()
    endif()
endforeach()
file(STRINGS ${EXPECTED} expected REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
list(SORT actual)
list(SORT expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
set(mbedtls_names ${actual})
list(FILTER mbedtls_names INCLUDE REGEX "^mbedtls_")
if(mbedtls_names)
    message(FATAL_ERROR "libdevcrypt.so exports mbed TLS symbols: ${mbedtls_names}")
endif()
if(missing OR extra)
    message(FATAL_ERROR "exported symbols differ from the export list\n"
                        "  missing: ${missing}\n  unexpected: ${extra}")
endif()
list(LENGTH actual n)
message(STATUS "libdevcrypt.so exports exactly the ${n} listed symbols")

if(FORBID_NEEDED)
    execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${READELF} failed on ${LIB}")
    endif()
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" needed "${dyn}")
    foreach(entry IN LISTS needed)
        string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" entry "${entry}")
        if(entry MATCHES "${FORBID_NEEDED}")
            message(FATAL_ERROR "${LIB} needs ${entry}")
        endif()
    endforeach()
    message(STATUS "no DT_NEEDED entry matches ${FORBID_NEEDED}")
endif()
