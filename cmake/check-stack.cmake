# SPDX-License-Identifier: MIT
# cmake -DREADELF=READELF -DELF=FILE -P check-stack.cmake: fails unless FILE
# has a GNU_STACK program header without the execute flag. Without one the
# kernel gives the process an executable stack, and one input object that
# lacks the stack note is enough for the linker to ask for that.
execute_process(COMMAND ${READELF} -lW ${ELF} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${ELF}: ${READELF} -lW failed")
endif()
set(hex "0x[0-9a-f]+")
if(NOT headers MATCHES "GNU_STACK +${hex} +${hex} +${hex} +${hex} +${hex} +([RWE ]*[RWE]) +${hex}")
  message(FATAL_ERROR "${ELF}: no GNU_STACK program header, so its stack would be executable "
                      "(link with -Wl,-z,noexecstack, cmake/board.cmake)")
endif()
set(flags "${CMAKE_MATCH_1}")
if(flags MATCHES "E")
  message(FATAL_ERROR "${ELF}: GNU_STACK is '${flags}', an executable stack "
                      "(link with -Wl,-z,noexecstack, cmake/board.cmake)")
endif()
