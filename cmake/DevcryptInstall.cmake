# SPDX-License-Identifier: Apache-2.0

# Installation and packaging.
#
# `cmake --install` puts into the prefix:
#   lib/libdevcrypt.so*                 the library, with its SONAME and version links
#   include/devcrypt.h                  the public header
#   lib/libdata_management.so*          the configuration-store stand-in
#   include/data_management.h           (DEVCRYPT_INSTALL_DATA_MANAGEMENT)
#   bin/devcrypt                        the command-line tool (installed by tools/)
#   lib/pkgconfig/devcrypt.pc           pkg-config file
#   lib/cmake/devcrypt/                 CMake package: find_package(devcrypt) -> devcrypt::devcrypt
#   share/doc/devcrypt/                 documentation and the example program
# and, for the bundled mbed TLS (DEVCRYPT_SYSTEM_MBEDTLS=OFF):
#   include/devcrypt/{mbedtls,psa}/     the mbed TLS headers devcrypt.h includes,
#                                       with the project's config.h
#
# The bundled libmbedcrypto is inside libdevcrypt.so, its symbols local: no
# mbed TLS library is installed, and libdevcrypt.so needs none at run time.
# A program that calls mbed TLS itself links its own, of whatever build; the
# two copies never see each other's symbols.
#
# With DEVCRYPT_SYSTEM_MBEDTLS=ON nothing of mbed TLS is installed: the
# package files point at the platform's mbed TLS headers, and libdevcrypt.so
# loads the platform's libmbedcrypto, which must then be the only mbed TLS
# in the process and a MBEDTLS_RSA_NO_CRT build.

include(CMakePackageConfigHelpers)

