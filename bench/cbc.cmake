# SPDX-License-Identifier: Apache-2.0

# AES-128-CBC operations on 1 MiB next to a raw pass of the crypto library.
devcrypt_bench(bench_cbc SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_cbc.cpp LIBS OpenSSL::Crypto)
