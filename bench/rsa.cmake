# SPDX-License-Identifier: Apache-2.0

# Block-wise RSA against the bare mbed TLS calls on the same context.
devcrypt_bench(bench_rsa SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_rsa.cpp)
