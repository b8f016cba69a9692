# End-to-end tests of the devcrypt command: the built tool runs as a process
# (through the emulator in a cross build), beside openssl and Python's
# cryptography as peers.
if(TARGET devcrypt_cli)
    devcrypt_gtest(test_tool_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool/test_tool_e2e.cpp)
    add_dependencies(test_tool_e2e devcrypt_cli)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _tool_emulator)
    if(CMAKE_CROSSCOMPILING)
        set(_tool_sign 0)
    else()
        set(_tool_sign 1)
    endif()
    target_compile_definitions(test_tool_e2e PRIVATE
        DEVCRYPT_TOOL_PATH="$<TARGET_FILE:devcrypt_cli>"
        DEVCRYPT_TOOL_EMULATOR="${_tool_emulator}"
        DEVCRYPT_TOOL_HAS_SIGN=${_tool_sign}
        DEVCRYPT_TOOL_PEER="${CMAKE_CURRENT_LIST_DIR}/tool/peer.py"
        DEVCRYPT_TOOL_MANPAGE="${PROJECT_SOURCE_DIR}/tools/devcrypt.1.in")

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
