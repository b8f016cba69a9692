# SPDX-License-Identifier: Apache-2.0

# The fuzz harnesses and their seed corpora.
#
# devcrypt_fuzz_harnesses(ENGINE ON) builds one libFuzzer program per harness,
# fuzz_<name> (clang, with the build's sanitizers); ENGINE OFF builds
# fuzz_replay_<name>, the same harness with a small main() that replays the
# seed corpus, and registers it with ctest as fuzz_replay.<name> (so gcc and
# armhf builds run every harness over its corpus). The corpora are generated
# at build time from the published vectors into ${CMAKE_BINARY_DIR}/fuzz-corpus.
include_guard(GLOBAL)

set(DEVCRYPT_FUZZ_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(DEVCRYPT_FUZZ_HARNESSES
    b64_decode hex_text cbc_decrypt rsa_decrypt gcm_decrypt b64_roundtrip writers key_file
    b64_stream cbc_file gcm_file)
# The harnesses of what the devcrypt command reads, built from its core
# (tools/CMakeLists.txt).
set(DEVCRYPT_FUZZ_TOOL_HARNESSES key_file b64_stream cbc_file gcm_file)
set(DEVCRYPT_FUZZ_CORPUS "${CMAKE_BINARY_DIR}/fuzz-corpus")
# Debian's python3 carries python3-cryptography, which the generator needs.
set(DEVCRYPT_FUZZ_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with the cryptography module")

function(devcrypt_fuzz_harnesses)
    cmake_parse_arguments(F "" "ENGINE" "" ${ARGN})
    # The vectors come from the fetched mbed TLS source (the cache entry is
    # visible from the fuzz project too; the directory variable only inside).
    set(_mt "${DEVCRYPT_MBEDTLS_SOURCE_DIR}")
    if(NOT _mt)
        set(_mt "${DEVCRYPT_MBEDTLS_SOURCE}")
    endif()
    if(NOT TARGET devcrypt_fuzz_corpus)
        add_custom_command(
            OUTPUT "${DEVCRYPT_FUZZ_CORPUS}/stamp"
            COMMAND ${CMAKE_COMMAND} -E rm -rf "${DEVCRYPT_FUZZ_CORPUS}"
            COMMAND ${DEVCRYPT_FUZZ_PYTHON} "${DEVCRYPT_FUZZ_DIR}/make_corpus.py"
                --out "${DEVCRYPT_FUZZ_CORPUS}"
                --mbedtls "${_mt}"
                --mod "${RSA_FALLBACK_MOD}" --pri "${RSA_FALLBACK_PRI}"
            DEPENDS "${DEVCRYPT_FUZZ_DIR}/make_corpus.py"
            COMMENT "Generating the fuzz seed corpora"
            VERBATIM)
        add_custom_target(devcrypt_fuzz_corpus ALL DEPENDS "${DEVCRYPT_FUZZ_CORPUS}/stamp")
    endif()
    foreach(h IN LISTS DEVCRYPT_FUZZ_HARNESSES)
        if(F_ENGINE)
            set(t fuzz_${h})
            add_executable(${t} "${DEVCRYPT_FUZZ_DIR}/fuzz_${h}.cpp")
            target_link_options(${t} PRIVATE -fsanitize=fuzzer)
        else()
            set(t fuzz_replay_${h})
            add_executable(${t} "${DEVCRYPT_FUZZ_DIR}/fuzz_${h}.cpp"
                                "${DEVCRYPT_FUZZ_DIR}/replay_main.cpp")
            add_test(NAME fuzz_replay.${h}
                COMMAND ${t} "${DEVCRYPT_FUZZ_CORPUS}/${h}")
            set_tests_properties(fuzz_replay.${h} PROPERTIES
                TIMEOUT 600
                ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}")
        endif()
        target_link_libraries(${t} PRIVATE devcrypt devcrypt::mbedcrypto)
        if(h IN_LIST DEVCRYPT_FUZZ_TOOL_HARNESSES)
            target_link_libraries(${t} PRIVATE devcrypt_tool_core)
        endif()
        target_include_directories(${t} PRIVATE "${DEVCRYPT_FUZZ_DIR}" "${CMAKE_BINARY_DIR}/generated")
        target_compile_options(${t} PRIVATE ${DEVCRYPT_WARNINGS})
        target_compile_features(${t} PRIVATE cxx_std_20)
        add_dependencies(${t} devcrypt_fuzz_corpus)
    endforeach()
endfunction()
