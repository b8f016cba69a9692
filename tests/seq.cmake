# SPDX-License-Identifier: Apache-2.0

# Request sequence numbers. seq_probe is a small program linked against the
# library that the tests run in a private mount namespace, with something
# else in the place of /dev/urandom (under the emulator in a cross build).
add_executable(seq_probe ${CMAKE_CURRENT_LIST_DIR}/support/seq_probe.cpp)
target_link_libraries(seq_probe PRIVATE devcrypt)
target_compile_options(seq_probe PRIVATE ${DEVCRYPT_WARNINGS})

devcrypt_gtest(test_seq SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_seq.cpp)
add_dependencies(test_seq seq_probe)
# The emulator of a cross build (not the valgrind wrapper of the host).
set(_seq_emulator "")
if(CMAKE_CROSSCOMPILING)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _seq_emulator)
endif()
target_compile_definitions(test_seq PRIVATE
    DEVCRYPT_SEQ_PROBE="$<TARGET_FILE:seq_probe>"
    DEVCRYPT_SEQ_EMULATOR="${_seq_emulator}")
