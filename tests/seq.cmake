# Request sequence numbers. seq_probe is a small program linked against the
# library that the tests run in a private mount namespace, with something
# else in the place of /dev/urandom (under the emulator in a cross build).
add_executable(seq_probe ${CMAKE_CURRENT_SOURCE_DIR}/seq_probe.cpp)
target_link_libraries(seq_probe PRIVATE devcrypt)
target_compile_options(seq_probe PRIVATE ${DEVCRYPT_WARNINGS})

devcrypt_gtest(seq_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/seq_test.cpp)
add_dependencies(seq_test seq_probe)
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _seq_emulator)
target_compile_definitions(seq_test PRIVATE
    DEVCRYPT_SEQ_PROBE="$<TARGET_FILE:seq_probe>"
    DEVCRYPT_SEQ_EMULATOR="${_seq_emulator}")
