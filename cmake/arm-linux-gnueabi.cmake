# Cross build for 32-bit ARM Linux with Debian's cross compilers.
# Soft-float EABI (armel) by default; pass -DSDRAMTUNE_TRIPLE=arm-linux-gnueabihf for armhf.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT SDRAMTUNE_TRIPLE)
  set(SDRAMTUNE_TRIPLE arm-linux-gnueabi)
endif()
set(SDRAMTUNE_TRIPLE ${SDRAMTUNE_TRIPLE} CACHE STRING "Cross compiler triple")

set(CMAKE_C_COMPILER ${SDRAMTUNE_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${SDRAMTUNE_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${SDRAMTUNE_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run through an explicit user-mode emulator, never directly.
find_program(SDRAMTUNE_QEMU qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${SDRAMTUNE_QEMU} -L /usr/${SDRAMTUNE_TRIPLE})
