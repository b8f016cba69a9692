# SPDX-License-Identifier: Apache-2.0

# The interface of libdevcrypt.so: the dynamic symbols it defines are exactly
# the export list (no mbed TLS name among them), the bundled mbed TLS is
# inside it rather than a library it needs, and devcrypt.h declares nothing
# whose size depends on 64-bit file offsets.
if(DEVCRYPT_SYSTEM_MBEDTLS)
    set(_forbid_needed "")
else()
    set(_forbid_needed "^libmbed")
endif()
add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
        -DNM=${CMAKE_NM}
        -DREADELF=${CMAKE_READELF}
        -DFORBID_NEEDED=${_forbid_needed}
        -DLIB=$<TARGET_FILE:devcrypt>
        -DEXPECTED=${PROJECT_SOURCE_DIR}/src/exports.txt
        -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_exports.cmake)

list(JOIN DEVCRYPT_MBEDTLS_INCLUDE_DIRS "|" _header_includes)
set(_header_check ${CMAKE_COMMAND} -DCC=${CMAKE_C_COMPILER} "-DINCLUDES=${_header_includes}")
add_test(NAME public_header.no_file_offset_types
    COMMAND ${_header_check} -DHEADER=${PROJECT_SOURCE_DIR}/include/devcrypt.h
        -DOUT=${CMAKE_CURRENT_BINARY_DIR}/header_types_devcrypt
        -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_header_types.cmake)
# The check itself refuses a header that takes an off_t.
add_test(NAME public_header.check_refuses_off_t
    COMMAND ${_header_check} -DHEADER=${CMAKE_CURRENT_SOURCE_DIR}/scripts/offset_type_fixture.h
        -DOUT=${CMAKE_CURRENT_BINARY_DIR}/header_types_fixture
        -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_header_types.cmake)
set_tests_properties(public_header.check_refuses_off_t PROPERTIES
    PASS_REGULAR_EXPRESSION "types whose size depends on _FILE_OFFSET_BITS:.*off_t")

# The sizes a caller of devcrypt.h sees, the exported objects' among them
# checked against the library's (printed in the test's output).
add_library(devcrypt_abi_sizes OBJECT scripts/abi_sizes.c)
target_link_libraries(devcrypt_abi_sizes PRIVATE devcrypt)
# Sizes as the compiler lays the objects out, without sanitizer padding.
target_compile_options(devcrypt_abi_sizes PRIVATE -fno-common -fno-sanitize=all)
add_test(NAME public_header.object_sizes
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} "-DOBJ=$<TARGET_OBJECTS:devcrypt_abi_sizes>"
        -DLIB=$<TARGET_FILE:devcrypt>
        -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_abi_sizes.cmake)

# The bundled mbed TLS brings only the modules the library uses.
if(NOT DEVCRYPT_SYSTEM_MBEDTLS)
    add_test(NAME library_modules
        COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIB=$<TARGET_FILE:devcrypt>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_library_modules.cmake)
endif()

# The armhf library asks for nothing above Debian's armhf baseline (ARMv7-A,
# VFPv3-D16, no NEON), whatever the emulator accepts; the check itself
# refuses an object built for NEON.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    add_test(NAME armhf_baseline
        COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DLIB=$<TARGET_FILE:devcrypt>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_arm_baseline.cmake)
    add_library(devcrypt_neon_fixture SHARED scripts/neon_fixture.c)
    target_compile_options(devcrypt_neon_fixture PRIVATE -mfpu=neon)
    add_test(NAME armhf_baseline.check_refuses_neon
        COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF}
            -DLIB=$<TARGET_FILE:devcrypt_neon_fixture>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_arm_baseline.cmake)
    set_tests_properties(armhf_baseline.check_refuses_neon PROPERTIES
        PASS_REGULAR_EXPRESSION "Tag_Advanced_SIMD_arch")
endif()

# Reproducible builds: the library and the command name no path of the
# checkout, the build tree or the mbed TLS source; an aborting call names
# its file relative to the checkout. (Builds with debug information or
# sanitizers name their sources there: the Debian build maps those paths.)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT DEVCRYPT_SANITIZE AND NOT DEVCRYPT_TSAN
   AND NOT "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "(^| )-g")
    set(_no_build_paths ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_build_paths.cmake)
endif()
foreach(_target devcrypt devcrypt_cli)
    if(NOT TARGET ${_target} OR NOT _no_build_paths)
        continue()
    endif()
    if(NOT TARGET ${_target})
        continue()
    endif()
    set(_names "")
    if(_target STREQUAL "devcrypt")
        set(_names "src/base64.cpp")
    endif()
    add_test(NAME no_build_paths.${_target}
        COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${_target}>
            "-DPATHS=${PROJECT_SOURCE_DIR}|${CMAKE_BINARY_DIR}|${DEVCRYPT_MBEDTLS_SOURCE_DIR}|${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}"
            -DNAMES=${_names}
            -P ${_no_build_paths})
endforeach()
