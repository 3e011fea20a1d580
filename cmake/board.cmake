# SPDX-License-Identifier: MIT
# The board's C library: musl, built once per build directory from Debian's
# source package (unpacked into the cache by scripts/install-deps), and the
# interface target sdramtune_musl that puts an executable on it alone:
# musl's headers, start files and libc.a, and an ARMv4T libgcc.a for the
# division helpers. No glibc, no libstdc++ and no crtbegin.o/crtend.o.
# Only the targets that use it are on musl (sdramtune_board_executable); the
# rest of the build, the board unit tests among them, are the compiler's own.
include(ExternalProject)

execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/cache-dir OUTPUT_VARIABLE cache_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(SDRAMTUNE_MUSL_SOURCE ${cache_dir}/musl CACHE PATH "musl source tree (Debian's musl source package)")
set(SDRAMTUNE_LIBGCC ${cache_dir}/libgcc-armv4t/libgcc.a CACHE FILEPATH "ARMv4T ARM-mode libgcc.a")
foreach(needed ${SDRAMTUNE_MUSL_SOURCE}/configure ${SDRAMTUNE_LIBGCC})
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "The board build needs ${needed}, which is missing.\n"
                        "Run scripts/install-deps to fetch musl's source and the ARMv4T libgcc.")
  endif()
endforeach()

# musl's configure and makefiles take no path with a blank in it: say so at
# once rather than deep in musl's build.
foreach(place "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}" "${SDRAMTUNE_MUSL_SOURCE}")
  if(place MATCHES "[ \t]")
    message(FATAL_ERROR "The board build cannot work under '${place}': musl's build takes no "
                        "path with a blank in it. Clone (or build) under a path without one.")
  endif()
endforeach()

set(musl_prefix ${CMAKE_BINARY_DIR}/musl)
set(musl_lib ${musl_prefix}/lib)
# Where the checkout and the build folder lie must not reach the binary: a
# release built anywhere is the same file. The build folder's map comes last
# so that it wins when the build folder lies inside the checkout.
set(SDRAMTUNE_PREFIX_MAPS -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                          -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
string(JOIN " " musl_cflags ${SDRAMTUNE_ARCH_FLAGS} -Os ${SDRAMTUNE_PREFIX_MAPS})
# musl builds with its own makefiles: under a make generator through the
# caller's make and its job slots, under any other with make itself.
if(CMAKE_GENERATOR MATCHES "Make")
  set(musl_make $(MAKE))
else()
  find_program(SDRAMTUNE_MAKE make REQUIRED)
  cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  set(musl_make ${SDRAMTUNE_MAKE} -j${cores})
endif()
# Built from a patched copy, so that the cached tree stays as Debian ships
# it. The patch is our one change to musl: system calls from Thumb state.
set(musl_patch ${PROJECT_SOURCE_DIR}/cmake/musl-syscall-from-thumb.patch)
ExternalProject_Add(musl
  PREFIX ${CMAKE_BINARY_DIR}/musl-build
  SOURCE_DIR ${CMAKE_BINARY_DIR}/musl-build/tree
  DOWNLOAD_COMMAND ${CMAKE_COMMAND} -E rm -rf <SOURCE_DIR>
           COMMAND ${CMAKE_COMMAND} -E copy_directory ${SDRAMTUNE_MUSL_SOURCE} <SOURCE_DIR>
  PATCH_COMMAND patch -p1 -s -i ${musl_patch}
  CONFIGURE_COMMAND <SOURCE_DIR>/configure --target=${SDRAMTUNE_TRIPLE} --prefix=${musl_prefix}
                    --disable-shared CROSS_COMPILE=${SDRAMTUNE_TRIPLE}- CFLAGS=${musl_cflags}
  BUILD_COMMAND ${musl_make} -s
  INSTALL_COMMAND ${musl_make} -s install
  BUILD_IN_SOURCE ON
  LOG_CONFIGURE ON
  BUILD_BYPRODUCTS ${musl_lib}/libc.a ${musl_lib}/crt1.o ${musl_lib}/crti.o ${musl_lib}/crtn.o)
# A changed patch starts again from a fresh copy.
ExternalProject_Add_StepDependencies(musl download ${musl_patch})

# Headers: libstdc++'s (header-only use), then musl's, then the compiler's own.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
# libstdc++'s own two folders, as the compiler searches them: its version's
# and its target's.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -x c++ -E -v /dev/null OUTPUT_QUIET
                ERROR_VARIABLE search COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" _ "${search}")
string(REPLACE "\n" ";" search "${CMAKE_MATCH_1}")
set(libstdcxx_include "")
foreach(folder ${search})
  string(STRIP "${folder}" folder)
  get_filename_component(folder "${folder}" REALPATH)
  if(folder MATCHES "/c\\+\\+/[0-9.]+$" AND NOT libstdcxx_include)
    set(libstdcxx_include ${folder})
  endif()
endforeach()
if(NOT libstdcxx_include OR NOT IS_DIRECTORY ${libstdcxx_include}/${SDRAMTUNE_TRIPLE})
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no libstdc++ headers for ${SDRAMTUNE_TRIPLE} "
                      "among its include folders:\n${CMAKE_MATCH_1}")
