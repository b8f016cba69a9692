# SPDX-License-Identifier: Apache-2.0

# cmake -DCHECK=<check> <its settings> -P check_package.cmake
# One check of an installed package (a prefix ROOT that `cmake --install`
# filled), as a consumer sees it. The package tests (tests/package.cmake) and
# the package stage (scripts/stage-package) both use it.
#
#   layout    ROOT LIBDIR INCLUDEDIR BINDIR DOCDIR: the relative install dirs;
#             VERSION, READELF, HEADER (the source tree's devcrypt.h),
#             DATA_MANAGEMENT and TOOL (ON when installed), MBEDTLS (BUNDLED
#             or SYSTEM), [ARM=ON], [MBEDTLS_INCLUDE MBEDTLS_CONFIG: the
#             bundled mbed TLS's include directory and config.h]: the files
#             and links, the SONAME, the mbed TLS part, and a 32-bit
#             hard-float ARM object
#   runpath   READELF FILE [EXPECTED]: FILE's RUNPATH is EXPECTED (none when
#             empty)
#   pkgconfig PC_DIR VARIABLE EXPECTED: devcrypt.pc found in PC_DIR (its only
#             search directory) gives VARIABLE as the path EXPECTED
#   header    PC_DIR CC CXX OUT: devcrypt.h alone compiles as C99, C++11 and
#             C++20 with devcrypt.pc's flags, -Wall -Wextra -Werror -pedantic
#   names     PC_DIR CC HEADER EXPORTS OUT: the functions and data objects
#             devcrypt.h declares (as gcc -aux-info reads the prototypes) are
#             exactly the names of EXPORTS
#   resolves  PROGRAMS SONAME EXPECTED LOADER: the target's dynamic loader,
#             run as LOADER (a '|'-separated command: ldd, or the cross
#             loader with --list), resolves SONAME for each of PROGRAMS
#             ('|'-separated) to the file EXPECTED
cmake_minimum_required(VERSION 3.25)

function(require)
    foreach(name IN LISTS ARGN)
        if(NOT DEFINED ${name})
            message(FATAL_ERROR "check ${CHECK} needs -D${name}=...")
        endif()
    endforeach()
endfunction()

