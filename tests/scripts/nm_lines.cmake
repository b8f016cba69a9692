# SPDX-License-Identifier: Apache-2.0

# nm_lines(<var> <nm arguments...>): the output lines of ${NM} run with the
# given arguments, as a list; a failing nm, or one that finds no symbol
# table, stops the script. Shared by the symbol checks of this directory.
function(nm_lines var)
    execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE out RESULT_VARIABLE rc
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR err MATCHES "no symbols")
        list(JOIN ARGN " " args)
        message(FATAL_ERROR "${NM} ${args} failed: ${err}")
    endif()
    string(REPLACE "\n" ";" lines "${out}")
    set(${var} "${lines}" PARENT_SCOPE)
endfunction()
