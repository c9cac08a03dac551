# Runs the LV2 command-line tools against the built bundle. Invoked by ctest as
#   cmake -DMODE=<mode> ... -P lv2_tool_test.cmake
# with LV2_PATH already pointing at the bundle's parent directory.
#
# MODE syntax:   serdi parses every TTL file of BUNDLE.
# MODE validate: lv2_validate finds 0 errors and says nothing about the bundle.
# MODE info:     lv2info URI shows the class, the latency port and the port
#                symbols SYMBOLS in index order.
# MODE exports:  MODULE's dynamic symbol table defines lv2_descriptor only.
# MODE install:  `cmake --install BUILD_DIR --component lv2` into a fresh
#                prefix gives a bundle in lib/lv2/sorvane.lv2 that lv2info
#                loads from there (LV2_PATH is pointed at it).
# MODE apply:    lv2apply runs URI with CONTROLS (sym=value list) on a sine
#                WAV (RATE, FREQS: one channel per frequency) and the output
#                is checked with wav_probe: CHECK=freq expects each of the
#                OUT_CHANNELS channels (default: one per frequency; extra
#                channels carry the last frequency) moved by SEMITONES after
#                the latency, CHECK=delay expects
#                every channel to be the input times GAIN, delayed by the
#                latency, CHECK=refused expects lv2apply to fail without
#                writing any audio.
cmake_minimum_required(VERSION 3.16)

# Runs a command, fails the test unless it exits with 0, and leaves its
# output in run_out and run_err. The output is echoed unless run_quiet is set.
function(run_checked)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE ";" " " cmd "${ARGN}")
  if(run_quiet)
    message(STATUS "$ ${cmd}\n${err}")
  else()
    message(STATUS "$ ${cmd}\n${out}${err}")
  endif()
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

# A test whose tool is not installed is skipped: ctest reports it as such on
# the "SKIPPED:" line (SKIP_REGULAR_EXPRESSION), and the script stops here (a
# macro's return() leaves the script itself).
macro(require_tool name package)
  if(NOT EXISTS "${${name}}")
    message(STATUS "SKIPPED: ${name} not found (Debian package ${package})")
    return()
  endif()
endmacro()

if(MODE STREQUAL "syntax")
  require_tool(SERDI serdi)
  file(GLOB ttl_files "${BUNDLE}/*.ttl")
  list(LENGTH ttl_files count)
  if(count LESS 2)
    message(FATAL_ERROR "expected manifest.ttl and sorvane.ttl in ${BUNDLE}, found: ${ttl_files}")
  endif()
  set(run_quiet ON)  # the triples themselves are of no interest
  foreach(ttl IN LISTS ttl_files)
    run_checked("${SERDI}" -q -i turtle -o ntriples "${ttl}")
    if(NOT run_err STREQUAL "")
      message(FATAL_ERROR "serdi complained about ${ttl}: ${run_err}")
    endif()
  endforeach()

elseif(MODE STREQUAL "validate")
  require_tool(LV2_VALIDATE lv2-dev)
  require_tool(SORD_VALIDATE sordi)
  file(GLOB ttl_files "${BUNDLE}/*.ttl")
  run_checked("${LV2_VALIDATE}" ${ttl_files})
  set(all "${run_out}${run_err}")
  if(NOT all MATCHES "Found 0 errors")
    message(FATAL_ERROR "lv2_validate did not report 0 errors")
  endif()
  if(all MATCHES "sorvane")
    message(FATAL_ERROR "lv2_validate reported something about the bundle")
  endif()

