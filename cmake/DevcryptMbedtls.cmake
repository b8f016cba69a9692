# The mbed TLS crypto library that libdevcrypt uses.
#
# By default the project builds its own libmbedcrypto (shared) from Debian's
# mbedtls 2.28.3 source, fetched and checked by scripts/fetch-mbedtls, with
# MBEDTLS_RSA_NO_CRT defined. With DEVCRYPT_SYSTEM_MBEDTLS=ON it uses an
# installed mbed TLS 2.x instead (MBEDTLS_ROOT, or the compiler's search path).
# Either way a configure-time probe checks that the private RSA operation works
# on keys given as N, E, D only, and stops the configuration if it does not.
#
# Defines the imported target devcrypt::mbedcrypto and, for the bundled build,
# DEVCRYPT_MBEDTLS_SOURCE_DIR (the unpacked source, for its test vectors and
# test suites) and DEVCRYPT_MBEDTLS_PREFIX (the private install prefix).

option(DEVCRYPT_SYSTEM_MBEDTLS "Use an installed mbed TLS 2.x instead of building one" OFF)
set(MBEDTLS_ROOT "" CACHE PATH "Prefix of the installed mbed TLS (DEVCRYPT_SYSTEM_MBEDTLS)")
set(DEVCRYPT_MBEDTLS_SOURCE "" CACHE PATH
    "Unpacked mbed TLS 2.28.3 source (default: fetched by scripts/fetch-mbedtls)")

if(DEVCRYPT_SYSTEM_MBEDTLS)
    if(MBEDTLS_ROOT)
        set(_mbedtls_hints HINTS "${MBEDTLS_ROOT}" NO_DEFAULT_PATH)
    endif()
    find_path(DEVCRYPT_MBEDTLS_INCLUDE_DIR mbedtls/rsa.h ${_mbedtls_hints} PATH_SUFFIXES include)
    find_library(DEVCRYPT_MBEDCRYPTO_LIBRARY mbedcrypto ${_mbedtls_hints}
                 PATH_SUFFIXES lib lib64 lib/${CMAKE_LIBRARY_ARCHITECTURE})
    if(NOT DEVCRYPT_MBEDTLS_INCLUDE_DIR OR NOT DEVCRYPT_MBEDCRYPTO_LIBRARY)
        message(FATAL_ERROR "DEVCRYPT_SYSTEM_MBEDTLS: no mbed TLS headers or libmbedcrypto found "
                            "(set MBEDTLS_ROOT to the prefix)")
    endif()
    file(STRINGS "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}/mbedtls/version.h" _ver
         REGEX "#define MBEDTLS_VERSION_MAJOR +[0-9]+")
    if(NOT _ver MATCHES "MBEDTLS_VERSION_MAJOR +2$")
        message(FATAL_ERROR "DEVCRYPT_SYSTEM_MBEDTLS: ${DEVCRYPT_MBEDTLS_INCLUDE_DIR} is not mbed TLS 2.x")
    endif()
    set(_mbedcrypto_location "${DEVCRYPT_MBEDCRYPTO_LIBRARY}")
    set(_mbedtls_include "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}")
    set(DEVCRYPT_MBEDTLS_SOURCE_DIR "")
    set(DEVCRYPT_MBEDTLS_PREFIX "")
