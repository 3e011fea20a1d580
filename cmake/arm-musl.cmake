# SPDX-License-Identifier: MIT
# The board build: 32-bit ARM Linux, ARM mode for ARMv4T, static against musl
# (see board.cmake). Debian's cross compiler supplies the compiler itself and
# libstdc++'s headers; its own C library and libgcc are ARMv5TE and not used.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SDRAMTUNE_TRIPLE arm-linux-gnueabi CACHE STRING "Cross compiler triple")
set(CMAKE_C_COMPILER ${SDRAMTUNE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SDRAMTUNE_TRIPLE}-g++)
# ARM state for ARMv4T; musl's system calls alone are made from Thumb state.
set(SDRAMTUNE_ARCH_FLAGS -march=armv4t -marm)
string(JOIN " " arch_flags ${SDRAMTUNE_ARCH_FLAGS})
set(CMAKE_C_FLAGS_INIT "${arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${arch_flags}")

# Nothing links before musl is built: the compiler checks build archives only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(SDRAMTUNE_BOARD ON CACHE BOOL "Build the static musl board binary" FORCE)
