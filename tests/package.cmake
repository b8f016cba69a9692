# SPDX-License-Identifier: Apache-2.0

# The installed package as a consumer sees it: this build installed into a
# prefix of its own in the build tree (the fixture), then examples/ built
# against it with find_package (ctest --build-and-test) and with pkg-config
# (its Makefile), and run (under the emulator in a cross build); the
# installed layout, SONAME and RUNPATH, devcrypt.h compiled alone and its
# declarations against the export list, and the example run with a decoy
# libmbedcrypto loaded first (tests/scripts/check_package.cmake). Sanitized
# and valgrind builds leave it out: their programs need runtimes the example
# does not link.
if(DEVCRYPT_SANITIZE OR DEVCRYPT_TSAN OR DEVCRYPT_VALGRIND)
    return()
endif()
set(_pkg "${CMAKE_CURRENT_BINARY_DIR}/package")
set(_prefix "${_pkg}/root/usr")
set(_libdir "${_prefix}/${CMAKE_INSTALL_LIBDIR}")
add_test(NAME package.install
    COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPREFIX=${_prefix}
        -P ${CMAKE_CURRENT_LIST_DIR}/scripts/package_install.cmake)
set_tests_properties(package.install PROPERTIES FIXTURES_SETUP devcrypt_package)

set(_run_example /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/scripts/run_example.py
    ${AES_DEFAULT_KEY} ${AES_DEFAULT_IV} ${RSA_FALLBACK_MOD})
set(_example_options -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-Werror
    -Ddevcrypt_DIR=${_libdir}/cmake/devcrypt)
if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND _example_options -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()
set(_emulator "")
if(CMAKE_CROSSCOMPILING)
    set(_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
add_test(NAME package.example_find_package
    COMMAND ${CMAKE_CTEST_COMMAND} --build-and-test ${PROJECT_SOURCE_DIR}/examples ${_pkg}/cmake-example
        --build-generator ${CMAKE_GENERATOR}
        --build-options ${_example_options}
        --test-command ${_run_example} ${_pkg}/cmake-run ${_emulator} ${_pkg}/cmake-example/devcrypt_example)

# pkg-config finds the prefix from the installed devcrypt.pc's own place.
foreach(_f devcrypt_example.c Makefile)
    configure_file(${PROJECT_SOURCE_DIR}/examples/${_f} ${_pkg}/make-example/${_f} COPYONLY)
endforeach()
add_test(NAME package.example_pkg_config_build
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${_libdir}/pkgconfig PKG_CONFIG_PATH=
        make -B -C ${_pkg}/make-example CC=${CMAKE_C_COMPILER} "CFLAGS=-O2 -Werror" RPATH=${_libdir})
add_test(NAME package.example_pkg_config_run
    COMMAND ${_run_example} ${_pkg}/make-run ${_emulator} ${_pkg}/make-example/devcrypt_example)
set_tests_properties(package.example_find_package package.example_pkg_config_build PROPERTIES
    FIXTURES_REQUIRED devcrypt_package)
set_tests_properties(package.example_find_package PROPERTIES FIXTURES_SETUP devcrypt_cmake_example)
set_tests_properties(package.example_pkg_config_build PROPERTIES FIXTURES_SETUP devcrypt_make_example)
set_tests_properties(package.example_pkg_config_run PROPERTIES
    FIXTURES_REQUIRED "devcrypt_package;devcrypt_make_example")

set(_check ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DPC_DIR=${_libdir}/pkgconfig)
set(_check_script -P ${CMAKE_CURRENT_LIST_DIR}/scripts/check_package.cmake)
set(_arm OFF)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(_arm ON)
endif()
set(_tool OFF)
if(TARGET devcrypt_cli)
    set(_tool ON)
endif()
add_test(NAME package.layout
    COMMAND ${_check} -DCHECK=layout -DROOT=${_prefix} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
        -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} -DBINDIR=${CMAKE_INSTALL_BINDIR}
        -DDOCDIR=${CMAKE_INSTALL_DOCDIR} -DVERSION=${PROJECT_VERSION}
        -DHEADER=${PROJECT_SOURCE_DIR}/include/devcrypt.h
        -DDATA_MANAGEMENT=${DEVCRYPT_INSTALL_DATA_MANAGEMENT} -DTOOL=${_tool} -DMBEDTLS=BUNDLED
        -DMBEDTLS_INCLUDE=${DEVCRYPT_MBEDTLS_BUILD_SOURCE_DIR}/include
        -DMBEDTLS_CONFIG=${PROJECT_SOURCE_DIR}/config/mbedtls_config.h
        -DARM=${_arm} ${_check_script})
