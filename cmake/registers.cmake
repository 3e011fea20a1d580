# SPDX-License-Identifier: MIT
# The board's register layout, src/hw/registers.json, made into hw/registers.h:
# macros that src/hw/memregs.h gives their names and types, and that the
# controller plugin of the tests reads as they are (C and C++ alike).
#
# In the build: include(cmake/registers.cmake), then
#   sdramtune_registers_header(JSON OUT)
# which also sets SDRAMTUNE_BOARD_NAME for each macro BOARD_NAME but the
# field rows, for what CMake configures (the board scripts at install).
# As a script (tests/system/build-plugin):
#   cmake -DREGISTERS_JSON=src/hw/registers.json -DREGISTERS_HEADER=OUT -P cmake/registers.cmake
#
# A value that is missing or not a number stops here, naming it; the
# compile-time checks in src/hw/timing_fields.h then hold the fields, the
# reserved bits and the apply bit to their registers.

# A number of the description: decimal, or hexadecimal in a string.
function(_sdramtune_registers_number out json file)
  string(JSON value ERROR_VARIABLE error GET "${json}" ${ARGN})
  string(REPLACE ";" "." where "${ARGN}")
  if(error)
    message(FATAL_ERROR "${file}: ${where}: ${error}")
  endif()
  if(NOT value MATCHES "^(0x[0-9A-Fa-f]+|[0-9]+)$")
    message(FATAL_ERROR "${file}: ${where} is '${value}', not a number (decimal, or 0x... hexadecimal)")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(sdramtune_registers_header json_file header)
  file(READ "${json_file}" json)
  string(JSON kind ERROR_VARIABLE error TYPE "${json}")
  if(error OR NOT kind STREQUAL "OBJECT")
    message(FATAL_ERROR "${json_file}: not a JSON object: ${error}")
  endif()
  set(defines "")
  macro(_define name)
    _sdramtune_registers_number(value "${json}" "${json_file}" ${ARGN})
    string(APPEND defines "#define BOARD_${name} ${value}\n")
    set(SDRAMTUNE_BOARD_${name} "${value}" PARENT_SCOPE)
  endmacro()
  _define(MEMREGS_BASE window base)
  _define(MEMREGS_SIZE window size)
  _define(TIMING_REG0 registers TIMING_REG0 offset)
  _define(TIMING_REG0_RESERVED registers TIMING_REG0 reserved)
  _define(TIMING_REG1 registers TIMING_REG1 offset)
  _define(TIMING_REG1_RESERVED registers TIMING_REG1 reserved)
  _define(APPLY_BIT registers TIMING_REG1 apply_bit)
  _define(APPLY_POLL_LIMIT apply_poll_limit)
  _define(CLOCK_REG registers CLOCK_REG offset)
  _define(CLOCK_REF_HZ clock ref_hz)
  _define(CLOCK_NUMERATOR_PER_MHZ clock numerator_per_mhz)
  _define(CLOCK_DIVIDER_BIAS clock divider_bias)
  _define(CLOCK_DIVIDER_SHIFT clock divider_shift)
  _define(CLOCK_LOW_BITS clock low_bits)

  # The field rows, in the settings' order: {slot, register offset, shift, width}.
  string(JSON count ERROR_VARIABLE error LENGTH "${json}" fields rows)
  if(error OR count EQUAL 0)
    message(FATAL_ERROR "${json_file}: fields.rows: no rows ${error}")
  endif()
  set(rows "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON slot ERROR_VARIABLE error GET "${json}" fields rows ${i} slot)
    if(error OR NOT slot MATCHES "^[a-z]+$")
      message(FATAL_ERROR "${json_file}: fields.rows.${i}.slot is '${slot}', not an option's "
                          "name without its hyphens ${error}")
    endif()
    string(JSON register ERROR_VARIABLE error GET "${json}" fields rows ${i} register)
    if(NOT register MATCHES "^TIMING_REG[01]$")
      message(FATAL_ERROR "${json_file}: fields.rows.${i} (${slot}): its register is "
                          "'${register}'; the fields lie in TIMING_REG0 or TIMING_REG1")
    endif()
    _sdramtune_registers_number(offset "${json}" "${json_file}" registers ${register} offset)
    _sdramtune_registers_number(shift "${json}" "${json_file}" fields rows ${i} shift)
    _sdramtune_registers_number(width "${json}" "${json_file}" fields rows ${i} width)
    string(APPEND rows " \\\n    {\"${slot}\", ${offset}, ${shift}, ${width}},")
  endforeach()

  # Rewritten only when it changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT "${header}" @ONLY CONTENT [[
/* Made by cmake/registers.cmake from src/hw/registers.json: change that file,
   not this one. */
#ifndef SDRAMTUNE_HW_REGISTERS_H
#define SDRAMTUNE_HW_REGISTERS_H

@defines@
/* The timing fields, a row per slot: {slot, register offset, shift, width}. */
#define BOARD_TIMING_FIELDS@rows@

#endif
]])
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT REGISTERS_JSON OR NOT REGISTERS_HEADER)
    message(FATAL_ERROR "usage: cmake -DREGISTERS_JSON=FILE -DREGISTERS_HEADER=OUT -P registers.cmake")
  endif()
  sdramtune_registers_header("${REGISTERS_JSON}" "${REGISTERS_HEADER}")
endif()
