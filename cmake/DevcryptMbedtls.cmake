# SPDX-License-Identifier: Apache-2.0

# The mbed TLS crypto library that libdevcrypt uses.
#
# Bundled (default): mbed TLS 2.28.3 from the source tree that
# scripts/fetch-mbedtls fetched, checked and cached (scripts/bootstrap runs
# it), copied into the build tree with the patches of patches/mbedtls applied
# (the cache is never written), built as part of this build by its own CMake,
# as static PIC archives,
# with the project's config.h (config/mbedtls_config.h): the modules the
# library and the command use, MBEDTLS_RSA_NO_CRT (the private operation on
# keys given as N, E, D), MBEDTLS_AES_ROM_TABLES (constant AES tables: no
# lazy set-up on first use, no RAM on the device) and
# MBEDTLS_AES_FEWER_TABLES (one table per direction: 8 KiB less). It is
# compiled with a section per function and per object, among the flags set
# below. libmbedcrypto is linked into libdevcrypt.so, whose version script
# keeps its symbols local: the library always calls its own copy, and a
# program's own mbed TLS, of any build, stays the program's.
#
# DEVCRYPT_SYSTEM_MBEDTLS=ON: the platform's shared mbed TLS 2.x
# (MBEDTLS_ROOT, or the compiler's search path), which a configure-time probe
# must find to be a NO_CRT build. libdevcrypt then binds to it at load time,
# so it must be the only mbed TLS in the process.
#
# Defines devcrypt::mbedcrypto (what the library links; programs of this build
# that call mbed TLS themselves link it too), DEVCRYPT_MBEDTLS_INCLUDE_DIRS,
# and for the bundled build DEVCRYPT_MBEDTLS_SOURCE_DIR (the pristine source,
# for its test vectors and suites), DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR (the
# patched copy that is compiled, whose headers are used and installed) and
# DEVCRYPT_MBEDTLS_CONFIG_DIR (the directory holding the project's
# mbedtls/config.h).

