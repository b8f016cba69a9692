# End-to-end tests of the devcrypt command: the built tool runs as a process
# (through the emulator in a cross build), beside openssl and Python's
# cryptography as peers.
if(TARGET devcrypt_cli)
    devcrypt_gtest(tool_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool/tool_e2e_test.cpp)
    add_dependencies(tool_e2e_test devcrypt_cli)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _tool_emulator)
    if(CMAKE_CROSSCOMPILING)
        set(_tool_sign 0)
    else()
        set(_tool_sign 1)
    endif()
    target_compile_definitions(tool_e2e_test PRIVATE
        DEVCRYPT_TOOL_PATH="$<TARGET_FILE:devcrypt_cli>"
        DEVCRYPT_TOOL_EMULATOR="${_tool_emulator}"
        DEVCRYPT_TOOL_HAS_SIGN=${_tool_sign}
        DEVCRYPT_TOOL_PEER="${CMAKE_CURRENT_LIST_DIR}/tool/peer.py")
endif()