else()
    if(NOT DEVCRYPT_MBEDTLS_SOURCE)
        execute_process(
            COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-mbedtls"
            OUTPUT_VARIABLE _src OUTPUT_STRIP_TRAILING_WHITESPACE
            RESULT_VARIABLE _rc)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "scripts/fetch-mbedtls failed; the mbed TLS source is needed")
        endif()
        set(DEVCRYPT_MBEDTLS_SOURCE "${_src}" CACHE PATH "Unpacked mbed TLS 2.28.3 source" FORCE)
    endif()
    set(DEVCRYPT_MBEDTLS_SOURCE_DIR "${DEVCRYPT_MBEDTLS_SOURCE}")

    # Configure and build libmbedcrypto now, in a private copy of the source
    # whose config.h has MBEDTLS_RSA_NO_CRT defined, with the same compilers,
    # toolchain and flags as this build. The patched headers are the ones
    # consumers compile against.
    set(_root "${CMAKE_BINARY_DIR}/_mbedtls")
    set(DEVCRYPT_MBEDTLS_PREFIX "${_root}/prefix")
    set(_args
        "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
        "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
        "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
        "-DCMAKE_SHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}"
        "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
        -DUSE_SHARED_MBEDTLS_LIBRARY=ON -DUSE_STATIC_MBEDTLS_LIBRARY=OFF
        -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF -DMBEDTLS_FATAL_WARNINGS=OFF
        -DCMAKE_POLICY_DEFAULT_CMP0063=NEW -Wno-dev)
    if(CMAKE_TOOLCHAIN_FILE)
        list(APPEND _args "-DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}")
    endif()
    string(SHA256 _key "${DEVCRYPT_MBEDTLS_SOURCE};${_args}")
    if(NOT EXISTS "${_root}/stamp" OR NOT EXISTS "${DEVCRYPT_MBEDTLS_PREFIX}/include/mbedtls/rsa.h")
        set(_stale TRUE)
    else()
        file(READ "${_root}/stamp" _old)
        if(NOT _old STREQUAL _key)
            set(_stale TRUE)
        endif()
    endif()
    if(_stale)
        message(STATUS "Building the NO_CRT libmbedcrypto from ${DEVCRYPT_MBEDTLS_SOURCE}")
        file(REMOVE_RECURSE "${_root}")
        file(MAKE_DIRECTORY "${_root}/src")
        file(GLOB _top LIST_DIRECTORIES true "${DEVCRYPT_MBEDTLS_SOURCE}/*")
        foreach(_entry IN LISTS _top)
            get_filename_component(_name "${_entry}" NAME)
            if(NOT _name MATCHES "^(tests|programs|visualc|docs|doxygen|debian)$")
                file(COPY "${_entry}" DESTINATION "${_root}/src")
            endif()
        endforeach()
        set(_cfg_file "${_root}/src/include/mbedtls/config.h")
        file(READ "${_cfg_file}" _cfg)
        string(REPLACE "//#define MBEDTLS_RSA_NO_CRT" "#define MBEDTLS_RSA_NO_CRT" _cfg "${_cfg}")
        if(NOT _cfg MATCHES "\n#define MBEDTLS_RSA_NO_CRT")
            message(FATAL_ERROR "could not enable MBEDTLS_RSA_NO_CRT in config.h")
        endif()
        file(WRITE "${_cfg_file}" "${_cfg}")
        include(ProcessorCount)
        ProcessorCount(_jobs)
        if(_jobs EQUAL 0)
            set(_jobs 2)
        endif()
        execute_process(
            COMMAND "${CMAKE_COMMAND}" -S "${_root}/src" -B "${_root}/build" ${_args}
            OUTPUT_FILE "${_root}/configure.log" ERROR_FILE "${_root}/configure.log"
            RESULT_VARIABLE _rc)
        if(_rc EQUAL 0)
            execute_process(
                COMMAND "${CMAKE_COMMAND}" --build "${_root}/build" --parallel ${_jobs}
                OUTPUT_FILE "${_root}/build.log" ERROR_FILE "${_root}/build.log"
                RESULT_VARIABLE _rc)
        endif()
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "building mbed TLS failed; see ${_root}/*.log")
        endif()
        # Private prefix: the headers (with the NO_CRT config.h) and the three
        # shared libraries with their version links.
        file(COPY "${_root}/src/include/mbedtls" "${_root}/src/include/psa"
             DESTINATION "${DEVCRYPT_MBEDTLS_PREFIX}/include")
        file(GLOB _libs "${_root}/build/library/libmbed*.so*")
        file(COPY ${_libs} DESTINATION "${DEVCRYPT_MBEDTLS_PREFIX}/lib" FOLLOW_SYMLINK_CHAIN)
        file(WRITE "${_root}/stamp" "${_key}")
    endif()
    set(_mbedcrypto_location "${DEVCRYPT_MBEDTLS_PREFIX}/lib/libmbedcrypto.so")
    set(_mbedtls_include "${DEVCRYPT_MBEDTLS_PREFIX}/include")
endif()

get_filename_component(_mbedcrypto_real "${_mbedcrypto_location}" REALPATH)
get_filename_component(_mbedcrypto_dir "${_mbedcrypto_real}" DIRECTORY)
add_library(devcrypt::mbedcrypto SHARED IMPORTED GLOBAL)
set_target_properties(devcrypt::mbedcrypto PROPERTIES
    IMPORTED_LOCATION "${_mbedcrypto_real}"
    INTERFACE_INCLUDE_DIRECTORIES "${_mbedtls_include}")
if(NOT DEVCRYPT_SYSTEM_MBEDTLS)
    foreach(_lib mbedx509 mbedtls)
        add_library(devcrypt::${_lib} SHARED IMPORTED GLOBAL)
        set_target_properties(devcrypt::${_lib} PROPERTIES
            IMPORTED_LOCATION "${DEVCRYPT_MBEDTLS_PREFIX}/lib/lib${_lib}.so"
            INTERFACE_INCLUDE_DIRECTORIES "${_mbedtls_include}")
    endforeach()
endif()
set(DEVCRYPT_MBEDCRYPTO_DIR "${_mbedcrypto_dir}")

# The NO_CRT probe: compile, link and run (through the emulator when cross
# compiling) a private operation on an N, E, D key with P = Q = 1.
try_run(_nocrt_run _nocrt_compile
    "${CMAKE_BINARY_DIR}/_nocrt_check"
    "${PROJECT_SOURCE_DIR}/cmake/nocrt_check.c"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${_mbedtls_include}"
    LINK_LIBRARIES "${_mbedcrypto_real}"
    LINK_OPTIONS "-Wl,-rpath,${_mbedcrypto_dir}"
    COMPILE_OUTPUT_VARIABLE _nocrt_compile_out
    RUN_OUTPUT_VARIABLE _nocrt_run_out)
if(NOT _nocrt_compile)
    message(FATAL_ERROR "The NO_CRT probe against ${_mbedcrypto_real} did not build:\n${_nocrt_compile_out}")
endif()
if(NOT _nocrt_run EQUAL 0)
    message(FATAL_ERROR
        "The mbed TLS in use (${_mbedcrypto_real}) is not a MBEDTLS_RSA_NO_CRT build: "
        "its private RSA operation refuses keys given as N, E, D with P = Q = 1, so "
        "libdevcrypt could not decrypt with any key loaded from key texts. "
        "Use the bundled build (DEVCRYPT_SYSTEM_MBEDTLS=OFF) or an mbed TLS 2.x "
        "configured with MBEDTLS_RSA_NO_CRT.\nProbe output: ${_nocrt_run_out}")
endif()
message(STATUS "mbed TLS NO_CRT probe: ${_nocrt_run_out}")
