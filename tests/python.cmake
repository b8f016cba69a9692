# SPDX-License-Identifier: Apache-2.0

# The Python package (python/) installed into a venv over Debian's
# /usr/bin/python3 and tested against this build's library and command. Host
# builds without a sanitizer or valgrind only: the library is loaded into
# the interpreter through ctypes. pytest's status 5 (no tests) fails too.
if(TARGET devcrypt_cli AND NOT CMAKE_CROSSCOMPILING AND NOT DEVCRYPT_SANITIZE AND NOT DEVCRYPT_TSAN
   AND NOT DEVCRYPT_VALGRIND AND DEVCRYPT_TEST_WHOLE)
    add_test(NAME python_package
        COMMAND ${PROJECT_SOURCE_DIR}/python/run-tests ${CMAKE_CURRENT_BINARY_DIR}/python_package)
    set_tests_properties(python_package PROPERTIES
        ENVIRONMENT "DEVCRYPT_LIB=$<TARGET_FILE:devcrypt>;DEVCRYPT_TOOL=$<TARGET_FILE:devcrypt_cli>;DEVCRYPT_DOCS=${PROJECT_SOURCE_DIR}/docs;DEVCRYPT_VERSION=${PROJECT_VERSION}"
        TIMEOUT 600 LABELS python)
endif()
