# SPDX-License-Identifier: Apache-2.0

# AES-128-GCM short forms next to mbedtls_gcm_crypt_and_tag / _auth_decrypt on
# one reused context (16 KiB and 1 MiB), and one sequence-number draw next to
# one getrandom system call.
devcrypt_bench(bench_gcm SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_gcm.cpp)
