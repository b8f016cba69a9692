# SPDX-License-Identifier: Apache-2.0

# Base64 next to OpenSSL, the file writers next to one raw CBC pass + encode
# + write, and a one-shot writer run for heap profiling (massif, heaptrack).
devcrypt_bench(bench_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_files.cpp LIBS OpenSSL::Crypto)
devcrypt_bench(files_heap_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/files_heap_probe.cpp)
