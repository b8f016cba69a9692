# The dynamic symbols that libdevcrypt.so defines are exactly the export list.
add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
        -DNM=${CMAKE_NM}
        -DLIB=$<TARGET_FILE:devcrypt>
        -DEXPECTED=${PROJECT_SOURCE_DIR}/src/exports.txt
        -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_exports.cmake)
