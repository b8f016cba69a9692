# SPDX-License-Identifier: Apache-2.0

# First use of the library on several threads at once, each case in a fresh
# process, and the all-at-once case again in a row of fresh processes. They
# carry the label "concurrency", which the ThreadSanitizer build runs.
find_package(Threads REQUIRED)
add_executable(test_first_use ${CMAKE_CURRENT_LIST_DIR}/faults/test_first_use.cpp)
target_link_libraries(test_first_use PRIVATE devcrypt_testsupport GTest::gtest_main Threads::Threads)
target_compile_options(test_first_use PRIVATE ${DEVCRYPT_WARNINGS})
gtest_discover_tests(test_first_use
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
        ENVIRONMENT "${DEVCRYPT_TEST_ENV}"
        LABELS concurrency
        TIMEOUT 600)
devcrypt_whole_test(test_first_use)

# The shared generator in forked children, and children forked while other
# threads draw from it.
devcrypt_gtest(test_rsa_fork SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_rsa_fork.cpp LABEL concurrency)