elseif(MODE STREQUAL "info")
  require_tool(LV2INFO lilv-utils)
  run_checked("${LV2INFO}" "${URI}")
  if(NOT run_out MATCHES "Has latency: +yes")
    message(FATAL_ERROR "lv2info does not show 'Has latency: yes'")
  endif()
  if(NOT run_out MATCHES "Class: +Pitch Shifter")
    message(FATAL_ERROR "lv2info does not show the Pitch Shifter class")
  endif()
  # Port symbols in index order, read from the "Port N:" blocks.
  string(REPLACE "\n" ";" lines "${run_out}")
  set(port "")
  set(seen "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\tPort ([0-9]+):$")
      set(port "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^\t\tSymbol: +(.+)$")
      list(LENGTH seen index)
      if(NOT port STREQUAL "${index}")
        message(FATAL_ERROR "symbol ${CMAKE_MATCH_1} listed for port ${port}, expected port ${index}")
      endif()
      list(APPEND seen "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT seen STREQUAL SYMBOLS)
    message(FATAL_ERROR "ports are '${seen}', expected '${SYMBOLS}'")
  endif()

elseif(MODE STREQUAL "exports")
  run_checked("${NM}" -D --defined-only "${MODULE}")
  string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]+" symbols "${run_out}")
  set(names "")
  foreach(symbol IN LISTS symbols)
    if(symbol MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
      list(APPEND names "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT names STREQUAL "lv2_descriptor")
    message(FATAL_ERROR "module exports '${names}', expected lv2_descriptor only")
  endif()

elseif(MODE STREQUAL "install")
  require_tool(LV2INFO lilv-utils)
  set(prefix "${WORK_DIR}/prefix")
  file(REMOVE_RECURSE "${prefix}")
  run_checked("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --component lv2 --prefix "${prefix}")
  set(bundle "${prefix}/${INSTALL_DIR}/sorvane.lv2")
  file(GLOB installed RELATIVE "${prefix}" "${prefix}/*" "${prefix}/*/*" "${prefix}/*/*/*"
       "${prefix}/*/*/*/*")
  message(STATUS "installed: ${installed}")
  foreach(file manifest.ttl sorvane.ttl ${MODULE_NAME})
    if(NOT EXISTS "${bundle}/${file}")
      message(FATAL_ERROR "${bundle}/${file} was not installed")
    endif()
  endforeach()
  set(ENV{LV2_PATH} "${prefix}/${INSTALL_DIR}")
  run_checked("${LV2INFO}" "${URI}")
  if(NOT run_out MATCHES "Binary: +file://${bundle}/${MODULE_NAME}")
    message(FATAL_ERROR "lv2info does not load the installed binary")
  endif()

elseif(MODE STREQUAL "apply")
  require_tool(LV2APPLY lilv-utils)
  set(in "${WORK_DIR}/in.wav")
  set(out "${WORK_DIR}/out.wav")
  file(REMOVE_RECURSE "${WORK_DIR}")
  file(MAKE_DIRECTORY "${WORK_DIR}")
  run_checked("${PROBE}" gen "${in}" ${RATE} 1.0 0.5 ${FREQS})
  set(args "")
  foreach(control IN LISTS CONTROLS)
    string(REPLACE "=" ";" pair "${control}")
    list(APPEND args -c ${pair})
  endforeach()
  set(command "${LV2APPLY}" -i "${in}" -o "${out}" ${args} "${URI}")
  # floor(0.16 * rate), the latency pc_latency() documents.
  math(EXPR latency "${RATE} * 16 / 100")

  if(CHECK STREQUAL "refused")
    execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
    message(STATUS "lv2apply exit: ${rc}\n${o}${e}")
    if(rc STREQUAL "0")
      message(FATAL_ERROR "lv2apply accepted the input")
    endif()
    if(EXISTS "${out}")
      file(SIZE "${out}" size)
      if(size GREATER 100)  # a WAV header, but no audio
        message(FATAL_ERROR "lv2apply failed but wrote ${size} bytes of output")
      endif()
    endif()
    return()
  endif()

  run_checked(${command})
  list(LENGTH FREQS channels)
  math(EXPR last "${channels} - 1")
  if(NOT OUT_CHANNELS)
    set(OUT_CHANNELS ${channels})
  endif()
  if(CHECK STREQUAL "freq")
    # Measured from 50 ms after the latency: the first 25 ms of output fade in.
    math(EXPR start "${latency} + ${RATE} / 20")
    math(EXPR last_out "${OUT_CHANNELS} - 1")
    foreach(c RANGE ${last_out})
      if(c GREATER last)
        list(GET FREQS ${last} base)
      else()
        list(GET FREQS ${c} base)
      endif()
      run_checked("${PROBE}" freq "${out}" ${c} ${start} ${RATE} ${base} ${SEMITONES} 10 0.2)
    endforeach()
  elseif(CHECK STREQUAL "delay")
    run_checked("${PROBE}" delay "${in}" "${out}" ${latency} ${GAIN} 1e-6)
  else()
    message(FATAL_ERROR "unknown CHECK '${CHECK}'")
  endif()

else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
