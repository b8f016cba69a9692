# SPDX-License-Identifier: Apache-2.0

# cmake -DBUILD=<build dir> -DPREFIX=<prefix> -P package_install.cmake
# Installs the build into a fresh PREFIX (inside the build tree).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install ${BUILD} --prefix ${PREFIX} failed")
endif()