# The library finds the bundled mbed TLS in itself and nothing beside it.
add_test(NAME package.runpath
    COMMAND ${_check} -DCHECK=runpath -DFILE=${_libdir}/libdevcrypt.so.1 -DEXPECTED=$ORIGIN
        ${_check_script})
add_test(NAME package.pkg_config_prefix
    COMMAND ${_check} -DCHECK=pkgconfig -DVARIABLE=prefix -DEXPECTED=${_prefix} ${_check_script})
add_test(NAME package.header_compiles
    COMMAND ${_check} -DCHECK=header -DCC=${CMAKE_C_COMPILER} -DCXX=${CMAKE_CXX_COMPILER}
        -DOUT=${_pkg}/header ${_check_script})
if(CMAKE_C_COMPILER_ID STREQUAL "GNU")
    add_test(NAME package.header_declares_exports
        COMMAND ${_check} -DCHECK=names -DCC=${CMAKE_C_COMPILER}
            -DHEADER=${PROJECT_SOURCE_DIR}/include/devcrypt.h
            -DEXPORTS=${PROJECT_SOURCE_DIR}/src/exports.txt -DOUT=${_pkg}/names ${_check_script})
endif()
set_tests_properties(package.layout package.runpath package.pkg_config_prefix
    package.header_compiles PROPERTIES FIXTURES_REQUIRED devcrypt_package)
if(TEST package.header_declares_exports)
    set_tests_properties(package.header_declares_exports PROPERTIES
        FIXTURES_REQUIRED devcrypt_package)
endif()

# The target's dynamic loader (under the emulator in a cross build) finds the
# prefix's libdevcrypt.so.1 for both examples.
if(CMAKE_CROSSCOMPILING)
    list(GET CMAKE_FIND_ROOT_PATH 0 _target_root)
    file(GLOB _loader "${_target_root}/lib/ld-linux*.so.*")
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "|" _loader_command)
    string(APPEND _loader_command "|${_loader}|--list")
else()
    set(_loader_command ldd)
endif()
add_test(NAME package.examples_load_installed_library
    COMMAND ${_check} -DCHECK=resolves -DSONAME=libdevcrypt.so.1
        -DEXPECTED=${_libdir}/libdevcrypt.so.1 "-DLOADER=${_loader_command}"
        "-DPROGRAMS=${_pkg}/cmake-example/devcrypt_example|${_pkg}/make-example/devcrypt_example"
        ${_check_script})
set_tests_properties(package.examples_load_installed_library PROPERTIES
    FIXTURES_REQUIRED "devcrypt_package;devcrypt_cmake_example;devcrypt_make_example")

# A foreign libmbedcrypto.so.7 loaded first into the process, whose AES, RSA
# and generator calls all fail, changes nothing: libdevcrypt's calls reach
# the mbed TLS inside it. The example still runs, and its file decrypts.
add_library(devcrypt_decoy_mbedcrypto SHARED ${CMAKE_CURRENT_LIST_DIR}/scripts/decoy_mbedcrypto.c)
set_target_properties(devcrypt_decoy_mbedcrypto PROPERTIES
    OUTPUT_NAME mbedcrypto SOVERSION 7 C_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY ${_pkg}/decoy)
set(_decoy ${_pkg}/decoy/libmbedcrypto.so.7)
if(CMAKE_CROSSCOMPILING)
    set(_preload ${CMAKE_CROSSCOMPILING_EMULATOR} -E LD_PRELOAD=${_decoy})
else()
    set(_preload env LD_PRELOAD=${_decoy})
endif()
add_test(NAME package.example_with_decoy_mbedcrypto
    COMMAND ${_run_example} ${_pkg}/decoy-run ${_preload} ${_pkg}/make-example/devcrypt_example)
# Its output shows both: the decoy was in the process, and the file decrypted
# (run_example.py's last line, printed only when every check held).
set_tests_properties(package.example_with_decoy_mbedcrypto PROPERTIES
    FIXTURES_REQUIRED "devcrypt_package;devcrypt_make_example"
    PASS_REGULAR_EXPRESSION "decoy libmbedcrypto\\.so\\.7 loaded.*the example's file decrypts")
