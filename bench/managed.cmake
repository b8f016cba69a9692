# SPDX-License-Identifier: Apache-2.0

# The managed pair's public key with a stored pair, on the file-backed store,
# next to the three store reads it is built on.
devcrypt_bench(managed_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/managed_bench.cpp LIBS data_management)
