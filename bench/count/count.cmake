# SPDX-License-Identifier: Apache-2.0

# The counted cases (bench/count/cases.h), on every architecture: the
# library and raw mbed TLS (cases_devcrypt), OpenSSL's libcrypto
# (cases_openssl) and Debian's stock libmbedcrypto (cases_stock_mbedtls).
# bench/run counts their instructions: under callgrind on the host, under
# qemu-arm with the plugin of bench/qemu-plugin in the armhf build.
#
# The peers the machine does not install (OpenSSL for armhf, the stock
# libmbedcrypto) come from scripts/fetch-bench-libs, which scripts/bootstrap
# runs, unpacked in the source cache; without them the build stops.
if(CMAKE_CROSSCOMPILING)
    set(_bench_arch armhf)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _bench_arch
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(DEVCRYPT_BENCH_LIBS "${DEVCRYPT_SOURCE_CACHE}/bench-libs/${_bench_arch}" CACHE PATH
    "Unpacked peer libraries for the counted cases (scripts/fetch-bench-libs)")

# devcrypt_bench_peer(<target> <library file name> [<include subdirectory>...]):
# an imported library of the unpacked tree, with its usr/include (and the
# subdirectories named) as include directories.
function(devcrypt_bench_peer target file)
    file(GLOB _found "${DEVCRYPT_BENCH_LIBS}/usr/lib/*/${file}")
    if(NOT _found)
        message(FATAL_ERROR "No ${file} in ${DEVCRYPT_BENCH_LIBS}: run scripts/fetch-bench-libs "
                            "(scripts/bootstrap runs it)")
    endif()
    list(GET _found 0 _lib)
    get_filename_component(_dir "${_lib}" DIRECTORY)
    set(_inc "${DEVCRYPT_BENCH_LIBS}/usr/include")
    foreach(_i IN LISTS ARGN)
        list(APPEND _inc "${DEVCRYPT_BENCH_LIBS}/usr/include/${_i}")
    endforeach()
    add_library(${target} SHARED IMPORTED)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${_lib}"
        INTERFACE_INCLUDE_DIRECTORIES "${_inc}")
    set(${target}_DIR "${_dir}" PARENT_SCOPE)
endfunction()

set(_count ${CMAKE_CURRENT_LIST_DIR})
add_executable(cases_devcrypt ${_count}/cases_devcrypt.cpp)
target_link_libraries(cases_devcrypt PRIVATE devcrypt devcrypt::mbedcrypto data_management)
target_include_directories(cases_devcrypt PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(cases_devcrypt PRIVATE ${DEVCRYPT_WARNINGS})

add_executable(cases_openssl ${_count}/cases_openssl.cpp)
target_compile_options(cases_openssl PRIVATE ${DEVCRYPT_WARNINGS})
if(CMAKE_CROSSCOMPILING)
    devcrypt_bench_peer(devcrypt_bench_libcrypto libcrypto.so.3 arm-linux-gnueabihf)
    target_link_libraries(cases_openssl PRIVATE devcrypt_bench_libcrypto)
    set_target_properties(cases_openssl PROPERTIES BUILD_RPATH "${devcrypt_bench_libcrypto_DIR}")
else()
    find_package(OpenSSL REQUIRED COMPONENTS Crypto)
    target_link_libraries(cases_openssl PRIVATE OpenSSL::Crypto)
endif()

devcrypt_bench_peer(devcrypt_bench_stock_mbedcrypto libmbedcrypto.so.7)
add_executable(cases_stock_mbedtls ${_count}/cases_stock_mbedtls.cpp)
target_link_libraries(cases_stock_mbedtls PRIVATE devcrypt_bench_stock_mbedcrypto)
target_compile_options(cases_stock_mbedtls PRIVATE ${DEVCRYPT_WARNINGS})
set_target_properties(cases_stock_mbedtls PROPERTIES
    BUILD_RPATH "${devcrypt_bench_stock_mbedcrypto_DIR}")