# run(<output variable> <command...>): its standard output; a failure ends the check.
function(run out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " cmd)
        message(FATAL_ERROR "${cmd} failed (${rc}):\n${text}${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# dynamic_entry(<output variable> <file> <tag>): the value of a tag of the
# dynamic section (SONAME, RUNPATH), empty when the file has none.
function(dynamic_entry out file tag)
    run(dyn ${READELF} -d ${file})
    set(value "")
    if(dyn MATCHES "\\(${tag}\\)[^[\n]*\\[([^]\n]*)\\]")
        set(value "${CMAKE_MATCH_1}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

# pkg_config(<output variable> <arguments...>): pkg-config with PC_DIR its
# only search directory.
function(pkg_config out)
    run(text ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${PC_DIR} PKG_CONFIG_PATH=
        PKG_CONFIG_SYSROOT_DIR= pkg-config ${ARGN} devcrypt)
    string(STRIP "${text}" text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(check_layout)
    require(ROOT LIBDIR INCLUDEDIR BINDIR DOCDIR VERSION READELF HEADER DATA_MANAGEMENT TOOL
            MBEDTLS)
    set(lib ${ROOT}/${LIBDIR})
    set(inc ${ROOT}/${INCLUDEDIR})
    if(NOT EXISTS ${lib}/libdevcrypt.so.${VERSION} OR IS_SYMLINK ${lib}/libdevcrypt.so.${VERSION})
        message(FATAL_ERROR "no library file libdevcrypt.so.${VERSION} in ${lib}")
    endif()
    foreach(link_target IN ITEMS "libdevcrypt.so.1|libdevcrypt.so.${VERSION}"
                                 "libdevcrypt.so|libdevcrypt.so.1")
        string(REPLACE "|" ";" link_target "${link_target}")
        list(GET link_target 0 link)
        list(GET link_target 1 target)
        file(READ_SYMLINK ${lib}/${link} got)
        if(NOT got STREQUAL target)
            message(FATAL_ERROR "${link} points at '${got}', expected ${target}")
        endif()
    endforeach()
    dynamic_entry(soname ${lib}/libdevcrypt.so.${VERSION} SONAME)
    if(NOT soname STREQUAL "libdevcrypt.so.1")
        message(FATAL_ERROR "SONAME is '${soname}'")
    endif()

    set(files ${inc}/devcrypt.h ${lib}/pkgconfig/devcrypt.pc
        ${lib}/cmake/devcrypt/devcryptConfig.cmake
        ${lib}/cmake/devcrypt/devcryptConfigVersion.cmake
        ${lib}/cmake/devcrypt/devcryptTargets.cmake ${ROOT}/${DOCDIR}/install.md
        ${ROOT}/${DOCDIR}/examples/devcrypt_example.c ${ROOT}/${DOCDIR}/examples/CMakeLists.txt
        ${ROOT}/${DOCDIR}/examples/Makefile)
    if(DATA_MANAGEMENT)
        list(APPEND files ${inc}/data_management.h ${lib}/libdata_management.so.1)
    else()
        file(GLOB_RECURSE stand_in LIST_DIRECTORIES false ${ROOT}/*data_management*)
        list(FILTER stand_in EXCLUDE REGEX "\\.cmake$")
        if(stand_in)
            message(FATAL_ERROR "the configuration-store stand-in is installed: ${stand_in}")
        endif()
    endif()
    if(TOOL)
        list(APPEND files ${ROOT}/${BINDIR}/devcrypt)
    endif()
    foreach(f IN LISTS files)
        if(NOT EXISTS ${f})
            message(FATAL_ERROR "missing ${f}")
        endif()
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${HEADER} ${inc}/devcrypt.h
                    RESULT_VARIABLE differ)
    if(differ)
        message(FATAL_ERROR "the installed devcrypt.h differs from ${HEADER}")
    endif()

    # The bundled mbed TLS: its headers, with the project's config.h, under
    # include/devcrypt, and no library of it (it is inside libdevcrypt.so). A
    # build against the platform's mbed TLS installs nothing of it.
    file(GLOB_RECURSE mbed_files LIST_DIRECTORIES true ${ROOT}/*)
    list(FILTER mbed_files INCLUDE REGEX "/(libmbed[^/]*|mbedtls|psa)$")
    if(MBEDTLS STREQUAL "BUNDLED")
        list(FILTER mbed_files EXCLUDE REGEX "^${inc}/devcrypt/")
        if(NOT EXISTS ${inc}/devcrypt/mbedtls/rsa.h)
            message(FATAL_ERROR "no mbed TLS headers in ${inc}/devcrypt")
        endif()
        file(STRINGS ${inc}/devcrypt/mbedtls/config.h defines REGEX "^#define [A-Z_]+$")
        foreach(option IN ITEMS MBEDTLS_RSA_NO_CRT MBEDTLS_AES_ROM_TABLES)
            if(NOT "#define ${option}" IN_LIST defines)
                message(FATAL_ERROR "the installed config.h does not define ${option}")
            endif()
        endforeach()
        # The headers are the source's, the configuration the one the
        # library was built with: the same files on every architecture.
        if(MBEDTLS_INCLUDE)
            file(GLOB_RECURSE installed RELATIVE ${inc}/devcrypt ${inc}/devcrypt/*)
            file(GLOB_RECURSE source RELATIVE ${MBEDTLS_INCLUDE}
                 ${MBEDTLS_INCLUDE}/mbedtls/*.h ${MBEDTLS_INCLUDE}/psa/*.h)
            list(SORT installed)
            list(SORT source)
            if(NOT installed STREQUAL source)
                message(FATAL_ERROR "include/devcrypt holds other files than ${MBEDTLS_INCLUDE}:\n"
                                    "  installed: ${installed}\n  source: ${source}")
            endif()
            foreach(f IN LISTS installed)
                set(from ${MBEDTLS_INCLUDE}/${f})
                if(f STREQUAL "mbedtls/config.h")
                    set(from ${MBEDTLS_CONFIG})
                endif()
                execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${from} ${inc}/devcrypt/${f}
                                RESULT_VARIABLE differ)
                if(differ)
                    message(FATAL_ERROR "the installed ${f} differs from ${from}")
                endif()
            endforeach()
        endif()
        run(dyn ${READELF} -d ${lib}/libdevcrypt.so.1)
        if(dyn MATCHES "\\(NEEDED\\)[^\n]*\\[libmbed")
            message(FATAL_ERROR "libdevcrypt.so needs an mbed TLS library")
        endif()
    endif()
    if(mbed_files)
        message(FATAL_ERROR "mbed TLS files installed: ${mbed_files}")
    endif()

    if(ARM)
        run(head ${READELF} -h ${lib}/libdevcrypt.so.1)
        if(NOT head MATCHES "Class:[ \t]*ELF32" OR NOT head MATCHES "Machine:[ \t]*ARM"
           OR NOT head MATCHES "hard-float")
            message(FATAL_ERROR "libdevcrypt.so is not a 32-bit hard-float ARM object:\n${head}")
        endif()
    endif()
    message(STATUS "layout, links and SONAME of ${ROOT} as expected")
endfunction()

function(check_runpath)
    require(READELF FILE)
    dynamic_entry(runpath ${FILE} RUNPATH)
    if(NOT runpath STREQUAL "${EXPECTED}")
        message(FATAL_ERROR "RUNPATH of ${FILE} is '${runpath}', expected '${EXPECTED}'")
    endif()
    message(STATUS "RUNPATH of ${FILE}: '${runpath}'")
endfunction()

function(check_pkgconfig)
    require(PC_DIR VARIABLE EXPECTED)
    pkg_config(value --variable=${VARIABLE})
    file(REAL_PATH "${value}" got)
    file(REAL_PATH "${EXPECTED}" want)
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "devcrypt.pc gives ${VARIABLE} '${value}', expected ${EXPECTED}")
    endif()
    message(STATUS "devcrypt.pc: ${VARIABLE} is ${value}")
endfunction()

function(check_header)
    require(PC_DIR CC CXX OUT)
    pkg_config(cflags --cflags)
    separate_arguments(cflags UNIX_COMMAND "${cflags}")
    file(MAKE_DIRECTORY ${OUT})
    set(program "#include <devcrypt.h>\nint main(void) { return AES_FILE_CHUNK == 384 ? 0 : 1; }\n")
    file(WRITE ${OUT}/header.c "${program}")
    file(WRITE ${OUT}/header.cpp "${program}")
    set(warnings -Wall -Wextra -Werror -pedantic)
    foreach(std_compiler_source IN ITEMS "c99|${CC}|header.c" "c++11|${CXX}|header.cpp"
                                         "c++20|${CXX}|header.cpp")
        string(REPLACE "|" ";" std_compiler_source "${std_compiler_source}")
        list(GET std_compiler_source 0 std)
        list(GET std_compiler_source 1 compiler)
        list(GET std_compiler_source 2 source)
        run(ignored ${compiler} -std=${std} ${warnings} ${cflags} -c ${OUT}/${source}
            -o ${OUT}/header-${std}.o)
        message(STATUS "devcrypt.h compiles as ${std}")
    endforeach()
endfunction()

function(check_names)
    require(PC_DIR CC HEADER EXPORTS OUT)
    pkg_config(cflags --cflags)
    separate_arguments(cflags UNIX_COMMAND "${cflags}")
    file(MAKE_DIRECTORY ${OUT})
    file(WRITE ${OUT}/names.c "#include <devcrypt.h>\n")
    run(ignored ${CC} -std=c99 ${cflags} -fsyntax-only -aux-info ${OUT}/names.aux ${OUT}/names.c)
    # Functions as gcc lists their prototypes; data objects from the header.
    file(STRINGS ${OUT}/names.aux prototypes REGEX "/devcrypt\\.h:")
    file(STRINGS ${HEADER} objects REGEX "^extern [^(]*;")
    set(declared "")
    foreach(line IN LISTS prototypes objects)
        if(line MATCHES "^extern [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)(\\[[0-9]*\\])?;")
            list(APPEND declared ${CMAKE_MATCH_1})
        elseif(line MATCHES "[ *]([A-Za-z_][A-Za-z0-9_]*) \\(")
            list(APPEND declared ${CMAKE_MATCH_1})
        endif()
    endforeach()
    file(STRINGS ${EXPORTS} expected REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
    list(REMOVE_DUPLICATES declared)
    set(header_only ${declared})
    list(REMOVE_ITEM header_only ${expected})
    set(export_only ${expected})
    list(REMOVE_ITEM export_only ${declared})
    if(header_only OR export_only)
        message(FATAL_ERROR "devcrypt.h and ${EXPORTS} differ\n  declared only: ${header_only}\n"
                            "  exported only: ${export_only}")
    endif()
    list(LENGTH declared n)
    message(STATUS "devcrypt.h declares exactly the ${n} exported names")
endfunction()

function(check_resolves)
    require(PROGRAMS SONAME EXPECTED LOADER)
    string(REPLACE "|" ";" loader "${LOADER}")
    string(REPLACE "|" ";" programs "${PROGRAMS}")
    file(REAL_PATH ${EXPECTED} want)
    foreach(program IN LISTS programs)
        run(listing ${loader} ${program})
        string(REPLACE "." "\\." soname_regex "${SONAME}")
        if(NOT listing MATCHES "(^|\n)[ \t]*${soname_regex} => ([^ \n]+) ")
            message(FATAL_ERROR "${SONAME} not resolved for ${program}:\n${listing}")
        endif()
        file(REAL_PATH ${CMAKE_MATCH_2} got)
        if(NOT got STREQUAL want)
            message(FATAL_ERROR "${program}: ${SONAME} resolves to ${got}, expected ${want}")
        endif()
        message(STATUS "${program}: ${SONAME} => ${got}")
    endforeach()
endfunction()

if(NOT COMMAND check_${CHECK})
    message(FATAL_ERROR "unknown check '${CHECK}'")
endif()
cmake_language(CALL check_${CHECK})
