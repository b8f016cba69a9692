# SPDX-License-Identifier: Apache-2.0

# cmake -DNM=<nm> -DOBJ=<abi_sizes.o> -DLIB=<libdevcrypt.so> -P check_abi_sizes.cmake
# Prints the sizes a program that includes devcrypt.h sees (the arrays of
# abi_sizes.c) and fails when an exported object's size there differs from
# its dynamic symbol's size in LIB: the library and its callers would then
# lay the object out differently.

include(${CMAKE_CURRENT_LIST_DIR}/nm_lines.cmake)

# sizes_of(<var> <nm arguments...>): "<name>=<size>" for each defined symbol
# with a size.
function(sizes_of var)
    nm_lines(lines -S --defined-only ${ARGN})
    set(found "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9a-fA-F]+ ([0-9a-fA-F]+) [A-Za-z] ([A-Za-z_][A-Za-z0-9_]*)")
            math(EXPR size "0x${CMAKE_MATCH_1}")
            list(APPEND found "${CMAKE_MATCH_2}=${size}")
        endif()
    endforeach()
    set(${var} "${found}" PARENT_SCOPE)
endfunction()

sizes_of(header ${OBJ})
sizes_of(library -D ${LIB})
set(report "")
set(mismatch "")
foreach(entry IN LISTS header)
    if(NOT entry MATCHES "^devcrypt_sizeof_([^=]+)=([0-9]+)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(size "${CMAKE_MATCH_2}")
    string(APPEND report "  ${name} ${size}")
    if(NOT name MATCHES "^mbedtls_")
        set(in_lib "")
        foreach(lib_entry IN LISTS library)
            if(lib_entry MATCHES "^${name}=([0-9]+)$")
                set(in_lib "${CMAKE_MATCH_1}")
            endif()
        endforeach()
        if(NOT in_lib STREQUAL size)
            list(APPEND mismatch "${name}: ${size} in devcrypt.h, '${in_lib}' in ${LIB}")
        endif()
        string(APPEND report " (library ${in_lib})")
    endif()
    string(APPEND report "\n")
endforeach()
if(report STREQUAL "")
    message(FATAL_ERROR "no sizes in ${OBJ}")
endif()
message(STATUS "sizes seen through devcrypt.h:\n${report}")
if(mismatch)
    list(JOIN mismatch "\n  " mismatch)
    message(FATAL_ERROR "exported objects of another size than devcrypt.h declares:\n  ${mismatch}")
endif()