# The source cache the fetch scripts fill (scripts/fetch-mbedtls,
# scripts/fetch-bench-libs), as they name it.
if(DEFINED ENV{DEVCRYPT_CACHE} AND NOT "$ENV{DEVCRYPT_CACHE}" STREQUAL "")
    set(DEVCRYPT_SOURCE_CACHE "$ENV{DEVCRYPT_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(DEVCRYPT_SOURCE_CACHE "$ENV{XDG_CACHE_HOME}/devcrypt")
else()
    set(DEVCRYPT_SOURCE_CACHE "$ENV{HOME}/.cache/devcrypt")
endif()

option(DEVCRYPT_SYSTEM_MBEDTLS "Use the platform's shared mbed TLS 2.x instead of the bundled one" OFF)
set(MBEDTLS_ROOT "" CACHE PATH "Prefix of the platform's mbed TLS (DEVCRYPT_SYSTEM_MBEDTLS)")

if(DEVCRYPT_SYSTEM_MBEDTLS)
    # A new MBEDTLS_ROOT is searched anew.
    if(NOT "${MBEDTLS_ROOT}" STREQUAL "${_DEVCRYPT_MBEDTLS_ROOT_SEARCHED}")
        unset(DEVCRYPT_MBEDTLS_INCLUDE_DIR CACHE)
        unset(DEVCRYPT_MBEDCRYPTO_LIBRARY CACHE)
        set(_DEVCRYPT_MBEDTLS_ROOT_SEARCHED "${MBEDTLS_ROOT}" CACHE INTERNAL "")
    endif()
    if(MBEDTLS_ROOT)
        set(_mbedtls_hints HINTS "${MBEDTLS_ROOT}" NO_DEFAULT_PATH)
    endif()
    find_path(DEVCRYPT_MBEDTLS_INCLUDE_DIR mbedtls/rsa.h ${_mbedtls_hints} PATH_SUFFIXES include)
    find_library(DEVCRYPT_MBEDCRYPTO_LIBRARY mbedcrypto ${_mbedtls_hints}
                 PATH_SUFFIXES lib lib64 lib/${CMAKE_LIBRARY_ARCHITECTURE})
    if(NOT DEVCRYPT_MBEDTLS_INCLUDE_DIR OR NOT DEVCRYPT_MBEDCRYPTO_LIBRARY)
        message(FATAL_ERROR "DEVCRYPT_SYSTEM_MBEDTLS: no mbed TLS headers or libmbedcrypto found "
                            "(set MBEDTLS_ROOT to the prefix)")
    endif()
    file(STRINGS "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}/mbedtls/version.h" _ver
         REGEX "#define MBEDTLS_VERSION_MAJOR +[0-9]+")
    if(NOT _ver MATCHES "MBEDTLS_VERSION_MAJOR +2$")
        message(FATAL_ERROR "DEVCRYPT_SYSTEM_MBEDTLS: ${DEVCRYPT_MBEDTLS_INCLUDE_DIR} is not mbed TLS 2.x")
    endif()
    get_filename_component(_mbedcrypto_real "${DEVCRYPT_MBEDCRYPTO_LIBRARY}" REALPATH)
    get_filename_component(DEVCRYPT_MBEDCRYPTO_DIR "${_mbedcrypto_real}" DIRECTORY)
    add_library(devcrypt::mbedcrypto SHARED IMPORTED GLOBAL)
    set_target_properties(devcrypt::mbedcrypto PROPERTIES
        IMPORTED_LOCATION "${_mbedcrypto_real}"
        INTERFACE_INCLUDE_DIRECTORIES "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}")
    set(DEVCRYPT_MBEDTLS_INCLUDE_DIRS "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}")
    set(DEVCRYPT_MBEDTLS_SOURCE_DIR "")
    set(DEVCRYPT_MBEDTLS_CONFIG_DIR "")

    # The NO_CRT probe: compile, link and run (through the emulator when cross
    # compiling) a private operation on an N, E, D key with P = Q = 1.
    try_run(_nocrt_run _nocrt_compile
        "${CMAKE_BINARY_DIR}/_nocrt_check"
        "${PROJECT_SOURCE_DIR}/cmake/nocrt_check.c"
        CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${DEVCRYPT_MBEDTLS_INCLUDE_DIR}"
        LINK_LIBRARIES "${_mbedcrypto_real}"
        LINK_OPTIONS "-Wl,-rpath,${DEVCRYPT_MBEDCRYPTO_DIR}"
        COMPILE_OUTPUT_VARIABLE _nocrt_compile_out
        RUN_OUTPUT_VARIABLE _nocrt_run_out)
    if(NOT _nocrt_compile)
        message(FATAL_ERROR "The NO_CRT probe against ${_mbedcrypto_real} did not build:\n${_nocrt_compile_out}")
    endif()
    if(NOT _nocrt_run EQUAL 0)
        message(FATAL_ERROR
            "The mbed TLS in use (${_mbedcrypto_real}) is not a MBEDTLS_RSA_NO_CRT build: "
            "its private RSA operation refuses keys given as N, E, D with P = Q = 1, so "
            "libdevcrypt could not decrypt with any key loaded from key texts. "
            "Use the bundled build (DEVCRYPT_SYSTEM_MBEDTLS=OFF) or an mbed TLS 2.x "
            "configured with MBEDTLS_RSA_NO_CRT.\nProbe output: ${_nocrt_run_out}")
    endif()
    message(STATUS "mbed TLS NO_CRT probe: ${_nocrt_run_out}")
    return()
endif()

# ------------------------------------------------------------------ bundled

# The cached source tree; configure never fetches (no root, no network).
file(STRINGS "${PROJECT_SOURCE_DIR}/scripts/fetch-mbedtls" _pin REGEX "^(version|pinned_sha256)=")
string(REGEX REPLACE ".*version=([^;]*).*" "\\1" _mbedtls_version "${_pin}")
string(REGEX REPLACE ".*pinned_sha256=([0-9a-f]*).*" "\\1" _mbedtls_sha256 "${_pin}")
set(DEVCRYPT_MBEDTLS_SOURCE "${DEVCRYPT_SOURCE_CACHE}/mbedtls-${_mbedtls_version}" CACHE PATH
    "mbed TLS ${_mbedtls_version} source tree, as scripts/fetch-mbedtls unpacks it")
set(_stamp "${DEVCRYPT_MBEDTLS_SOURCE}/.devcrypt-source-sha256")
if(EXISTS "${_stamp}")
    file(STRINGS "${_stamp}" _have LIMIT_COUNT 1)
endif()
if(NOT EXISTS "${_stamp}" OR NOT _have STREQUAL _mbedtls_sha256)
    message(FATAL_ERROR "No checked mbed TLS ${_mbedtls_version} source in ${DEVCRYPT_MBEDTLS_SOURCE}: "
                        "run scripts/fetch-mbedtls (scripts/bootstrap runs it).")
endif()
set(DEVCRYPT_MBEDTLS_SOURCE_DIR "${DEVCRYPT_MBEDTLS_SOURCE}")

# The build compiles a copy of that source with the project's patches
# (patches/mbedtls/series, applied in order with patch -p1), kept in the
# build tree; the cached tree stays as fetched. The copy is made again when
# the source, the series or a patch changes (a stamp of their SHA-256s).
set(DEVCRYPT_MBEDTLS_PATCH_DIR "${PROJECT_SOURCE_DIR}/patches/mbedtls")
file(STRINGS "${DEVCRYPT_MBEDTLS_PATCH_DIR}/series" _series REGEX "^[^#]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DEVCRYPT_MBEDTLS_PATCH_DIR}/series")
set(_patch_stamp "${_mbedtls_sha256}")
foreach(_p IN LISTS _series)
    file(SHA256 "${DEVCRYPT_MBEDTLS_PATCH_DIR}/${_p}" _p_sha)
    string(APPEND _patch_stamp " ${_p}=${_p_sha}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DEVCRYPT_MBEDTLS_PATCH_DIR}/${_p}")
endforeach()
set(DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR "${CMAKE_BINARY_DIR}/mbedtls-${_mbedtls_version}-patched")
set(_patched_stamp "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/.devcrypt-patches")
set(_have_patched "")
if(EXISTS "${_patched_stamp}")
    file(READ "${_patched_stamp}" _have_patched)
endif()
if(NOT _have_patched STREQUAL _patch_stamp)
    find_program(DEVCRYPT_PATCH_PROGRAM patch REQUIRED)
    file(REMOVE_RECURSE "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}")
    # What mbed TLS's CMake reads for the libraries alone.
    foreach(_entry CMakeLists.txt LICENSE 3rdparty include library scripts)
        file(COPY "${DEVCRYPT_MBEDTLS_SOURCE}/${_entry}" DESTINATION "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}")
    endforeach()
    foreach(_p IN LISTS _series)
        execute_process(
            COMMAND "${DEVCRYPT_PATCH_PROGRAM}" -p1 --forward --batch --no-backup-if-mismatch
                    -i "${DEVCRYPT_MBEDTLS_PATCH_DIR}/${_p}"
            WORKING_DIRECTORY "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}"
            RESULT_VARIABLE _patch_rc OUTPUT_VARIABLE _patch_out ERROR_VARIABLE _patch_out)
        if(NOT _patch_rc EQUAL 0)
            message(FATAL_ERROR "patches/mbedtls/${_p} does not apply to mbed TLS ${_mbedtls_version}:\n${_patch_out}")
        endif()
    endforeach()
    # Copied files keep the source's times: a copy with a patch taken out
    # would look older than the objects built from it, so every file of a
    # new copy is dated now, and all of it is built again.
    file(GLOB_RECURSE _copied "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/*")
    file(TOUCH ${_copied})
    file(WRITE "${_patched_stamp}" "${_patch_stamp}")
endif()
list(LENGTH _series _n_patches)
message(STATUS "mbed TLS ${_mbedtls_version}: ${_n_patches} patch(es) of patches/mbedtls applied in ${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}")

# The project's config.h (config/mbedtls_config.h): only the modules the
# library and the command use, MBEDTLS_RSA_NO_CRT, MBEDTLS_AES_ROM_TABLES and
# MBEDTLS_AES_FEWER_TABLES among its options. Every target that compiles mbed TLS code or headers sees
# it first, and the -dev package installs it.
set(DEVCRYPT_MBEDTLS_CONFIG_DIR "${CMAKE_BINARY_DIR}/mbedtls-config")
configure_file("${PROJECT_SOURCE_DIR}/config/mbedtls_config.h" "${DEVCRYPT_MBEDTLS_CONFIG_DIR}/mbedtls/config.h"
               COPYONLY)

# mbed TLS's own CMake, as a subproject: static archives only, no programs,
# tests or install rules; position-independent, since libmbedcrypto goes into
# a shared object. Its targets are named devcrypt_mbed*.
block()
    set(CMAKE_POLICY_DEFAULT_CMP0048 NEW)
    set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
    set(MBEDTLS_TARGET_PREFIX devcrypt_)
    set(USE_STATIC_MBEDTLS_LIBRARY ON)
    set(USE_SHARED_MBEDTLS_LIBRARY OFF)
    set(ENABLE_PROGRAMS OFF)
    set(ENABLE_TESTING OFF)
    set(MBEDTLS_FATAL_WARNINGS OFF)
    set(INSTALL_MBEDTLS_HEADERS OFF)
    add_subdirectory("${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/_mbedtls" EXCLUDE_FROM_ALL SYSTEM)
endblock()
# mbed TLS's own flags (-O2 in a Release build) and, after them, the
# project's, each measured on both architectures (docs/performance.md):
#  - a section per function and per object, so that the library's
#    --gc-sections drops what it does not reach inside mbed TLS's objects
#    (16 KiB of the armhf library);
#  - with GCC, the dynamic vectoriser cost model (the -O3 one), which turns the
#    byte-wise XOR loops of CBC into wide ones: 42 % fewer instructions for CBC
#    on x86-64, 7.6 % on armhf, where without NEON they become word-wide loops
#    of the ARMv7-A baseline;
#  - on x86-64, functions aligned on 64-byte lines, so that CBC's hot loops sit
#    the same way in a cache line whatever the link puts before them, and a
#    copy of mbed TLS runs as fast in the library as in a program (+4 KiB, and
#    on armhf, where timing does not depend on it, +4 KiB too: x86-64 only);
#  - with GCC on 32-bit ARM, instruction scheduling for the Cortex-A7, the
#    in-order ARMv7-A core the device benchmarks model (-mtune only: the
#    instruction set stays Debian's armhf baseline, and the code runs on any
#    ARMv7-A core). 1.5 % and 2.2 % fewer instructions for CBC encryption and
#    decryption, 0.6 % for GCM, 0.1-0.4 % more for RSA, no size change.
set(_mbedtls_flags -ffunction-sections -fdata-sections)
if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    list(APPEND _mbedtls_flags -fvect-cost-model=dynamic)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    list(APPEND _mbedtls_flags -falign-functions=64)
endif()
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*|armhf)$")
    list(APPEND _mbedtls_flags -mtune=cortex-a7)
endif()
# Extra flags for mbed TLS alone, after those.
set(DEVCRYPT_MBEDTLS_C_FLAGS "" CACHE STRING
    "Extra compiler flags for the bundled mbed TLS alone (for measuring flags)")
separate_arguments(_mbedtls_extra UNIX_COMMAND "${DEVCRYPT_MBEDTLS_C_FLAGS}")
foreach(_lib mbedcrypto mbedx509 mbedtls)
    target_include_directories(devcrypt_${_lib} BEFORE PUBLIC "${DEVCRYPT_MBEDTLS_CONFIG_DIR}")
    target_compile_options(devcrypt_${_lib} PRIVATE ${_mbedtls_flags} ${_mbedtls_extra})
endforeach()
add_library(devcrypt::mbedcrypto ALIAS devcrypt_mbedcrypto)
set(DEVCRYPT_MBEDTLS_INCLUDE_DIRS "${DEVCRYPT_MBEDTLS_CONFIG_DIR}" "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/include")
