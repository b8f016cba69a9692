# The NO_CRT probe that guards configuration tells the two kinds of build
# apart: it succeeds against the project's libmbedcrypto and fails against a
# default (CRT) build of the same source, compiled here from the pristine tree.
add_executable(nocrt_probe_ours ${PROJECT_SOURCE_DIR}/cmake/nocrt_check.c)
target_link_libraries(nocrt_probe_ours PRIVATE devcrypt::mbedcrypto)
add_test(NAME nocrt_probe.accepts_project_build COMMAND nocrt_probe_ours)
set_tests_properties(nocrt_probe.accepts_project_build PROPERTIES
    PASS_REGULAR_EXPRESSION "private operation on an N, E, D key: ok")

if(DEVCRYPT_MBEDTLS_SOURCE_DIR)
    file(READ "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/library/CMakeLists.txt" _lib_cmake)
    string(REGEX MATCH "set\\(src_crypto([^)]*)\\)" _m "${_lib_cmake}")
    string(REGEX MATCHALL "[a-z0-9_]+\\.c" _crypto_files "${CMAKE_MATCH_1}")
    list(TRANSFORM _crypto_files PREPEND "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/library/")
    add_executable(nocrt_probe_crt ${PROJECT_SOURCE_DIR}/cmake/nocrt_check.c ${_crypto_files})
    # Pristine headers only: the default configuration, CRT private operation.
    target_include_directories(nocrt_probe_crt BEFORE PRIVATE
        "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/include" "${DEVCRYPT_MBEDTLS_SOURCE_DIR}/library")
    target_compile_options(nocrt_probe_crt PRIVATE -w)
    add_test(NAME nocrt_probe.rejects_crt_build COMMAND nocrt_probe_crt)
    set_tests_properties(nocrt_probe.rejects_crt_build PROPERTIES
        PASS_REGULAR_EXPRESSION "private operation on an N, E, D key: refused")
endif()