endif()
add_library(sdramtune_musl INTERFACE)
target_compile_options(sdramtune_musl INTERFACE -nostdinc
  "SHELL:-isystem ${libstdcxx_include}"
  "SHELL:-isystem ${libstdcxx_include}/${SDRAMTUNE_TRIPLE}"
  "SHELL:-isystem ${musl_prefix}/include"
  "SHELL:-isystem ${compiler_include}"
  "SHELL:-include ${PROJECT_SOURCE_DIR}/cmake/libstdcxx-on-musl.h"
  -ffunction-sections -fdata-sections ${SDRAMTUNE_PREFIX_MAPS})

# The ARMv4T libgcc comes from the bare-metal toolchain, tagged short-enum;
# only its division and bit helpers are linked, which pass no enums. Some of
# its objects lack the stack note, so the stack is marked non-executable
# here; each executable's program header is checked after the link.
# No RELRO segment: musl's static start never applies it (no mprotect call),
# so it protects nothing, and its page alignment costs the file a whole page
# (33,960 bytes with it against 31,448 without, measured on this tool).
# CMake's own link rule puts the link options before the objects, so that
# musl's start files come first, and the libraries after them, crtn.o last.
target_link_options(sdramtune_musl INTERFACE
  -nostdlib -static -Wl,--gc-sections -Wl,-z,noexecstack -Wl,-z,norelro
  -Wl,--no-enum-size-warning ${PROJECT_SOURCE_DIR}/cmake/no-constructors.ld
  $<$<BOOL:${SDRAMTUNE_WERROR}>:-Wl,--fatal-warnings>
  ${musl_lib}/crt1.o ${musl_lib}/crti.o)
target_link_libraries(sdramtune_musl INTERFACE
  -Wl,--start-group ${musl_lib}/libc.a ${SDRAMTUNE_LIBGCC} -Wl,--end-group ${musl_lib}/crtn.o)

# sdramtune_board_executable(TARGET): TARGET is on musl, built first, and
# its link fails when its stack would be executable. It is stripped as
# shipped; TARGET.unstripped beside it keeps the symbols that the tests read
# the code by.
function(sdramtune_board_executable target)
  target_link_libraries(${target} PRIVATE sdramtune_musl)
  add_dependencies(${target} musl)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DREADELF=${CMAKE_READELF} -DELF=$<TARGET_FILE:${target}>
            -P ${PROJECT_SOURCE_DIR}/cmake/check-stack.cmake
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.unstripped
    COMMAND ${CMAKE_STRIP} --strip-all $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

install(FILES ${SDRAMTUNE_MUSL_SOURCE}/COPYRIGHT DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME COPYRIGHT.musl)
