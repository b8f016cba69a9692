# SPDX-License-Identifier: Apache-2.0

# Cross build for the device: 32-bit ARM Linux, hard-float ABI
# (arm-linux-gnueabihf). Programs run on the build machine under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(DEVCRYPT_TRIPLE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${DEVCRYPT_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DEVCRYPT_TRIPLE}-g++)
set(CMAKE_SYSROOT_LINK "")
set(CMAKE_FIND_ROOT_PATH /usr/${DEVCRYPT_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The guest loader also searches the host's own /lib/<triple>, which holds a
# different glibc when the armhf architecture is added to dpkg (libc6:armhf).
# Mixing that libc with the cross loader crashes every forked child, so the
# cross toolchain's libraries are put first.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${DEVCRYPT_TRIPLE}
    -E LD_LIBRARY_PATH=/usr/${DEVCRYPT_TRIPLE}/lib)
