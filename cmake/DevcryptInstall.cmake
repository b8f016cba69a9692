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
#   lib/devcrypt/libmbedcrypto.so*      the project's MBEDTLS_RSA_NO_CRT build
#   include/devcrypt/{mbedtls,psa}/     its headers, with the NO_CRT config.h
#
# libdevcrypt.so reaches the private libmbedcrypto through the RUNPATH
# $ORIGIN/devcrypt, so a system-wide libmbedcrypto with the same SONAME (a CRT
# build, which refuses private operations on keys given as N, E, D) is never
# the one it loads, and the system's copy is never overwritten. Consumers
# link libdevcrypt only; the package files give them the private mbed TLS
# include directory (devcrypt.h includes mbed TLS headers) and the link-time
# search path of libdevcrypt's own dependency.
#
# With DEVCRYPT_SYSTEM_MBEDTLS=ON nothing of mbed TLS is installed, and the
# package files point at the platform's mbed TLS headers.

include(CMakePackageConfigHelpers)

option(DEVCRYPT_INSTALL_DATA_MANAGEMENT
       "Install the configuration-store stand-in (off when the platform provides libdata_management.so)"
       ON)

foreach(_dir LIBDIR INCLUDEDIR BINDIR DOCDIR DATAROOTDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
        message(FATAL_ERROR "CMAKE_INSTALL_${_dir} must be relative to the install prefix "
                            "(the RUNPATHs and package files are relocatable)")
    endif()
endforeach()

# A device build must not ship the development key values published with the
# source (config/devcrypt_settings.cmake): say so when a cross build uses them.
if(CMAKE_CROSSCOMPILING)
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

set(DEVCRYPT_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/devcrypt")
set(DEVCRYPT_INSTALL_PRIVATE_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/devcrypt")
set(DEVCRYPT_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/devcrypt")
set(DEVCRYPT_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

# ------------------------------------------------------------------ RUNPATHs

# libdevcrypt.so: the private libmbedcrypto, then its own directory (the
# store stand-in, when libdevcrypt lives outside the loader's default paths).
if(DEVCRYPT_SYSTEM_MBEDTLS)
    set(_devcrypt_runpath "$ORIGIN")
else()
    set(_devcrypt_runpath "$ORIGIN/devcrypt" "$ORIGIN")
endif()
set_target_properties(devcrypt PROPERTIES INSTALL_RPATH "${_devcrypt_runpath}")

# The tool links libdevcrypt, the store and libmbedcrypto itself: all are
# found relative to bin/.
if(TARGET devcrypt_cli)
    file(RELATIVE_PATH _bin_to_lib "/${CMAKE_INSTALL_BINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
    set(_cli_runpath "$ORIGIN/${_bin_to_lib}")
    if(NOT DEVCRYPT_SYSTEM_MBEDTLS)
        list(APPEND _cli_runpath "$ORIGIN/${_bin_to_lib}/devcrypt")
    endif()
    set_target_properties(devcrypt_cli PROPERTIES INSTALL_RPATH "${_cli_runpath}")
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

# ------------------------------------------------------ private mbed TLS copy

if(DEVCRYPT_SYSTEM_MBEDTLS)
    # The platform's mbed TLS, used where it is.
    set(_pc_mbedtls_includedir "${DEVCRYPT_MBEDTLS_INCLUDE_DIR}")
    set(_pc_mbedtls_libdir "${DEVCRYPT_MBEDCRYPTO_DIR}")
else()
    # Only libmbedcrypto: libdevcrypt needs nothing else of mbed TLS. The
    # prefix is filled at configure time, so the glob sees the real files
    # (the version links are installed as links).
    file(GLOB _private_mbedcrypto "${DEVCRYPT_MBEDTLS_PREFIX}/lib/libmbedcrypto.so*")
    if(NOT _private_mbedcrypto)
        message(FATAL_ERROR "no libmbedcrypto.so* in ${DEVCRYPT_MBEDTLS_PREFIX}/lib")
    endif()
    install(FILES ${_private_mbedcrypto} DESTINATION "${DEVCRYPT_INSTALL_PRIVATE_LIBDIR}")
    install(DIRECTORY "${DEVCRYPT_MBEDTLS_PREFIX}/include/"
            DESTINATION "${DEVCRYPT_INSTALL_PRIVATE_INCLUDEDIR}")
    set(_pc_mbedtls_includedir "\${includedir}/devcrypt")
    set(_pc_mbedtls_libdir "\${libdir}/devcrypt")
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
    set(DEVCRYPT_PACKAGE_MBEDTLS_LIBDIR "${DEVCRYPT_INSTALL_PRIVATE_LIBDIR}")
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

# The prefix is only known at install time (cmake --install --prefix), so the
# file is written then, from a template filled in now.
set(DEVCRYPT_PC_PREFIX "@DEVCRYPT_PC_PREFIX@")
set(DEVCRYPT_PC_MBEDTLS_INCLUDEDIR "${_pc_mbedtls_includedir}")
set(DEVCRYPT_PC_MBEDTLS_LIBDIR "${_pc_mbedtls_libdir}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/devcrypt.pc.in"
               "${CMAKE_BINARY_DIR}/generated/devcrypt.pc.in" @ONLY)
install(CODE "
    set(DEVCRYPT_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${CMAKE_BINARY_DIR}/generated/devcrypt.pc.in\"
                   \"${CMAKE_BINARY_DIR}/generated/devcrypt.pc\" @ONLY)
")
install(FILES "${CMAKE_BINARY_DIR}/generated/devcrypt.pc"
        DESTINATION "${DEVCRYPT_INSTALL_PKGCONFIGDIR}")

# ------------------------------------------------------------- documentation

file(GLOB _docs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/docs/*.md")
if(EXISTS "${PROJECT_SOURCE_DIR}/README.md")
    list(APPEND _docs "${PROJECT_SOURCE_DIR}/README.md")
endif()
if(_docs)
    install(FILES ${_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()
install(FILES
        "${PROJECT_SOURCE_DIR}/examples/devcrypt_example.c"
        "${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt"
        "${PROJECT_SOURCE_DIR}/examples/Makefile"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")