foreach(_dir LIBDIR INCLUDEDIR BINDIR DOCDIR DATAROOTDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        message(FATAL_ERROR "CMAKE_INSTALL_${_dir} must be relative to the install prefix "
                            "(the RUNPATHs and package files are relocatable)")
    endif()
endforeach()

# A device build must not ship the development key values published with the
# source (config/devcrypt_settings.cmake): say so when a cross build, or a
# build that asks for the warning (the Debian packages), uses them.
if(CMAKE_CROSSCOMPILING OR DEVCRYPT_WARN_DEVELOPMENT_VALUES)
    file(READ "${PROJECT_SOURCE_DIR}/config/devcrypt_settings.cmake" _settings_text)
    set(_shipped "")
    foreach(_setting AES_DEFAULT_KEY AES_DEFAULT_IV RSA_FALLBACK_MOD RSA_FALLBACK_PRI)
        if(_settings_text MATCHES "set\\(${_setting}[ \t\r\n]+\"([^\"]*)\"")
            if("${${_setting}}" STREQUAL "${CMAKE_MATCH_1}")
                list(APPEND _shipped ${_setting})
            endif()
        endif()
    endforeach()
    if(_shipped)
        list(JOIN _shipped ", " _shipped)
        message(WARNING "This device build uses the development values of ${_shipped}, "
                        "which are published with the source. Set the device's own values "
                        "(-D<NAME>=...) before installing it on a device.")
    endif()
endif()

set(DEVCRYPT_INSTALL_PRIVATE_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/devcrypt")
set(DEVCRYPT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/devcrypt")
set(DEVCRYPT_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# ------------------------------------------------------------------ RUNPATHs

# libdevcrypt.so: its own directory, where the configuration-store stand-in
# is installed beside it (the platform's store is in the loader's paths).
if(DEVCRYPT_INSTALL_DATA_MANAGEMENT)
    set_target_properties(devcrypt PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# The tool finds libdevcrypt (and the stand-in) relative to bin/.
if(TARGET devcrypt_cli)
    file(RELATIVE_PATH _bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(devcrypt_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
endif()

# ----------------------------------------------------------- library, headers

install(TARGETS devcrypt EXPORT devcryptTargets
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/devcrypt.h"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

if(DEVCRYPT_INSTALL_DATA_MANAGEMENT)
    install(TARGETS data_management EXPORT devcryptTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
    install(FILES "${PROJECT_SOURCE_DIR}/platform/data_management.h"
            DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
else()
    # The platform's libdata_management.so is used on the device. CMake still
    # wants the target libdevcrypt links in an export set: give it one of its
    # own in a component that a plain install leaves out.
    install(TARGETS data_management EXPORT devcryptStandInTargets
        LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
        COMPONENT stand_in EXCLUDE_FROM_ALL)
    install(EXPORT devcryptStandInTargets
        NAMESPACE devcrypt::
        FILE devcryptStandInTargets.cmake
        DESTINATION "${DEVCRYPT_INSTALL_CMAKEDIR}"
        COMPONENT stand_in EXCLUDE_FROM_ALL)
endif()

# ------------------------------------------------------------ mbed TLS headers

if(DEVCRYPT_SYSTEM_MBEDTLS)
    # The platform's mbed TLS, used where it is.
    set(_pc_mbedtls_includedir "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}")
else()
    # The source's headers with the project's config.h in place of its own.
    install(DIRECTORY "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/include/mbedtls"
                      "${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/include/psa"
            DESTINATION "${DEVCRYPT_INSTALL_PRIVATE_INCLUDEDIR}"
            FILES_MATCHING PATTERN "*.h" PATTERN "config.h" EXCLUDE)
    install(FILES "${DEVCRYPT_MBEDTLS_CONFIG_DIR}/mbedtls/config.h"
            DESTINATION "${DEVCRYPT_INSTALL_PRIVATE_INCLUDEDIR}/mbedtls")
    set(_pc_mbedtls_includedir "\${includedir}/devcrypt")
endif()

# ------------------------------------------------------------- CMake package

install(EXPORT devcryptTargets
    NAMESPACE devcrypt::
    FILE devcryptTargets.cmake
    DESTINATION "${DEVCRYPT_INSTALL_CMAKEDIR}")

set(DEVCRYPT_PACKAGE_SYSTEM_MBEDTLS "${DEVCRYPT_SYSTEM_MBEDTLS}")
if(DEVCRYPT_SYSTEM_MBEDTLS)
    set(DEVCRYPT_PACKAGE_MBEDTLS_INCLUDEDIR "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}")
    set(DEVCRYPT_PACKAGE_MBEDTLS_LIBDIR "${DEVCRYPT_MBEDCRYPTO_DIR}")
else()
    set(DEVCRYPT_PACKAGE_MBEDTLS_INCLUDEDIR "${DEVCRYPT_INSTALL_PRIVATE_INCLUDEDIR}")
    set(DEVCRYPT_PACKAGE_MBEDTLS_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/devcryptConfig.cmake.in"
    "${CMAKE_BINARY_DIR}/generated/devcryptConfig.cmake"
    INSTALL_DESTINATION "${DEVCRYPT_INSTALL_CMAKEDIR}"
    PATH_VARS DEVCRYPT_PACKAGE_MBEDTLS_INCLUDEDIR DEVCRYPT_PACKAGE_MBEDTLS_LIBDIR)
# The version file also refuses a package built for another pointer size
# (an armhf prefix seen from a host build and the other way round).
write_basic_package_version_file(
    "${CMAKE_BINARY_DIR}/generated/devcryptConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}"
    COMPATIBILITY SameMajorVersion)
install(FILES
        "${CMAKE_BINARY_DIR}/generated/devcryptConfig.cmake"
        "${CMAKE_BINARY_DIR}/generated/devcryptConfigVersion.cmake"
        DESTINATION "${DEVCRYPT_INSTALL_CMAKEDIR}")

# ---------------------------------------------------------------- pkg-config

# Relocatable: the prefix is found from the file's own place
# (${pcfiledir}), so the file is written now, for any install prefix or
# sysroot.
file(RELATIVE_PATH DEVCRYPT_PC_PREFIX_FROM_PCFILEDIR "/${DEVCRYPT_INSTALL_PKGCONFIGDIR}" "/")
string(REGEX REPLACE "/$" "" DEVCRYPT_PC_PREFIX_FROM_PCFILEDIR "${DEVCRYPT_PC_PREFIX_FROM_PCFILEDIR}")
set(DEVCRYPT_PC_MBEDTLS_INCLUDEDIR "${_pc_mbedtls_includedir}")
# The linker follows libdevcrypt's own dependencies (the store, and the
# platform's libmbedcrypto) through these directories.
set(DEVCRYPT_PC_RPATH_LINK "-Wl,-rpath-link,\${libdir}")
if(DEVCRYPT_SYSTEM_MBEDTLS)
    string(APPEND DEVCRYPT_PC_RPATH_LINK " -Wl,-rpath-link,${DEVCRYPT_MBEDCRYPTO_DIR}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/devcrypt.pc.in"
               "${CMAKE_BINARY_DIR}/generated/devcrypt.pc" @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/generated/devcrypt.pc"
        DESTINATION "${DEVCRYPT_INSTALL_PKGCONFIGDIR}")

# ------------------------------------------------------------- documentation

file(GLOB _docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
install(FILES ${_docs} "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES
        "${PROJECT_SOURCE_DIR}/examples/devcrypt_example.c"
        "${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt"
        "${PROJECT_SOURCE_DIR}/examples/Makefile"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
