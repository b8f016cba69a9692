# SPDX-License-Identifier: Apache-2.0

# Cross compiling programs for the device (armhf) on a Debian build machine
# that has the armhf architecture added and the armhf devcrypt packages
# installed beside its own (libdevcrypt-dev ships this file as
# /usr/share/devcrypt/toolchain-armhf-multiarch.cmake):
#
#   cmake -S . -B build-armhf \
#         -DCMAKE_TOOLCHAIN_FILE=/usr/share/devcrypt/toolchain-armhf-multiarch.cmake
#
# The armhf libraries, pkg-config files and CMake packages are in the
# machine's own multiarch directories (/usr/lib/arm-linux-gnueabihf), so
# there is no sysroot: CMAKE_LIBRARY_ARCHITECTURE makes find_package and
# find_library look there, and not in the host's multiarch directories.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# FindPkgConfig uses Debian's cross wrapper, which searches the armhf
# directories.
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

# try_run and ctest run the programs under qemu-arm, with the armhf loader
# and C library of the machine's armhf packages.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
