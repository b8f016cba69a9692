# SPDX-License-Identifier: Apache-2.0

# The NO_CRT probe that guards configuration tells the two kinds of build
# apart: it succeeds against the project's libmbedcrypto and fails against a
# default (CRT) build of the same source, built here from the pristine tree
# as a shared libmbedcrypto.so.7, as a distribution ships it.
add_executable(nocrt_probe_ours ${PROJECT_SOURCE_DIR}/cmake/nocrt_check.c)
target_link_libraries(nocrt_probe_ours PRIVATE devcrypt::mbedcrypto)
add_test(NAME nocrt_probe.accepts_project_build COMMAND nocrt_probe_ours)
set_tests_properties(nocrt_probe.accepts_project_build PROPERTIES
    PASS_REGULAR_EXPRESSION "private operation on an N, E, D key: ok")

if(NOT DEVCRYPT_MBEDTLS_SOURCE_DIR)
    return()
endif()
file(READ "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/library/CMakeLists.txt" _lib_cmake)
string(REGEX MATCH "set\\(src_crypto([^)]*)\\)" _m "${_lib_cmake}")
string(REGEX MATCHALL "[a-z0-9_]+\\.c" _crypto_files "${CMAKE_MATCH_1}")
list(TRANSFORM _crypto_files PREPEND "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/library/")
add_library(crt_mbedcrypto SHARED ${_crypto_files})
# Pristine headers only: the default configuration, CRT private operation.
target_include_directories(crt_mbedcrypto BEFORE
    PUBLIC "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/include"
    PRIVATE "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/library")
target_compile_options(crt_mbedcrypto PRIVATE -w)
set_target_properties(crt_mbedcrypto PROPERTIES
    OUTPUT_NAME mbedcrypto SOVERSION 7 VERSION 2.28.3
    COMPILE_WARNING_AS_ERROR OFF
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/crt-mbedtls")

add_executable(nocrt_probe_crt ${PROJECT_SOURCE_DIR}/cmake/nocrt_check.c)
target_link_libraries(nocrt_probe_crt PRIVATE crt_mbedcrypto)
add_test(NAME nocrt_probe.rejects_crt_build COMMAND nocrt_probe_crt)
set_tests_properties(nocrt_probe.rejects_crt_build PROPERTIES
    PASS_REGULAR_EXPRESSION "private operation on an N, E, D key: refused")

# A program that links the CRT build and uses libdevcrypt in the same
# process: each library's calls reach its own mbed TLS.
add_executable(crt_neighbour ${CMAKE_CURRENT_LIST_DIR}/crt_neighbour/crt_neighbour.c)
target_link_libraries(crt_neighbour PRIVATE crt_mbedcrypto devcrypt data_management)
# The program compiles against the pristine headers, as it would against a
# distribution's.
target_include_directories(crt_neighbour BEFORE PRIVATE "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/include")
target_compile_options(crt_neighbour PRIVATE ${DEVCRYPT_WARNINGS})
add_test(NAME crt_neighbour COMMAND crt_neighbour)
set_tests_properties(crt_neighbour PROPERTIES
    ENVIRONMENT "DEVCRYPT_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp"
    PASS_REGULAR_EXPRESSION "every check held"
    FAIL_REGULAR_EXPRESSION "FAIL")
