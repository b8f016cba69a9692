# SPDX-License-Identifier: Apache-2.0

# The dependency's own test programs for every module the project's
# configuration enables (those of the command's key files too), built
# from the fetched source against the project's static NO_CRT mbed TLS and run
# as one CTest entry each (under the emulator in a cross build). They show the
# dependency build itself works on the target ABI.
if(NOT DEVCRYPT_MBEDTLS_SOURCE_DIR)
    return()
endif()

set(_mt "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/tests")
set(_suites_out "${CMAKE_CURRENT_BINARY_DIR}/mbedtls_suites")
file(MAKE_DIRECTORY "${_suites_out}")

file(GLOB _mt_support "${_mt}/src/*.c" "${_mt}/src/drivers/*.c")
add_library(mbedtls_test_support OBJECT ${_mt_support})
target_include_directories(mbedtls_test_support PRIVATE "${_mt}/include"
    ${DEVCRYPT_MBEDTLS_INCLUDE_DIRS} "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/library")
target_compile_definitions(mbedtls_test_support PRIVATE _POSIX_C_SOURCE=200809L)
target_compile_options(mbedtls_test_support PRIVATE -w)

# suite function file : data file
set(_suite_list
    aes:aes.cbc aes:aes.ecb aes:aes.rest
    gcm:gcm.aes128_en gcm:gcm.aes128_de gcm:gcm.misc
    rsa:rsa
    bignum:bignum.misc bignum:bignum.generated
    ctr_drbg:ctr_drbg entropy:entropy base64:base64
    cipher:cipher.aes cipher:cipher.gcm cipher:cipher.padding cipher:cipher.misc
    md:md shax:shax oid:oid pkcs1_v15:pkcs1_v15
    pk:pk pkparse:pkparse pkwrite:pkwrite pem:pem asn1parse:asn1parse asn1write:asn1write)

foreach(_pair IN LISTS _suite_list)
    string(REPLACE ":" ";" _pair "${_pair}")
    list(GET _pair 0 _fn)
    list(GET _pair 1 _data)
    set(_c "${_suites_out}/test_suite_${_data}.c")
    add_custom_command(
        OUTPUT "${_c}" "${_suites_out}/test_suite_${_data}.datax"
        COMMAND ${Python3_EXECUTABLE} "${_mt}/scripts/generate_test_code.py"
            -f "${_mt}/suites/test_suite_${_fn}.function"
            -d "${_mt}/suites/test_suite_${_data}.data"
            -t "${_mt}/suites/main_test.function"
            -p "${_mt}/suites/host_test.function"
            -s "${_mt}/suites"
            --helpers-file "${_mt}/suites/helpers.function"
            -o "${_suites_out}"
        DEPENDS "${_mt}/suites/test_suite_${_fn}.function" "${_mt}/suites/test_suite_${_data}.data"
        VERBATIM)
    string(REPLACE "." "_" _target "mbedtls_suite_${_data}")
    add_executable(${_target} "${_c}" $<TARGET_OBJECTS:mbedtls_test_support>)
    target_include_directories(${_target} PRIVATE "${_mt}/include" "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/library")
    target_compile_definitions(${_target} PRIVATE _POSIX_C_SOURCE=200809L)
    target_compile_options(${_target} PRIVATE -w)
    target_link_libraries(${_target} PRIVATE devcrypt_mbedtls devcrypt_mbedx509 devcrypt_mbedcrypto)
    add_test(NAME mbedtls.${_data}
        COMMAND ${_target} "${_suites_out}/test_suite_${_data}.datax"
        WORKING_DIRECTORY "${_mt}")
    set_tests_properties(mbedtls.${_data} PROPERTIES TIMEOUT 900)
endforeach()
