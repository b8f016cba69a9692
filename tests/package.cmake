# The installed package as a consumer sees it: this build installed into a
# prefix of its own in the build tree (the fixture), then examples/ built
# against it with find_package (ctest --build-and-test) and with pkg-config
# (its Makefile), and run (under the emulator in a cross build). Sanitized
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
set_tests_properties(package.example_pkg_config_build PROPERTIES FIXTURES_SETUP devcrypt_make_example)
set_tests_properties(package.example_pkg_config_run PROPERTIES
    FIXTURES_REQUIRED "devcrypt_package;devcrypt_make_example")
