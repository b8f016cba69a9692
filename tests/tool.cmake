# SPDX-License-Identifier: Apache-2.0

# End-to-end tests of the devcrypt command: the built tool runs as a process
# (through the emulator in a cross build), beside openssl and Python's
# cryptography as peers.

# devcrypt_store_double(NAME): a store library built from tool/NAME.c under
# the stand-in's file name, in a directory of its own, for the tests to put
# first on the command's library path.
function(devcrypt_store_double name)
    add_library(${name} SHARED ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tool/${name}.c)
    set_target_properties(${name} PROPERTIES
        OUTPUT_NAME data_management
        SOVERSION 1
        C_VISIBILITY_PRESET hidden
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
endfunction()

if(TARGET devcrypt_cli)
    devcrypt_gtest(test_tool_e2e SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_files.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_rsa.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_gcm.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_output.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_store.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_cli.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_text.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_keys.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_limits.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_hints.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_import.cpp)
    # A device store other than the stand-in: one fixed pair, writes refused
    # and logged. The tool finds it first through LD_LIBRARY_PATH.
    devcrypt_store_double(fixed_store)
    # The stand-in with a failing write or another writer's texts (see
    # failing_store.c), found first the same way; it loads the stand-in by
    # its path.
    devcrypt_store_double(failing_store)
    target_compile_definitions(failing_store PRIVATE
        FAILING_STORE_STAND_IN="$<TARGET_FILE:data_management>")
    target_link_libraries(failing_store PRIVATE ${CMAKE_DL_LIBS})
    # Preloaded into the command to count copies of a secret left in its
    # stack at exit; built so that it leaves none of its own.
    add_library(stack_scan SHARED ${CMAKE_CURRENT_LIST_DIR}/tool/stack_scan.c)
    target_compile_options(stack_scan PRIVATE ${DEVCRYPT_WARNINGS} -O1 -fno-tree-vectorize
                           -fno-builtin)
    target_link_options(stack_scan PRIVATE "LINKER:-z,now")
    add_dependencies(test_tool_e2e devcrypt_cli fixed_store failing_store stack_scan)
    # The emulator of a cross build (not the valgrind wrapper of the host).
    set(_tool_emulator "")
    set(_tool_sign 1)
    if(CMAKE_CROSSCOMPILING)
        list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _tool_emulator)
        set(_tool_sign 0)
    endif()
    set(_tool_test_defs
        DEVCRYPT_TOOL_PATH="$<TARGET_FILE:devcrypt_cli>"
        DEVCRYPT_TOOL_EMULATOR="${_tool_emulator}"
        DEVCRYPT_TOOL_HAS_SIGN=${_tool_sign}
        DEVCRYPT_TOOL_PEER="${CMAKE_CURRENT_LIST_DIR}/tool/peer.py"
        DEVCRYPT_TOOL_FIXED_STORE_DIR="$<TARGET_FILE_DIR:fixed_store>"
        DEVCRYPT_TOOL_FAILING_STORE_DIR="$<TARGET_FILE_DIR:failing_store>"
        DEVCRYPT_TOOL_STACK_SCAN="$<TARGET_FILE:stack_scan>"
        DEVCRYPT_TOOL_MANPAGE="${PROJECT_BINARY_DIR}/tools/devcrypt.1"
        DEVCRYPT_TOOL_README="${PROJECT_SOURCE_DIR}/README.md")
    target_compile_definitions(test_tool_e2e PRIVATE ${_tool_test_defs})

    # The outputs and the store stand-in's writes against another user who
    # swaps names while they run, and other users' links as directory
    # components: loops, as root with nobody as the other user; and store
    # import ended by signals at random moments. All bounded
    # (about 200 runs, 120 s at most each; DEVCRYPT_RACE_RUNS=N for a full
    # measure). The release preset builds them; they run once, not whole.
    option(DEVCRYPT_TEST_RACES "Build the write race loops (release stage)" OFF)
    if(DEVCRYPT_TEST_RACES)
        add_executable(test_write_races
            ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_races.cpp
            ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_import_signals.cpp
            ${CMAKE_CURRENT_LIST_DIR}/platform/test_store_races.cpp)
        target_link_libraries(test_write_races PRIVATE data_management devcrypt
                              devcrypt_testsupport GTest::gtest_main)
        target_compile_options(test_write_races PRIVATE ${DEVCRYPT_WARNINGS})
        target_include_directories(test_write_races PRIVATE ${PROJECT_SOURCE_DIR}/src
                                   ${CMAKE_BINARY_DIR}/generated ${CMAKE_CURRENT_LIST_DIR}/tool)
        target_compile_definitions(test_write_races PRIVATE ${_tool_test_defs})
        add_dependencies(test_write_races devcrypt_cli)
        gtest_discover_tests(test_write_races
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 60
            PROPERTIES ENVIRONMENT "${DEVCRYPT_TEST_ENV}" TIMEOUT 300 LABELS race)
    endif()

    # The manual page renders without a warning from man or groff.
    find_program(DEVCRYPT_MAN man)
    if(DEVCRYPT_MAN)
        add_test(NAME tool_manpage_renders
            COMMAND sh -c "out=$(MANWIDTH=80 \"$0\" --warnings -E UTF-8 -l \"$1\" 2>&1 >/dev/null) && [ -z \"$out\" ] || { echo \"$out\"; exit 1; }"
                    ${DEVCRYPT_MAN} ${PROJECT_BINARY_DIR}/tools/devcrypt.1)
    else()
        message(WARNING "man not found: the manual page is not checked (install man-db)")
    endif()
endif()

# Files over 2 GiB on the 32-bit target: the tool reads a sparse input of
# 2 GiB and 4 KiB and writes its encryption, checked past the 2 GiB offset.
if(TARGET devcrypt_cli AND CMAKE_CROSSCOMPILING AND CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_test(NAME tool_large_file
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/tool/large_file.py
            ${CMAKE_CURRENT_BINARY_DIR}/tmp/large_file
            2B7E151628AED2A6ABF7158809CF4F3C 000102030405060708090A0B0C0D0E0F
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:devcrypt_cli>)
    set_tests_properties(tool_large_file PROPERTIES TIMEOUT 900 LABELS large_file RUN_SERIAL ON)
endif()
