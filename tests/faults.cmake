# SPDX-License-Identifier: Apache-2.0

# Robustness: every fuzz harness replayed over its seed corpus (no fuzzing
# engine needed, so gcc and armhf builds run them), heap allocations failing
# in turn under every function that allocates, and I/O and platform faults.
include(${PROJECT_SOURCE_DIR}/fuzz/harnesses.cmake)
devcrypt_fuzz_harnesses(ENGINE OFF)

set(_faults ${CMAKE_CURRENT_LIST_DIR}/faults)

# The allocation injector and the in-memory store are definitions in the test
# program itself, which interpose malloc & co. and the platform store for
# every library the program loads; the program exports them (-rdynamic).
devcrypt_gtest(test_alloc_faults SOURCES
    ${_faults}/test_alloc_faults.cpp ${_faults}/alloc_fault.cpp LIBS ${DEVCRYPT_FAKESTORE})
devcrypt_gtest(test_io_faults SOURCES ${_faults}/test_io_faults.cpp LIBS ${DEVCRYPT_FAKESTORE})
set_target_properties(test_alloc_faults test_io_faults PROPERTIES ENABLE_EXPORTS ON)
target_link_libraries(test_alloc_faults PRIVATE ${CMAKE_DL_LIBS})

# The build's own mbed TLS (the program's copy) under the same injector: its
# exponentiation and RSA calls, and the stored pair's round trip.
devcrypt_gtest(test_mbedtls_faults SOURCES
    ${_faults}/test_mbedtls_faults.cpp ${_faults}/alloc_fault.cpp LIBS devcrypt_pair_rule ${CMAKE_DL_LIBS})
set_target_properties(test_mbedtls_faults PROPERTIES ENABLE_EXPORTS ON)

# The managed pair on the file-backed store across processes: writers killed
# at each store write (the program interposes the store's write and the C
# library's rename), processes starting at once on a fresh store, and freed
# memory after a read (the allocation injector, watching frees).
devcrypt_gtest(test_store_processes SOURCES
    ${_faults}/test_store_processes.cpp ${_faults}/alloc_fault.cpp
    LIBS data_management ${CMAKE_DL_LIBS})
set_target_properties(test_store_processes PROPERTIES ENABLE_EXPORTS ON)

# The command's secret strings, watched as they grow and are freed.
devcrypt_gtest(test_secret_strings SOURCES
    ${_faults}/test_secret_strings.cpp ${_faults}/alloc_fault.cpp
    LIBS devcrypt_tool_core ${CMAKE_DL_LIBS})
set_target_properties(test_secret_strings PROPERTIES ENABLE_EXPORTS ON)

# clang links its sanitizer runtime, which owns malloc, statically into the
# program unless -shared-libsan is given: the injector cannot sit there.
if(DEVCRYPT_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"
   AND NOT CMAKE_EXE_LINKER_FLAGS MATCHES "shared-libsan")
    target_compile_definitions(test_alloc_faults test_store_processes test_mbedtls_faults
                               test_secret_strings
                               PRIVATE DCFAULT_UNAVAILABLE)
endif()

# The soak: several processes on one file-backed store, killed at random and
# with allocations failing, for DEVCRYPT_SOAK_SECONDS. One run of 60 seconds
# under the label "soak", in the host Release build only (the release
# stage); the other test presets exclude the label.
if(NOT CMAKE_CROSSCOMPILING AND NOT DEVCRYPT_SANITIZE AND NOT DEVCRYPT_VALGRIND
   AND CMAKE_BUILD_TYPE STREQUAL "Release")
    add_executable(test_store_soak ${_faults}/test_store_soak.cpp ${_faults}/alloc_fault.cpp)
    target_link_libraries(test_store_soak PRIVATE data_management devcrypt_testsupport
        GTest::gtest_main ${CMAKE_DL_LIBS})
    target_compile_options(test_store_soak PRIVATE ${DEVCRYPT_WARNINGS})
    target_include_directories(test_store_soak PRIVATE ${PROJECT_SOURCE_DIR}/src
        ${CMAKE_BINARY_DIR}/generated)
    set_target_properties(test_store_soak PROPERTIES ENABLE_EXPORTS ON)
    add_test(NAME store_soak COMMAND test_store_soak)
    set_tests_properties(store_soak PROPERTIES
        ENVIRONMENT "${DEVCRYPT_TEST_ENV};DEVCRYPT_SOAK_SECONDS=60" TIMEOUT 300 LABELS soak)
endif()
