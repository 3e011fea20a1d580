# SPDX-License-Identifier: MIT
# cmake -DREADELF=READELF "-DELF=FILE[;FILE...]" -P check-stack.cmake: fails
# unless each FILE has one GNU_STACK program header, without the execute
# flag. Without one the kernel gives the process an executable stack, and one
# input object that lacks the stack note is enough for the linker to ask for
# that. Run after each board link and by the board-stack test.
set(hex "0x[0-9a-f]+")
set(header "GNU_STACK +${hex} +${hex} +${hex} +${hex} +${hex} +([RWE ]*[RWE]) +${hex}")
set(remedy "(link with -Wl,-z,noexecstack, cmake/board.cmake)")
set(problems "")
foreach(elf IN LISTS ELF)
  execute_process(COMMAND ${READELF} -lW ${elf} OUTPUT_VARIABLE headers RESULT_VARIABLE status)
  string(REGEX MATCHALL "${header}" stacks "${headers}")
  list(LENGTH stacks count)
  if(NOT status EQUAL 0)
    list(APPEND problems "${elf}: ${READELF} -lW failed")
  elseif(count EQUAL 0)
    list(APPEND problems "${elf}: no GNU_STACK program header, so its stack would be executable ${remedy}")
  elseif(count GREATER 1)
    list(APPEND problems "${elf}: ${count} GNU_STACK program headers")
  else()
    string(REGEX MATCH "${header}" stack "${stacks}")
    set(flags "${CMAKE_MATCH_1}")
    if(flags MATCHES "E")
      list(APPEND problems "${elf}: GNU_STACK is '${flags}', an executable stack ${remedy}")
    endif()
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n" problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH ELF read)
message(STATUS "stack: ${read} executables read, no executable stack")
